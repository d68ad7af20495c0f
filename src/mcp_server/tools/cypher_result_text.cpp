/*
 * Turns a Cypher result into the text an agent reads, and describes that text for the envelope. A
 * result becomes either a tab-separated preview or CSV; CSV is written to a file and answered with
 * a fetch URL when the listener runs, and otherwise, or when that write fails, goes inline, cut
 * after a fixed number of rows. Diagnostics follow the body. The description is recovered from the
 * finished text by its marker phrases, so those phrases and the code that looks for them must
 * change together. Delivered files are named with a digest under a per-process key, which later
 * lets a name be checked against its bytes.
 */
#include "mcp_server/tools/cypher_result_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/hashing.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_json.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace cypher_text_internal {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "tovlex_mcp_server::tools::cypher_exec";

// The replace handler swaps invalid UTF-8 for the replacement character, where the default handler
// would throw and lose the whole answer over one bad string.
std::string compact_json(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A node, relationship, path, list or map in the compact JSON value_to_json gives, except that a
// float that is not finite is written as a cell of its own is (NaN, inf, -inf), never as the
// null JSON would make of it: the preview shows the value the row holds at every depth.
void append_preview_json(std::string& out, const Value& v);

void append_preview_props(std::string& out, const PropMap& map) {
  out.push_back('{');
  bool first = true;
  for (const PropEntry& e : map) {
    if (!first) out.push_back(',');
    first = false;
    out += compact_json(Json(e.name));
    out.push_back(':');
    append_preview_json(out, e.value);
  }
  out.push_back('}');
}

// The keys are written by hand in alphabetical order, the order in which nlohmann::json dumps an
// object, so nodes look the same as when dumped whole. The properties pointer must not be null.
void append_preview_node(std::string& out, const NodeValue& n) {
  out += "{\"id\":";
  out += compact_json(Json(n.id));
  out += ",\"labels\":";
  out += compact_json(Json(n.labels));
  out += ",\"properties\":";
  append_preview_props(out, *n.properties);
  out.push_back('}');
}

void append_preview_rel(std::string& out, const RelValue& r) {
  out += "{\"end\":";
  out += compact_json(Json(r.end_id));
  out += ",\"id\":";
  out += compact_json(Json(r.id));
  out += ",\"properties\":";
  append_preview_props(out, *r.properties);
  out += ",\"start\":";
  out += compact_json(Json(r.start_id));
  out += ",\"type\":";
  out += compact_json(Json(r.rel_type));
  out.push_back('}');
}

// Containers are walked here instead of being handed to value_to_json whole, so that a non-finite
// float deep inside is still caught. A list of 1.5 and NaN gives [1.5,NaN], which is meant for
// reading and is not strict JSON.
void append_preview_json(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64:
      if (!std::isfinite(v.as_float64())) {
        append_float_shortest(out, v.as_float64());
        return;
      }
      // A finite float leaves the switch and is written by value_to_json below, like the other
      // scalars.
      break;
    case ValueTag::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        append_preview_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case ValueTag::Map:
      append_preview_props(out, *v.as_map());
      return;
    case ValueTag::Node:
      append_preview_node(out, v.as_node());
      return;
    case ValueTag::Relationship:
      append_preview_rel(out, v.as_rel());
      return;
    case ValueTag::Path: {
      const PathValue& p = v.as_path();
      out += "{\"nodes\":[";
      for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_preview_node(out, p.nodes[i]);
      }
      out += "],\"relationships\":[";
      for (std::size_t i = 0; i < p.rels.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_preview_rel(out, p.rels[i]);
      }
      out += "]}";
      return;
    }
    default:
      break;
  }
  out += compact_json(value_to_json(v));
}

// The count in the first line is the full number of rows, even when fewer are shown. An empty
// result gives one fixed sentence and no column header.
std::string preview_text(const cypher::QueryResult& result) {
  const std::size_t n = result.rows.size();
  if (n == 0) return "No results.";
  std::string out = n <= kPreviewRows ? fmt::format("{} row(s):\n", n)
                                      : fmt::format("{} row(s) (showing first {}):\n", n, kPreviewRows);
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (c > 0) out.push_back('\t');
    out += result.columns[c];
  }
  out.push_back('\n');
  for (std::size_t r = 0; r < n && r < kPreviewRows; ++r) {
    const auto& row = result.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out.push_back('\t');
      out += preview_cell_text(row[c]);
    }
    out.push_back('\n');
  }
  return out;
}

// The per-process key of result file names: a name says nothing about the content, and a
// name seen once does not let anyone guess the next.
const SipKey& file_name_key() {
  // Shared by the code that names a file and the code that checks a name, so both get the same
  // digest within one process. After a restart the key differs, and files left by the earlier
  // process no longer match.
  static const SipKey key = SipKey::random();
  return key;
}

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so that it does not
  // wrap to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string system_error_text(int err) { return std::strerror(err); }

// Creates the file new and private, never through a symbolic link, and writes all of `data`.
// A failed write leaves no partial file behind.
bool write_new_private_file(const std::string& path, std::string_view data, std::string& error) {
  // O_EXCL makes the call fail when the name already exists, so an earlier file is never
  // overwritten; mode 0600 keeps the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = system_error_text(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from the bytes done so far. A call
    // interrupted by a signal before it wrote anything is repeated from the same place.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close and unlink run, since either may change errno.
      error = system_error_text(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also counts as a
  // failed delivery and the file is removed.
  if (::close(fd) != 0) {
    error = system_error_text(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// Delivery to a file is tried only while the listener runs. When it fails, the reason goes to the
// log and the status passed on still says Listening, which is how inline_csv_text knows to add the
// write-failure message and not the listener one.
std::string csv_body(std::string_view csv, const CsvHttpStatus& status) {
  if (status.kind != CsvHttpStatus::Kind::Listening) return inline_csv_text(csv, status);
  CsvFileDelivery delivered = deliver_csv_file(csv, status);
  if (delivered.ok) return std::move(delivered.text);
  quillet::log::event(quillet::log::Level::Warn, kLogTarget,
                      "csv_http write_csv failed; falling back to inline",
                      {{"error", delivered.text}});
  return inline_csv_text(csv, status);
}

}  // namespace
}  // namespace cypher_text_internal

using namespace cypher_text_internal;

// A string that is a cell of its own is written bare, while the same string inside a list or map
// is quoted as JSON. The switch has no default, so a tag without a case here would come out as an
// empty cell.
std::string preview_cell_text(const Value& v) {
  std::string out;
  switch (v.tag()) {
    case ValueTag::UniqueId:
      append_uint(out, v.as_unique_id());
      break;
    case ValueTag::Int64:
      append_int(out, v.as_int64());
      break;
    case ValueTag::Float64:
      append_float_shortest(out, v.as_float64());
      break;
    case ValueTag::String:
      out.append(v.as_str());
      break;
    case ValueTag::Boolean:
      out.append(v.as_bool() ? "true" : "false");
      break;
    case ValueTag::DateTime:
      append_date(out, v.as_date().days);
      break;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      break;
    }
    // Longitude comes first, as in well-known text: lon 10.5 and lat 59.9 give POINT(10.5 59.9).
    case ValueTag::Point: {
      const Point p = v.as_point();
      out.append("POINT(");
      append_float_shortest(out, p.lon);
      out.push_back(' ');
      append_float_shortest(out, p.lat);
      out.push_back(')');
      break;
    }
    case ValueTag::Null:
      out.append("null");
      break;
    case ValueTag::NodeRef:
      out.append("node[");
      append_uint(out, v.as_node_ref());
      out.push_back(']');
      break;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out = fmt::format("duration(M={}, D={}, S={})", d.months, d.days, d.seconds);
      break;
    }
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map:
      append_preview_json(out, v);
      break;
  }
  return out;
}

// Counts records, not lines: a line break inside quotes belongs to its field. For a,b then
// 1,"x⏎y", each ended by a newline, there are 2 records, and with mark 1 end_of_mark is 4, the
// offset just past the header's newline. An empty line outside quotes counts as a record, and a
// mark of 0 matches none.
CsvRecordScan scan_csv_records(std::string_view csv, std::uint64_t mark) {
  CsvRecordScan scan;
  bool quoted = false;
  bool open_record = false;
  auto end_record = [&](std::size_t after) {
    ++scan.records;
    open_record = false;
    if (scan.records == mark) scan.end_of_mark = after;
  };
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < csv.size() && csv[i + 1] == '"') {
          ++i;  // an escaped quote; still inside
        } else {
          quoted = false;
        }
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      open_record = true;
    } else if (c == '\n') {
      end_record(i + 1);
    } else if (c == '\r') {
      // CR LF is taken as one ending; without the skip the LF would count as a further, empty
      // record.
      if (i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      end_record(i + 1);
    } else {
      open_record = true;
    }
  }
  // Counts a last record that has no line ending, or whose quote is never closed. Text that ends
  // in a newline adds nothing here.
  if (open_record || quoted) end_record(csv.size());
  return scan;
}

std::uint64_t csv_data_rows(std::string_view csv) {
  const std::uint64_t records = scan_csv_records(csv).records;
  // The first record is the header. The test for 0 keeps the unsigned subtraction from wrapping on
  // empty text.
  return records == 0 ? 0 : records - 1;
}

std::string csv_listener_message(std::string_view reason) {
  // The start fails at the directory or at the port; the advice follows the step that failed.
  const bool port = reason.starts_with("csv_http_server: bind");
  return fmt::format(
      "extensions.csv_http_server is configured on this server but its listener did not start, "
      "so the fetch URL it would have returned is unavailable ({}). {}",
      reason,
      port ? "Ask the operator to free that port, or to drop the pinned `port:` from the manifest "
             "so the OS assigns a free one."
           : "Ask the operator to point csv_http_server's `dir:` at a directory this server can "
             "create and write (nothing else of that name in its place), then restart it.");
}

std::string inline_csv_text(std::string_view csv, const CsvHttpStatus& status) {
  // The mark is one past the row limit because the header is a record too: with a limit of 2, the
  // mark is 3 and the cut falls after the header and two rows.
  const CsvRecordScan scan = scan_csv_records(csv, kInlineCsvRows + 1);
  const std::uint64_t rows = scan.records == 0 ? 0 : scan.records - 1;
  const auto message = [&]() -> std::string {
    // Reached only when a listener was configured: Disabled means it did not start, and the
    // remaining kind, Listening, means that writing the file failed.
    return status.kind == CsvHttpStatus::Kind::Disabled ? csv_listener_message(status.reason)
                                                        : std::string(kCsvWriteMessage);
  };
  if (rows <= kInlineCsvRows) {
    // With no listener configured, a CSV within the limit is returned byte for byte, with no note
    // after it.
    if (status.kind == CsvHttpStatus::Kind::NotConfigured) return std::string(csv);
    return fmt::format("{}\nFORMAT CSV: {}\n", csv, message());
  }
  // More than the limit of rows means the marked record was passed, so end_of_mark is set. Cutting
  // there never splits a quoted field that spans lines.
  std::string out(csv.substr(0, scan.end_of_mark));
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.push_back('\n');
  // Both variants continue the sentence that ends in "to fit" below, hence the leading comma or
  // full stop.
  const std::string note =
      status.kind == CsvHttpStatus::Kind::NotConfigured
          ? std::string(", or ask the operator to enable extensions.csv_http_server in the server "
                        "manifest, which returns the complete CSV as a fetch URL instead of inline "
                        "text.")
          : ". " + message();
  // cypher_representation searches for the phrase "FORMAT CSV truncated:", so a change of wording
  // must be made there as well. The byte count is that of the whole CSV, not of the part shown.
  out += fmt::format(
      "\nFORMAT CSV truncated: showing the first {} of {} row(s) ({} bytes in full). Narrow the "
      "query (WHERE / LIMIT / SKIP / aggregate) to fit{}\n",
      kInlineCsvRows, rows, csv.size(), note);
  return out;
}

// Failures come back as ok false with the error in text, the same field that holds the answer on
// success, so a caller must look at ok first.
CsvFileDelivery deliver_csv_file(std::string_view csv, const CsvHttpStatus& listening) {
  const std::string& dir = listening.directory;
  try {
    // Made again on every call, so a directory removed meanwhile comes back.
    create_private_dirs(dir);
  } catch (const EngineError& e) {
    return {false, fmt::format("csv_http_server: failed to create directory {}: {}", dir, e.what())};
  }
  SipHasher13 hasher(file_name_key());
  hasher.write_str(csv);
  // The name joins the time and the keyed digest of the content, both in hex. The time tells apart
  // two deliveries of the same CSV; should the names still collide, the exclusive create fails and
  // the caller falls back to inline text.
  const std::string name = fmt::format("tovlex-{:x}-{:x}.csv", wall_clock_nanos(), hasher.finish());
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  std::string error;
  if (!write_new_private_file(path, csv, error)) {
    return {false, fmt::format("csv_http_server: failed to write {}: {}", path, error)};
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", listening.port, name);
  // Text that begins with "FORMAT CSV:" is what cypher_representation takes as a sign that the
  // rows went to a file.
  return {true, fmt::format("FORMAT CSV: {} row(s) written to {}\nFetch with: curl {}",
                            csv_data_rows(csv), url, url)};
}

// Recomputes the digest over the bytes and compares it with the one in the name, so the hashing
// and the hex format must stay the same as in deliver_csv_file. The time part is not checked.
bool is_delivered_csv_file(std::string_view name, std::string_view bytes) {
  constexpr std::string_view kPrefix = "tovlex-";
  constexpr std::string_view kSuffix = ".csv";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix and suffix cannot overlap, so a name that passed both tests has at least 11
  // characters and the length does not wrap. For tovlex-1a-ff.csv this leaves 1a-ff, and the part
  // after the dash is the digest, ff.
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  SipHasher13 hasher(file_name_key());
  hasher.write_str(bytes);
  return name.substr(dash + 1) == fmt::format("{:x}", hasher.finish());
}

// Each part begins with a newline to set it off from the body, and a part with nothing to say is
// left out, so a result without warnings or routes adds no text.
std::string diagnostics_text_suffix(const cypher::QueryResult& result) {
  if (!result.diagnostics) return {};
  const cypher::QueryDiagnostics& d = *result.diagnostics;
  std::string out;
  if (!d.warnings.empty()) {
    out += "\nwarnings:\n";
    for (const std::string& w : d.warnings) {
      out += "  - ";
      out += w;
      out.push_back('\n');
    }
  }
  if (!d.retrieval.empty()) {
    out += "\nretrieval: ";
    out += compact_json(cli::agent_response::retrieval_routes_json(d.retrieval));
    out.push_back('\n');
  }
  return out;
}

std::string render_cypher_text(const cypher::QueryResult& result, bool csv,
                               const CsvHttpStatus& csv_status) {
  // The body comes first so that a delivery message stays at the very start of the text, where
  // cypher_representation looks for it.
  std::string out =
      csv ? csv_body(cypher::result::render_csv(result), csv_status) : preview_text(result);
  out += diagnostics_text_suffix(result);
  return out;
}

// Expects the text made by render_cypher_text for the same result and the same csv choice. With a
// preview limit of 10, 25 rows would give text_rows 10 and text_complete false.
cli::agent_response::CypherRepresentation cypher_representation(bool csv, std::uint64_t rows,
                                                                std::string_view text) {
  cli::agent_response::CypherRepresentation r;
  if (!csv) {
    r.text_kind = "row_preview";
    r.text_row_limit = kPreviewRows;
    r.text_rows = std::min<std::uint64_t>(rows, kPreviewRows);
    r.text_complete = rows <= kPreviewRows;
    return r;
  }
  r.text_kind = "csv";
  r.text_row_limit = kInlineCsvRows;
  // The rows are in the file, so the text itself shows none of them. An inline CSV that carries a
  // listener note does not come this way, because there the note follows the rows.
  if (text.starts_with("FORMAT CSV:")) {
    r.text_rows = 0;
    r.text_complete = false;
    return r;
  }
  r.text_rows = std::min<std::uint64_t>(rows, kInlineCsvRows);
  r.text_complete =
      rows <= kInlineCsvRows && text.find("FORMAT CSV truncated:") == std::string_view::npos;
  return r;
}

}  // namespace tovlex::mcp_server
