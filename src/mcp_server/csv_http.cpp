/*
 * Turns the manifest's side-server setting into a running CSV listener and answers later questions
 * about how that start went. A setting is first parsed into a config, then the directory is made,
 * the port bound and serving begun, and the outcome is kept as a status beside the listener.
 * Mistakes in the setting throw, while a quillet::Error during the start becomes a disabled
 * status. The query functions at the end read that status and take a null pointer to mean that
 * nothing was configured.
 */
#include "mcp_server/csv_http.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp_server/json_kind.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/csv_http_listener.h"
#include "mcp_server/manifest_keys.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace {

namespace log = quillet::log;
using quillet::Error;

constexpr std::string_view kCsvHttpTarget = "tovlex_mcp_server::csv_http";

// `rel` against the manifest's base directory: an absolute path stands as it is; otherwise one
// "/" goes between them unless the base is empty or already ends with one.
std::string join_base(const std::string& base, const std::string& rel) {
  if (!rel.empty() && rel.front() == '/') return rel;
  // Adding the slash here would turn "temp" into "/temp", a directory at the root instead of one
  // under the working directory.
  if (base.empty()) return rel;
  if (base.back() == '/') return base + rel;
  return base + "/" + rel;
}

std::uint16_t parse_port(const Json& port) {
  if (!port.is_number()) {
    throw Error(fmt::format("csv_http_server.port must be a number (got: {})", json_kind_notation(port)));
  }
  // The JSON library keeps unsigned and signed integers apart, so both forms are tried. 70000
  // fails both range checks; 18446744073709551615 fails the first and reads as -1 in the second,
  // so it is refused too. 8080.0 is a number but not an integer, and ends at the last throw.
  if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  if (port.is_number_integer() && port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(port.get<std::int64_t>());
  }
  throw Error("csv_http_server.port must fit in u16");
}

// A header value carries no control character but tab (and no DEL).
bool valid_header_value(const std::string& s) {
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character; the cast keeps it at 195, which passes.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The directory with its missing parents, each new one private; an existing directory is used
// as it is.
void make_result_dir(const std::string& dir) {
  const std::string message = fmt::format("csv_http_server: failed to create directory {}", dir);
  try {
    create_private_dirs(dir);
  } catch (const EngineError& e) {
    // Rethrown as quillet::Error because that is the type start_csv_http_listener catches to
    // disable the side server.
    throw Error(message, Error(e.what()));
  }
  // stat follows symbolic links, so a link to a directory is accepted. The message is built
  // beforehand, leaving nothing to overwrite errno between the call and its use.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw Error::with_os_error(message, errno);
  // Something else standing in the directory's place.
  if (!S_ISDIR(st.st_mode)) throw Error::with_os_error(message, ENOTDIR);
}

}  // namespace

std::optional<CsvHttpConfig> parse_csv_http_config(const Json& value, const std::string& base_dir) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return std::nullopt;
  CsvHttpConfig config;
  // Only true gets here, since false has already returned. The port stays 0.
  if (value.is_boolean()) {
    config.dir = join_base(base_dir, "temp");
    return config;
  }
  if (!value.is_object()) {
    throw Error(fmt::format("extensions.csv_http_server must be a mapping or boolean (got: {})",
                            json_kind_notation(value)));
  }
  static constexpr std::array<std::string_view, 3> kKeys = {"port", "dir", "cors_origin"};
  refuse_unknown_keys(value, "extensions.csv_http_server", kKeys);
  if (const auto it = value.find("port"); it != value.end()) config.port = parse_port(*it);
  const auto dir = value.find("dir");
  // With base "/srv/m", "out" gives "/srv/m/out" and "/data" stays "/data". The result is empty
  // only when both the base and `dir` are.
  config.dir = join_base(base_dir, dir != value.end() && dir->is_string() ? dir->get<std::string>() : "temp");
  // An empty path names the working directory.
  if (config.dir.empty()) config.dir = ".";
  if (const auto it = value.find("cors_origin"); it != value.end() && it->is_string()) {
    config.cors_origin = it->get<std::string>();
    // Refused here rather than found out at the first response that cannot carry it.
    if (!valid_header_value(*config.cors_origin)) {
      throw Error(fmt::format("csv_http_server.cors_origin is not a valid HTTP header value (got: {})",
                              json_kind_notation(*it)));
    }
  }
  return config;
}

std::shared_ptr<const CsvSideServer> start_csv_http_listener(const CsvHttpConfig& config) {
  auto server = std::make_shared<CsvSideServer>();
  try {
    make_result_dir(config.dir);
    auto listener = std::make_shared<CsvHttpListener>(config.port);
    auto state = std::make_shared<CsvHttpState>();
    state->dir = config.dir;
    state->cors_origin = config.cors_origin;
    // Taken from the listener, not the config: a configured 0 is only a request for a free port.
    state->port = listener->port();
    state->written_here = is_delivered_csv_file;
    log::event(log::Level::Info, kCsvHttpTarget, "csv_http_server listening",
               {{"port", std::to_string(state->port)}, {"dir", config.dir}});
    listener->serve_csv_http(state);
    // Status and listener are set only after serving has begun. If an earlier step throws, the
    // local listener reference is released and `server->listener` stays null.
    server->status = CsvHttpStatus::listening(config.dir, state->port, config.cors_origin);
    server->listener = std::move(listener);
  } catch (const Error& e) {
    const std::string reason = e.chain_text();
    log::event(log::Level::Warn, kCsvHttpTarget,
               "csv_http_server disabled: the listener did not start; FORMAT CSV falls back to inline "
               "results and the rest of the server is unaffected",
               {{"reason", reason}});
    // The directory is kept even now, so csv_http_directory still returns it.
    server->status = CsvHttpStatus::disabled(config.dir, reason);
  }
  return server;
}

std::shared_ptr<const CsvSideServer> start_csv_side_server(const ExtensionSettings& settings,
                                                          const std::string& base_dir) {
  if (!settings.csv_http_server) return nullptr;
  std::optional<CsvHttpConfig> config;
  try {
    // Parsed outside the listener's own try block, so a bad setting reaches the caller as an
    // exception instead of a disabled status.
    config = parse_csv_http_config(*settings.csv_http_server, base_dir);
  } catch (Error& e) {
    throw Error("extensions.csv_http_server parse failed", std::move(e));
  }
  if (!config) return nullptr;
  return start_csv_http_listener(*config);
}

CsvHttpStatus csv_http_status(const CsvSideServer* csv) {
  return csv != nullptr ? csv->status : CsvHttpStatus::not_configured();
}

CsvHttpReport csv_http_report(const CsvSideServer* csv) {
  CsvHttpReport report;
  if (csv == nullptr) return report;
  // The reason is filled in only when disabled and the port only when listening; otherwise the
  // report keeps its defaults.
  switch (csv->status.kind) {
    case CsvHttpStatus::Kind::NotConfigured:
      break;
    case CsvHttpStatus::Kind::Disabled:
      report.status = CsvHttpReport::Status::Disabled;
      report.reason = csv->status.reason;
      break;
    case CsvHttpStatus::Kind::Listening:
      report.status = CsvHttpReport::Status::Listening;
      report.port = csv->status.port;
      break;
  }
  return report;
}

std::optional<std::string> csv_http_directory(const CsvSideServer* csv) {
  if (csv == nullptr || csv->status.kind == CsvHttpStatus::Kind::NotConfigured) return std::nullopt;
  return csv->status.directory;
}

std::string server_temp_dir(const CsvSideServer* csv, const std::string& base_dir) {
  // `*dir` is not a plain local variable, so without the move the string would be copied.
  if (auto dir = csv_http_directory(csv)) return std::move(*dir);
  return join_base(base_dir, "temp");
}

}  // namespace tovlex::mcp_server
