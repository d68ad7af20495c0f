// The document checks made before anything is written (every `files` entry, the input of every
// specification and junction edge) and the warnings about keys the loader never reads and
// declared types it does not know: such keys are most often typos that would otherwise be
// ignored without a word.
#include <fmt/format.h>

#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/input/knobs.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/datatypes/name_suggestion.h"

namespace tovlex::blueprint {

namespace input_check_detail {

// Two kinds of outcome run through these checks. A refusal is a returned message, and the first
// one found ends the check, with nullopt meaning that nothing was refused. A warning is appended
// to the caller's vector and the walk goes on, so one pass gathers them all. Both walks descend
// into sub_nodes by recursion. The kind here matters only when an entry has neither 'csv' nor
// 'file': a node may lack an input, a junction may not.
enum class InputKind { Node, Junction };

std::string quoted_list(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", k);
  }
  return out;
}

// Returns the refusal for one node or junction entry, or nullopt. It looks only at the
// declarations in the document: whether a file exists on disk is not tested here.
std::optional<std::string> resolve_input(const Blueprint& bp, std::string_view label,
                                         const std::optional<std::string>& csv,
                                         const std::optional<std::string>& file, InputKind kind) {
  // Setting both is refused even when the two values are equal. The junction reader prefers 'file'
  // when both are set, so without this the 'csv' value would be dropped silently. Past this point
  // at most one of them is set.
  if (csv && file)
    return fmt::format("{}: both 'csv' and 'file' are set ('{}' and '{}') — a spec reads one "
                       "input. Keep 'file' and drop 'csv', or the other way round.",
                       label, *csv, *file);
  if (csv) {
    const FileSpec* entry = bp.files.find(*csv);
    // A 'files' entry may share the name of a 'csv' value only if it means the same thing. With
    // "csv": "a.csv", an entry 'a.csv' of format csv and path a.csv passes; one whose path is
    // b.csv, or that has no path, is refused because the name would have two meanings.
    if (entry && !(entry->format == "csv" && entry->path == *csv))
      return fmt::format("{0}: \"csv\": \"{1}\" collides with the 'files' entry named '{1}', which "
                         "reads '{2}' as '{3}'. Rename that entry, or reference it with \"file\": "
                         "\"{1}\".",
                         label, *csv, entry->path ? *entry->path : std::string("<no path>"),
                         entry->format);
    // An inline 'csv' needs no 'files' entry, so a name not found there is fine.
    return std::nullopt;
  }
  if (!file) {
    if (kind == InputKind::Junction)
      return fmt::format("{}: neither 'csv' nor 'file' — a junction table has no rows without one.",
                         label);
    return std::nullopt;
  }
  // Unlike 'csv', a 'file' value is the name of an entry and not a path, so it must be declared.
  if (bp.files.contains(*file)) return std::nullopt;
  std::string declared;
  for (const auto& [name, _] : bp.files) {
    if (!declared.empty()) declared += ", ";
    declared += name;
  }
  return fmt::format("{}: \"file\": \"{}\" is not declared in 'files'; {}.", label, *file,
                     bp.files.empty() ? std::string("no inputs are declared in 'files'")
                                      : fmt::format("declared inputs: {}", declared));
}

// Adds one warning for each key in `unread` that is not in `allowed_extra`. Keys in
// `allowed_extra` are passed over in silence, but they appear in neither the suggestion nor the
// list of accepted keys, which draw on `accepted` alone.
void warn_unknown_keys(std::vector<std::string>& warnings, std::string_view label,
                       const ExtraMap& unread, std::span<const std::string_view> accepted,
                       std::span<const std::string_view> allowed_extra = {}) {
  for (const auto& [key, _] : unread) {
    if (std::find(allowed_extra.begin(), allowed_extra.end(), key) != allowed_extra.end())
      continue;
    std::string suffix = cypher::suggest_closest_name(
        key, std::vector<std::string>(accepted.begin(), accepted.end()), /*fold_case=*/false);
    // The full list is the fallback for a key that resembles none of the accepted ones; a close
    // match gets the suggestion alone.
    if (suffix.empty()) suffix = fmt::format(" Accepted keys: {}.", quoted_list(accepted));
    warnings.push_back(fmt::format(
        "{}: unknown key '{}' — the loader does not read it, so anything it declares is "
        "ignored.{}",
        label, key, suffix));
  }
}

void warn_unknown_spec_keys(std::vector<std::string>& warnings, std::string_view type_name,
                            const NodeSpec& spec) {
  warn_unknown_keys(warnings, fmt::format("node '{}'", type_name), spec.extra, NODE_SPEC_KEYS);
  for (const auto& [edge, fk] : spec.connections.fk_edges)
    warn_unknown_keys(warnings, fmt::format("fk_edge '{}' (node '{}')", edge, type_name), fk.extra,
                      FK_EDGE_KEYS);
  for (const auto& [edge, j] : spec.connections.junction_edges)
    warn_unknown_keys(warnings, fmt::format("junction '{}' (node '{}')", edge, type_name), j.extra,
                      JUNCTION_EDGE_KEYS);
  // A sub-node is labelled by its own name, without its parent's, in the warnings about it and its
  // edges.
  for (const auto& [sub_name, sub] : spec.sub_nodes) warn_unknown_spec_keys(warnings, sub_name, sub);
}

// The comparison is exact, so 'Geometry' or 'location' alone does not count as a spatial target.
bool is_spatial_target(std::string_view v) {
  return v == "geometry" || v == "location.lat" || v == "location.lon";
}

// The map goes from column name to type keyword. Someone who takes it for a rename map and writes
// full_name: name gets the warning, as 'name' is not a type.
void warn_type_map(std::vector<std::string>& warnings, std::string_view label,
                   std::string_view map_name, const TextOrderedMap& types) {
  for (const auto& [column, value] : types) {
    if (typing::parse_type_name(value) || is_spatial_target(value)) continue;
    warnings.push_back(fmt::format(
        "{}: unknown {} value '{}' for column '{}' — not a type keyword "
        "(string|int|float|bool|date|datetime|list|array|validFrom|validTo) or spatial target "
        "(geometry|location.lat|location.lon). The value is ignored and the column type is "
        "inferred; note this map declares types, it does not rename columns.",
        label, map_name, value, column));
  }
}

// Node properties and the property_types of both edge kinds go through the same test, so a spatial
// target draws no warning in any of them.
void warn_declared_types(std::vector<std::string>& warnings, std::string_view type_name,
                         const NodeSpec& spec) {
  warn_type_map(warnings, fmt::format("node '{}'", type_name), "properties", spec.properties);
  for (const auto& [edge, fk] : spec.connections.fk_edges)
    warn_type_map(warnings, fmt::format("fk_edge '{}' (node '{}')", edge, type_name),
                  "property_types", fk.property_types);
  for (const auto& [edge, j] : spec.connections.junction_edges)
    warn_type_map(warnings, fmt::format("junction '{}' (node '{}')", edge, type_name),
                  "property_types", j.property_types);
  for (const auto& [sub_name, sub] : spec.sub_nodes) warn_declared_types(warnings, sub_name, sub);
}

}  // namespace input_check_detail

using namespace input_check_detail;

std::optional<std::string> check_files(const Blueprint& bp) {
  for (const auto& [name, spec] : bp.files) {
    // The format is looked up first because the path rule and the validator below both depend on
    // it.
    const InputFormat* format = find_input_format(spec.format);
    if (!format) {
      std::string names;
      for (const InputFormat& f : input_formats()) {
        if (!names.empty()) names += ", ";
        names += fmt::format("'{}'", f.name);
      }
      return fmt::format("files '{}': unknown format '{}' — this build reads {}.{}", name,
                         spec.format, names, "");
    }
    if (reads_file(*format) && !spec.path)
      return fmt::format("files '{}': no 'path' — a '{}' input must name the file it reads.", name,
                         spec.format);
    // The format's own validation comes last, so for a format that reads a file it runs only once
    // a path is known to be set.
    if (std::optional<std::string> message = format->validate(name, spec)) return message;
  }
  return std::nullopt;
}

// The order is the node's own input, then its junction edges, then its sub-nodes, each with the
// same three steps. Only the first refusal is returned, so a document with several faults shows
// them one build at a time.
std::optional<std::string> resolve_spec_inputs(const Blueprint& bp, std::string_view type_name,
                                               const NodeSpec& spec) {
  if (auto m = resolve_input(bp, fmt::format("node '{}'", type_name), spec.csv, spec.file,
                             InputKind::Node))
    return m;
  for (const auto& [edge, j] : spec.connections.junction_edges) {
    if (auto m = resolve_input(bp, fmt::format("junction '{}' (node '{}')", edge, type_name),
                               j.csv, j.file, InputKind::Junction))
      return m;
  }
  for (const auto& [sub_name, sub] : spec.sub_nodes)
    if (auto m = resolve_spec_inputs(bp, sub_name, sub)) return m;
  return std::nullopt;
}

void warn_unknown_document_keys(const Blueprint& bp, std::vector<std::string>& warnings) {
  warn_unknown_keys(warnings, "blueprint", bp.extra, BLUEPRINT_KEYS);
  warn_unknown_keys(warnings, "settings", bp.settings.extra, SETTINGS_KEYS);
  for (const auto& [name, spec] : bp.files) {
    const InputFormat* format = find_input_format(spec.format);
    // Without a known format there is no key list to compare against. check_files refuses such an
    // entry with its own message.
    if (!format) continue;
    const std::string label = fmt::format("file '{}' (format '{}')", name, spec.format);
    // The format's settings keys go in as allowed extras, so they raise no warning although they
    // are found among the unread keys.
    warn_unknown_keys(warnings, label, spec.extra, format->accepted_keys, format->settings_keys);
    // The path sits in a field of its own and not in `extra`, so it needs its own test: a format
    // that reads no file has no use for it.
    if (spec.path && !reads_file(*format))
      warnings.push_back(fmt::format(
          "{}: unknown key 'path' — the loader does not read it, so anything it declares is "
          "ignored. Accepted keys: {}.",
          label, quoted_list(format->accepted_keys)));
  }
  for (const auto& [type_name, spec] : bp.nodes) warn_unknown_spec_keys(warnings, type_name, spec);
}

void warn_declared_type_names(const Blueprint& bp, std::vector<std::string>& warnings) {
  for (const auto& [type_name, spec] : bp.nodes) warn_declared_types(warnings, type_name, spec);
}

}  // namespace tovlex::blueprint
