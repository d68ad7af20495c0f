/*
 * Holds the presets for the vault dialects and merges a caller's options into them. A dialect name
 * is parsed to a dialect, the dialect selects a preset, and the caller's settings are laid over it
 * to give the options of a build. Those options can be reduced to a text signature for comparison.
 */
#include "okf/config.h"

#include <algorithm>

namespace tovlex::okf {

std::string_view dialect_name(VaultDialect dialect) noexcept {
  switch (dialect) {
    case VaultDialect::Okf: return "okf";
    case VaultDialect::Loose: return "loose";
    case VaultDialect::Obsidian: return "obsidian";
  }
  return "okf";
}

std::map<std::string, HubRule> default_hubs(bool case_insensitive) {
  return {{"tags", HubRule{"Tag", "TAGGED", case_insensitive}}};
}

VaultConfig VaultConfig::okf_defaults() {
  VaultConfig c;  // the member initialisers are the okf values
  c.hubs = default_hubs(false);
  return c;
}

VaultConfig VaultConfig::obsidian_defaults() {
  // Starts from the okf values, so a field not set below keeps its okf default.
  VaultConfig c = okf_defaults();
  c.fallback_label = "Note";
  c.hubs = default_hubs(true);
  c.ignored_frontmatter_keys = {"cssclasses"};
  c.index_folder_notes = false;
  c.log_notes = false;
  c.metadata_type_key = false;
  c.folder_rung = true;
  c.nested_folders = true;
  c.ids_from_frontmatter = true;
  c.parent_key = true;
  c.labels_key = true;
  c.parse_dates = true;
  c.reserved_key_checks = true;
  c.wiki_links = true;
  c.link_properties = true;
  c.embed_edges = true;
  c.typed_link_braces = true;
  c.link_path_checks = true;
  c.inline_tags = true;
  c.aliases = true;
  c.keep_attachments = true;
  c.native_collections = true;
  c.require_frontmatter_default = false;
  c.with_body_default = true;
  return c;
}

BuildOptions VaultConfig::for_dialect(VaultDialect dialect) {
  BuildOptions o;
  o.config = dialect == VaultDialect::Obsidian ? obsidian_defaults() : okf_defaults();
  // Set after the preset is chosen, since this is the one config field in which loose departs from
  // okf.
  o.config.wiki_links = dialect != VaultDialect::Okf;
  o.require_frontmatter = o.config.require_frontmatter_default;
  o.respect_skip = true;
  o.with_body = o.config.with_body_default;
  o.dialect = dialect;
  return o;
}

// Later steps win: the dialect's preset, then a caller's config, then the single options. A given
// config replaces the preset whole, including its wiki_links value, so both defaults are taken
// again from it. An explicit false for require_frontmatter or with_body also counts as given and
// overrides the config.
BuildOptions VaultConfig::effective(const VaultOptions& options, VaultDialect dialect) {
  BuildOptions o = for_dialect(dialect);
  if (options.config) {
    o.config = *options.config;
    o.require_frontmatter = o.config.require_frontmatter_default;
    o.with_body = o.config.with_body_default;
  }
  if (options.require_frontmatter) o.require_frontmatter = *options.require_frontmatter;
  o.respect_skip = options.respect_skip;
  o.extra_skip_dirs = options.skip_dirs;
  o.own_files = options.own_files;
  if (options.with_body) o.with_body = *options.with_body;
  return o;
}

std::string options_signature(const BuildOptions& options) {
  // Sorted in a copy so that the order given does not matter: "b", "a" and "a", "b" both end in
  // "skip_dirs=a,b".
  std::vector<std::string> dirs = options.extra_skip_dirs;
  std::sort(dirs.begin(), dirs.end());
  std::string joined;
  for (const std::string& d : dirs) {
    if (!joined.empty()) joined += ',';
    joined += d;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("require_frontmatter=") + flag(options.require_frontmatter) +
         ";respect_skip=" + flag(options.respect_skip) + ";with_body=" + flag(options.with_body) +
         ";skip_dirs=" + joined;
}

}  // namespace tovlex::okf

namespace tovlex::vault {

std::optional<okf::VaultDialect> parse_dialect(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Only ASCII letters are folded, independent of the locale: "Obsidian" and "OBSIDIAN" both
  // match. An unknown name gives none, just as an empty one does.
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "obsidian") return okf::VaultDialect::Obsidian;
  if (folded == "loose") return okf::VaultDialect::Loose;
  if (folded == "okf") return okf::VaultDialect::Okf;
  return std::nullopt;
}

}  // namespace tovlex::vault
