// The CSV-over-HTTP side server of `extensions.csv_http_server`: when configured, result files
// of FORMAT CSV queries are written to a private directory and served read-only on loopback,
// so an agent's client fetches a large result by URL instead of receiving it inline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mcp_server/boot_report.h"
#include "mcp_server/extensions.h"
#include "mcp_server/tools/cypher_result_text.h"

namespace tovlex::mcp_server {

// The side server as its start left it. Holding the last reference keeps the listener open.
struct CsvSideServer {
  CsvHttpStatus status;
};

// Starts the side server when `settings` configure it; nullptr when they do not. A malformed
// configuration throws; a listener that cannot start only disables the side server.
std::shared_ptr<const CsvSideServer> start_csv_side_server(const ExtensionSettings& settings,
                                                          const std::string& base_dir);

// What the Cypher tools are told: not configured without a side server.
CsvHttpStatus csv_http_status(const CsvSideServer* csv);

// The side server's part of the boot report.
CsvHttpReport csv_http_report(const CsvSideServer* csv);

// The directory result files go to, when the side server is configured.
std::optional<std::string> csv_http_directory(const CsvSideServer* csv);

}  // namespace tovlex::mcp_server
