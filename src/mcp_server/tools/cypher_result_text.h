// The text an agent reads first in a Cypher tool result: a bounded preview table of the rows,
// or for FORMAT CSV either a fetch URL on the CSV side server or the CSV inline, cut at 200
// rows; then the diagnostics suffix. Also the representation facts of the envelope, which say
// how much of the result that text shows.
//
// Preview cells have forms of their own (POINT(lon lat), node[i], duration(M=, D=, S=), compact
// JSON for nodes, relationships, paths, lists and maps); they are not the display rendering of
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_response/envelope.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::mcp_server {

inline constexpr std::size_t kPreviewRows = 15;
inline constexpr std::size_t kInlineCsvRows = 200;

// What the CSV side server settled at start-up: not configured, configured but its listener
// did not start (with the reason), or listening on 127.0.0.1 at `port`. `directory` is where
// result files go.
struct CsvHttpStatus {
  enum class Kind : std::uint8_t { NotConfigured, Disabled, Listening };
  Kind kind = Kind::NotConfigured;
  std::string directory;
  std::string reason;                      // Disabled
  std::optional<std::string> cors_origin;  // Listening
  std::uint16_t port = 0;                  // Listening

  static CsvHttpStatus not_configured() { return {}; }
  static CsvHttpStatus disabled(std::string directory, std::string reason) {
    return {Kind::Disabled, std::move(directory), std::move(reason), std::nullopt, 0};
  }
  static CsvHttpStatus listening(std::string directory, std::uint16_t port,
                                 std::optional<std::string> cors_origin = std::nullopt) {
    return {Kind::Listening, std::move(directory), {}, std::move(cors_origin), port};
  }
};

// The text of one value in a preview cell.
std::string preview_cell_text(const Value& value);

// The body text of a successful result (no footer). Never fails: every failure on the CSV road
// falls back to inline text.
std::string render_cypher_text(const cypher::QueryResult& result, bool csv,
                               const CsvHttpStatus& csv_status);

// CSV text handed back inline: whole up to 200 data rows, else the header and the first 200
// rows with a truncation notice; with a side server that could not serve it, the reason.
std::string inline_csv_text(std::string_view csv, const CsvHttpStatus& csv_status);

// Records of a CSV text: line ends outside quotes end a record ("\n", "\r\n", a lone "\r"), a
// last record without one counts too. `end_of` is where record number `mark` (1-based) ends,
// after its terminator; npos when there are fewer.
struct CsvRecordScan {
  std::uint64_t records = 0;
  std::size_t end_of_mark = std::string_view::npos;
};
CsvRecordScan scan_csv_records(std::string_view csv, std::uint64_t mark = 0);

// Data rows of a CSV text: its records less the header, never below zero.
std::uint64_t csv_data_rows(std::string_view csv);

// "\nwarnings:\n  - ...\n" and "\nretrieval: [...]\n" as far as the diagnostics have them.
std::string diagnostics_text_suffix(const cypher::QueryResult& result);

// How much of the result the final text (footer included) shows.
cli::agent_response::CypherRepresentation cypher_representation(bool csv, std::uint64_t rows,
                                                                std::string_view text);

// Writes the CSV text into the side server's directory and returns the fetch text, or the
// error text of the failed step. The directory (and missing parents) is created private, the
// file private and new (never through a link, never over an existing file); its name is
// "tovlex-{ns}-{hash}.csv" with a hash keyed per process, so it cannot be derived from the
// content.
struct CsvFileDelivery {
  bool ok = false;
  std::string text;  // the fetch text, or the error text
};
CsvFileDelivery deliver_csv_file(std::string_view csv, const CsvHttpStatus& listening);

// Whether `name` with contents `bytes` is a result file deliver_csv_file wrote in this process:
// the hash in its name is the keyed hash of exactly these contents.
bool is_delivered_csv_file(std::string_view name, std::string_view bytes);

// The messages the inline text carries when the side server could not serve the CSV.
std::string csv_listener_message(std::string_view reason);
inline constexpr std::string_view kCsvWriteMessage =
    "extensions.csv_http_server is running on this server but the CSV file could not be "
    "written, so this result is inline.";

}  // namespace tovlex::mcp_server
