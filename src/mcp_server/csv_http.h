// The CSV-over-HTTP side server of `extensions.csv_http_server`: when configured, result files
// of FORMAT CSV queries are written to a private directory and served read-only on loopback,
// so an agent's client fetches a large result by URL instead of receiving it inline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcp_server/boot_report.h"
#include "mcp_server/extensions.h"
#include "mcp_server/tools/cypher_result_text.h"

namespace tovlex::mcp_server {

class CsvHttpListener;

// The side server's settings as the manifest gives them.
struct CsvHttpConfig {
  std::uint16_t port = 0;  // 0: the system chooses a free port
  std::string dir;         // joined onto the manifest's base directory
  std::optional<std::string> cors_origin;
};

// Reads the value of `extensions.csv_http_server`: null or false give no configuration, true
// the defaults (a free port, "<base>/temp", no CORS origin), a mapping its `port`, `dir` and
// `cors_origin`. Throws quillet::Error with the reason for anything else, for a port outside
// 0..65535 and for a CORS origin that no response header could carry.
std::optional<CsvHttpConfig> parse_csv_http_config(const Json& value, const std::string& base_dir);

// The side server as its start left it. Holding the last reference keeps the listener open.
struct CsvSideServer {
  CsvHttpStatus status;
  std::shared_ptr<CsvHttpListener> listener;  // while listening
};

// Creates the directory (private), binds 127.0.0.1 and starts serving. Never fails: a start
// that does not get through is logged and leaves the side server disabled, with the reason.
std::shared_ptr<const CsvSideServer> start_csv_http_listener(const CsvHttpConfig& config);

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

// The server's temporary directory: the side server's directory while it is configured
// (listening or disabled), else "temp" under the base directory.
std::string server_temp_dir(const CsvSideServer* csv, const std::string& base_dir);

}  // namespace tovlex::mcp_server
