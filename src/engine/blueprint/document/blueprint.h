// A blueprint: one JSON document naming the input tables (`files`), the node types built from
// them (`nodes`), the derived tables computed first (`compute`), run settings (`settings`) and
// an ontology applied at the end. The records are plain data, read once and then only read
// (the compute steps edit the driver's own copy).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/document/compute_ops.h"
#include "engine/blueprint/document/node_spec.h"

namespace tovlex::blueprint {

struct Settings {
  std::optional<std::string> input_root;   // alias "root"
  std::optional<std::string> output_path;
  std::optional<std::string> output_file;  // alias "output"
  bool auto_purge = false;
  ExtraMap extra;
};

// One input table.
struct FileSpec {
  std::optional<std::string> path;
  std::string format = "csv";
  // Everything else: the format's own settings (delimiter, sheet, ...).
  ExtraMap extra;
};

struct Blueprint {
  Settings settings;
  OrderedMap<FileSpec> files;
  OrderedMap<NodeSpec> nodes;
  std::vector<ComputeOp> compute;
  std::optional<std::string> ontology;
  ExtraMap extra;

  // Reads the document's top-level object (the reader stands before it).
  static Blueprint deserialize(JsonReader& r);
  // Reads and parses a blueprint file: the syntax of the whole text is checked first, so a
  // malformed document is reported before any error of shape. Throws EngineError (invalid
  // argument) with "Blueprint file not found: {}: {}" or "Invalid blueprint JSON: {}".
  static Blueprint read_file(const std::string& path);
  // The same two passes over a text already in memory.
  static Blueprint parse_text(std::string_view text);
};

inline constexpr std::string_view SETTINGS_KEYS[] = {"input_root",  "root",   "output_path",
                                                     "output_file", "output", "auto_purge"};
inline constexpr std::string_view BLUEPRINT_KEYS[] = {"settings", "files", "nodes", "compute",
                                                      "ontology"};

// `part` joined onto `base` by ordinary path rules: an absolute part replaces the base; else a
// "/" goes between them unless the base is empty or already ends with one.
std::string join_path(std::string_view base, std::string_view part);

// The output file of a blueprint: present only when `output_file` is set, joined onto
// `output_path` (as written) or, without it, onto `base_dir`.
std::optional<std::string> output_path(const Blueprint& bp, std::string_view base_dir);

// The directory input paths resolve against: `input_root` when absolute, else joined onto the
// blueprint directory; the blueprint directory when it is absent.
std::string input_root(const Blueprint& bp, std::string_view base_dir);

}  // namespace tovlex::blueprint
