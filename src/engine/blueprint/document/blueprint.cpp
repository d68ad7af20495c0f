/*
 * Turns blueprint text into a Blueprint and resolves the paths its settings name. A file is read
 * whole into memory, its syntax is checked in one pass, and a second pass fills the records member
 * by member from one pull reader. That reader is passed by reference through the nested readers,
 * so each must take exactly its own value before the next member is looked for. Node specs and
 * compute steps are handed to their own deserialize functions. The path helpers work on the
 * finished record and touch no files.
 */
#include "engine/blueprint/document/blueprint.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/blueprint/document/record_reading.h"
#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_values.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::blueprint {

namespace {

using json_value::read_optional_string;
using json_value::read_string;

// The callback gets an index into kFields, so the case numbers must follow the order of that
// table.
Settings read_settings(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"input_root", FieldRule::Default, "root"},
                                          {"output_path", FieldRule::Default},
                                          {"output_file", FieldRule::Default, "output"},
                                          {"auto_purge", FieldRule::Default}};
  Settings s;
  detail::read_object_record(r, "Settings", kFields, &s.extra, [&](std::size_t i) {
    switch (i) {
      case 0: s.input_root = read_optional_string(r); break;
      case 1: s.output_path = read_optional_string(r); break;
      case 2: s.output_file = read_optional_string(r); break;
      case 3: s.auto_purge = json_value::read_bool(r); break;
    }
  });
  return s;
}

FileSpec read_file_spec(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"path", FieldRule::Default}, {"format", FieldRule::Default}};
  FileSpec f;
  detail::read_object_record(r, "FileSpec", kFields, &f.extra, [&](std::size_t i) {
    if (i == 0) f.path = read_optional_string(r);
    else f.format = read_string(r);
  });
  return f;
}

std::string read_whole_file(const std::string& path) {
  auto fail = [&](int err) {
    throw EngineError::invalid_argument(
        fmt::format("Blueprint file not found: {}: {}", path, std::strerror(err)));
  };
  std::string reason;
  int err = 0;
  const int fd = open_regular_input(path, reason, &err);
  // A nonzero err means the system gave an error number, which is worded by strerror. If err is
  // still zero, the reason text filled in by the opener is used instead.
  if (fd < 0 && err != 0) fail(err);
  if (fd < 0)
    throw EngineError::invalid_argument(fmt::format("Blueprint file {}: {}", path, reason));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Blueprint Blueprint::deserialize(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"settings", FieldRule::Default},
                                          {"files", FieldRule::Default},
                                          {"nodes", FieldRule::Default},
                                          {"compute", FieldRule::Default},
                                          {"ontology", FieldRule::Default}};
  Blueprint bp;
  detail::read_object_record(r, "Blueprint", kFields, &bp.extra, [&](std::size_t i) {
    switch (i) {
      case 0: bp.settings = read_settings(r); break;
      case 1:
        read_map_entries(r, [&](std::string key) {
          FileSpec f = read_file_spec(r);
          // A repeated file name replaces the whole earlier spec; the two are not merged.
          bp.files.insert_or_assign(std::move(key), std::move(f));
        });
        break;
      case 2: bp.nodes = NodeSpec::deserialize_map(r); break;
      // Steps are appended as they are read, so the vector keeps document order.
      case 3: read_seq_elements(r, [&] { bp.compute.push_back(ComputeOp::deserialize(r)); }); break;
      case 4: bp.ontology = read_optional_string(r); break;
    }
  });
  return bp;
}

Blueprint Blueprint::parse_text(std::string_view text) {
  try {
    {
      // Syntax first: the whole text is one value within the nesting budget.
      JsonReader syntax(text);
      syntax.skip_value();
      syntax.finish();
    }
    // The first reader has been run to the end of the text, so the second pass needs a fresh one.
    JsonReader r(text);
    Blueprint bp = deserialize(r);
    r.finish();
    return bp;
  } catch (const JsonReadError& e) {
    // Reader errors from both passes are reworded here, so callers see one error type for bad JSON
    // and bad shape.
    throw EngineError::invalid_argument(fmt::format("Invalid blueprint JSON: {}", e.text()));
  }
}

Blueprint Blueprint::read_file(const std::string& path) { return parse_text(read_whole_file(path)); }

// For example, "/data" and "a.csv" give "/data/a.csv", and "/data" with an empty part gives
// "/data/".
std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  if (base.empty()) return std::string(part);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(part);
  return out;
}

std::optional<std::string> output_path(const Blueprint& bp, std::string_view base_dir) {
  const Settings& s = bp.settings;
  if (!s.output_file) return std::nullopt;
  // With output_path "out", output_file "g.bin" and base_dir "/bp" the result is "out/g.bin":
  // base_dir is a fallback, not a prefix.
  return join_path(s.output_path ? std::string_view(*s.output_path) : base_dir, *s.output_file);
}

std::string input_root(const Blueprint& bp, std::string_view base_dir) {
  if (!bp.settings.input_root) return std::string(base_dir);
  // Here base_dir is a prefix: "data" under "/bp" gives "/bp/data".
  return join_path(base_dir, *bp.settings.input_root);
}

}  // namespace tovlex::blueprint
