// The vault configuration record, the three dialects and the options of one build.
//
// A Markdown directory is read under one of three sets of conventions: okf (the system's own
// format, the default of a build), loose (okf with wiki links) and obsidian. A dialect fixes the
// defaults of the VaultConfig; the caller's options then fix the BuildOptions that one build,
// check, fingerprint or open reads with. Every reading step consults these switches instead of
// asking which dialect it runs under, so a declaration can later change single fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"

namespace tovlex::okf {

enum class VaultDialect : std::uint8_t { Okf = 0, Loose = 1, Obsidian = 2 };

// "okf", "loose" or "obsidian": the names every message and the source_dialect stamp use.
std::string_view dialect_name(VaultDialect dialect) noexcept;

struct HubRule {
  std::string label;
  std::string edge;
  bool case_insensitive = false;
};

struct TagLabelRule {
  std::string prefix;  // the pattern without its final "*", such as "intent/"
  std::string label;
  std::string edge;
};

// The compiled `structure:` rules of a declaration; a vault without them has none.
struct StructureProfile;
struct BuildOptions;
struct VaultOptions;

struct VaultConfig {
  std::string fallback_label = "Concept";
  std::string folder_note_edge = "CHILD_OF";
  std::string body_property = "body";
  std::vector<std::string> skip_dirs;
  std::optional<std::string> default_label;
  std::shared_ptr<const StructureProfile> structure;
  std::vector<std::string> ignored_frontmatter_keys;
  std::map<std::string, HubRule> hubs;               // front-matter key -> rule
  std::map<std::string, TagLabelRule> tag_labels;    // pattern as written ("intent/*")
  std::map<std::string, std::string> heading_edges;  // heading text -> edge type
  // Edge type -> default properties, sorted by name.
  std::map<std::string, std::vector<PropEntry>> edge_defaults;
  bool label_from_folder = false;             // the folder rung of the label ladder comes first
  bool folder_notes_parent_to_child = false;  // folder-note edges run from parent to child

  // The dialect switches.
  bool index_folder_notes = true;
  bool log_notes = true;
  bool metadata_type_key = true;
  bool folder_rung = false;
  bool nested_folders = false;
  bool ids_from_frontmatter = false;
  bool parent_key = false;
  bool labels_key = false;  // `labels:` names a note's labels beside its type
  bool parse_dates = false;
  bool reserved_key_checks = false;
  bool wiki_links = false;
  bool link_properties = false;
  bool embed_edges = false;
  bool typed_link_braces = false;
  bool link_path_checks = false;
  bool inline_tags = false;
  bool aliases = false;
  bool keep_attachments = false;
  bool native_collections = false;
  bool require_frontmatter_default = true;
  bool with_body_default = false;

  static VaultConfig okf_defaults();
  static VaultConfig obsidian_defaults();
  // The BuildOptions of a dialect with no caller options.
  static BuildOptions for_dialect(VaultDialect dialect);
  // The BuildOptions of one operation: the dialect's, then an explicit configuration, then the
  // caller's flags (an explicit flag always beats the configuration's default).
  static BuildOptions effective(const VaultOptions& options, VaultDialect dialect);
};

// The hub map of the defaults: `tags` -> Tag nodes joined by TAGGED edges.
std::map<std::string, HubRule> default_hubs(bool case_insensitive);

struct BuildOptions {
  VaultConfig config;
  std::vector<std::string> extra_skip_dirs;
  // Files the caller writes itself inside the vault (a build's output, a graph cache it names):
  // never read as part of the vault, so writing them never makes it look changed. Paths as the
  // caller names them; those outside the vault change nothing.
  std::vector<std::string> own_files;
  bool require_frontmatter = true;
  bool respect_skip = true;
  bool with_body = false;
  VaultDialect dialect = VaultDialect::Okf;
};

// What a caller hands in, before any default is applied.
struct VaultOptions {
  std::optional<VaultDialect> dialect;
  std::optional<VaultConfig> config;  // replaces the dialect's defaults as a whole
  std::optional<bool> require_frontmatter;
  bool respect_skip = true;
  std::optional<bool> with_body;
  std::vector<std::string> skip_dirs;
  std::vector<std::string> own_files;  // as BuildOptions::own_files
};

// "require_frontmatter={};respect_skip={};with_body={};skip_dirs={}": what a cached graph must
// have been built with to stand for a build with these options.
std::string options_signature(const BuildOptions& options);

}  // namespace tovlex::okf

namespace tovlex::vault {

// "okf", "loose" or "obsidian" in any ASCII letter case; nothing for any other text.
std::optional<okf::VaultDialect> parse_dialect(std::string_view name);

}  // namespace tovlex::vault
