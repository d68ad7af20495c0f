/*
 * Turns the text of `.tovlex/vault.yaml` into a VaultDeclaration and lays it over the
 * configuration of a build. load_build_config drives this: under the obsidian dialect it loads and
 * parses the declaration, then config_layer copies the parts that VaultConfig has fields for.
 * Parsing checks the document as a whole first and then hands each section to its own reader,
 * which fills its own fields of the one declaration. Readers report a fault by throwing
 * ConfigError; parse_vault_declaration turns that into a plain message, and load_vault_declaration
 * puts the path in front of it.
 */
#include "okf/declaration.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/schema/ontology_document.h"
#include "okf/config_values.h"
#include "okf/frontmatter.h"
#include "okf/vault_files.h"

namespace tovlex::okf {

namespace {

using config::config_kind_word;
using config::entries_of;
using config::expect_mapping;
using config::expect_string;
using config::fail;
using config::find;
using config::optional_string;
using config::string_list;

// The names accepted at the top level, in the order the unknown-key message prints them. Fourteen
// have an entry in kReaders; `tovlex_vault`, `default_label` and `body` are read directly in
// parse_document. A name added here alone would be accepted and then have no effect, so a new
// section needs both.
constexpr std::array<std::string_view, 17> kTopLevelKeys = {
    "tovlex_vault", "default_label", "label_from", "body",         "skip_dirs",    "folder_notes",
    "hubs",         "tag_labels",    "heading_edges", "types",     "indexes",      "text_indexes",
    "ontology",     "embed",         "structure",     "edge_defaults", "export"};

constexpr std::int64_t kFormatVersion = 1;

// Writing `type` stores an explicit false, which is different from leaving the key out:
// config_layer then overrides a configuration that had the folder rung switched on.
void read_label_from(const Value& v, VaultDeclaration& d) {
  const std::string rung = expect_string(v, "label_from");
  if (rung == "type") {
    d.label_from_folder = false;
  } else if (rung == "folder") {
    d.label_from_folder = true;
  } else {
    fail(fmt::format("`label_from: {}` is not a rung; use `type` or `folder`", rung));
  }
}

void read_folder_notes(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "folder_notes");
  auto entries = entries_of(v);
  // Keys are checked before values, so a misspelt key is reported even when a value beside it is
  // wrong too.
  for (const PropEntry& e : entries) {
    if (e.name != "edge" && e.name != "direction") {
      fail(fmt::format("unknown key `folder_notes.{}`; accepts `edge` and `direction`", e.name));
    }
  }
  d.folder_notes_edge = optional_string(entries, "edge", "folder_notes.edge");
  // A null direction reaches expect_string and fails, whereas a null `edge` counts as not given.
  // Without the key the optional stays empty and the configuration keeps its own direction.
  if (const Value* dir = find(entries, "direction")) {
    const std::string text = expect_string(*dir, "folder_notes.direction");
    if (text == "child_to_parent") {
      d.folder_notes_parent_to_child = false;
    } else if (text == "parent_to_child") {
      d.folder_notes_parent_to_child = true;
    } else {
      fail(fmt::format("`folder_notes.direction: {}`; use `child_to_parent` or `parent_to_child`",
                       text));
    }
  }
}

void read_hubs(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "hubs");
  // Consulted only for the case flag of a hub that does not state one. Label and edge do not come
  // from here but from the fixed words `Tag` and `TAGGED`.
  const auto built_in = default_hubs(true);
  for (const PropEntry& hub : entries_of(v)) {
    const std::string label = fmt::format("hubs.{}", hub.name);
    expect_mapping(hub.value, label);
    auto entries = entries_of(hub.value);
    for (const PropEntry& e : entries) {
      if (e.name != "label" && e.name != "edge" && e.name != "case_insensitive") {
        fail(fmt::format("unknown key `hubs.{}.{}`; accepts `label`, `edge`, `case_insensitive`",
                         hub.name, e.name));
      }
    }
    HubRule rule;
    rule.label = optional_string(entries, "label", label + ".label").value_or("Tag");
    rule.edge = optional_string(entries, "edge", label + ".edge").value_or("TAGGED");
    const Value* ci = find(entries, "case_insensitive");
    // A written flag wins. Otherwise a hub under a built-in key takes that rule's flag and any
    // other hub gets false, so `topics: {}` becomes Tag, TAGGED and case-sensitive.
    if (ci != nullptr && !ci->is_null()) {
      if (!ci->is_boolean()) {
        fail(fmt::format("`hubs.{}.case_insensitive` must be a boolean, not {}", hub.name,
                         config_kind_word(*ci)));
      }
      rule.case_insensitive = ci->as_bool();
    } else {
      auto it = built_in.find(hub.name);
      rule.case_insensitive = it != built_in.end() && it->second.case_insensitive;
    }
    d.hubs[hub.name] = std::move(rule);
  }
}

void read_tag_labels(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "tag_labels");
  for (const PropEntry& entry : entries_of(v)) {
    const std::string& pattern = entry.name;
    const bool shaped = pattern.size() > 2 && pattern.ends_with("/*") &&
                        pattern.substr(0, pattern.size() - 2).find('*') == std::string::npos;
    if (!shaped) {
      fail(fmt::format("`tag_labels.{}` is not a tag prefix pattern; a pattern is `<prefix>/*`, "
                       "as `intent/*` is",
                       pattern));
    }
    const std::string label = fmt::format("tag_labels.{}", pattern);
    expect_mapping(entry.value, label);
    auto entries = entries_of(entry.value);
    for (const PropEntry& e : entries) {
      if (e.name != "label" && e.name != "edge") {
        fail(fmt::format("unknown key `tag_labels.{}.{}`; accepts `label`, `edge`", pattern,
                         e.name));
      }
    }
    TagLabelRule rule;
    // Only the star is cut, so the slash stays in the prefix. Without it, `intent` would also be a
    // prefix of `intentional`.
    rule.prefix = pattern.substr(0, pattern.size() - 1);
    rule.label = config::required_string(entries, "label", label);
    rule.edge = config::required_string(entries, "edge", label);
    // required_string has already refused a missing or empty edge, so this test is left with the
    // spelling.
    if (!config::is_edge_type_name(rule.edge)) {
      fail(fmt::format("`tag_labels.{}.edge` is not an edge type; edge types are UPPER_SNAKE, as "
                       "`HAS_INTENT` is",
                       pattern));
    }
    d.tag_labels[pattern] = std::move(rule);
  }
}

void read_heading_edges(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "heading_edges");
  for (const PropEntry& e : entries_of(v)) {
    d.heading_edges[e.name] = expect_string(e.value, fmt::format("heading_edges.{}", e.name));
  }
}

// compile_profile answers with a profile or a message. The message is thrown on unchanged, without
// a section name added here, so it has to make sense by itself.
void read_structure(const Value& v, VaultDeclaration& d) {
  auto compiled = structure::compile_profile(v);
  if (auto* message = std::get_if<std::string>(&compiled)) fail(std::move(*message));
  d.structure = std::move(std::get<StructureProfile>(compiled));
}

void read_edge_defaults(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "edge_defaults");
  for (const PropEntry& edge : entries_of(v)) {
    expect_mapping(edge.value, fmt::format("edge_defaults.{}", edge.name));
    std::vector<PropEntry> props;
    for (const PropEntry& p : entries_of(edge.value)) {
      // Null is refused along with lists and mappings, so a default property always carries a
      // value. Strings, numbers and booleans pass with the kind the YAML reader gave them.
      if (p.value.is_null() || p.value.is_list() || p.value.is_map()) {
        fail(fmt::format("`edge_defaults.{}.{}` must be a scalar, not {}", edge.name, p.name,
                         config_kind_word(p.value)));
      }
      props.push_back(p);  // already sorted by name, one entry per name
    }
    d.edge_defaults[edge.name] = std::move(props);
  }
}

void read_export(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "export");
  auto entries = entries_of(v);
  for (const PropEntry& e : entries) {
    if (e.name != "edge_tables") {
      fail(fmt::format("unknown key `export.{}`; accepts `edge_tables`", e.name));
    }
  }
  const Value* tables = find(entries, "edge_tables");
  // `export: {}` is accepted and declares nothing. An `edge_tables` key with a null value is
  // present, though, and fails the mapping check below.
  if (tables == nullptr) return;
  expect_mapping(*tables, "export.edge_tables");
  for (const PropEntry& t : entries_of(*tables)) {
    if (!config::is_edge_type_name(t.name)) {
      fail(fmt::format("`export.edge_tables.{}` is not an edge type; edge types are UPPER_SNAKE, "
                       "as `WORKED_ON_BY` is",
                       t.name));
    }
    std::string heading = expect_string(t.value, fmt::format("export.edge_tables.{}", t.name));
    // True for an empty string as well as for one made only of whitespace. The test does not trim:
    // a heading with spaces around its text is stored with them.
    if (heading.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      fail(fmt::format("`export.edge_tables.{}` names no heading; it is the heading the type's "
                       "edges are written under",
                       t.name));
    }
    d.export_edge_tables[t.name] = std::move(heading);
  }
}

void read_types(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "types");
  for (const PropEntry& type : entries_of(v)) {
    expect_mapping(type.value, fmt::format("types.{}", type.name));
    // Taking the reference before the loop creates the entry, so a type declared with an empty
    // mapping is still recorded, with no properties.
    auto& declared = d.types[type.name];
    for (const PropEntry& p : entries_of(type.value)) {
      std::string name = expect_string(p.value, fmt::format("types.{}.{}", type.name, p.name));
      if (std::find(std::begin(kDeclaredTypeNames), std::end(kDeclaredTypeNames), name) ==
          std::end(kDeclaredTypeNames)) {
        fail(fmt::format("`types.{}.{}: {}` is not a declared type; use one of {}", type.name,
                         p.name, name, fmt::join(kDeclaredTypeNames, ", ")));
      }
      declared[p.name] = std::move(name);
    }
  }
}

// Each list element takes one of three forms: `name` alone, `range: year`, or `composite: [first,
// last]`. A bare name leaves the declaration's kind at its default. Every declaration that gets
// through holds at least one property, which display relies on when it reads the first.
void read_indexes(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "indexes");
  for (const PropEntry& type : entries_of(v)) {
    const std::string label = fmt::format("indexes.{}", type.name);
    if (!type.value.is_list()) {
      fail(fmt::format("`{}` must be a list of index declarations, not {}", label,
                       config_kind_word(type.value)));
    }
    std::vector<IndexDeclaration> list;
    for (const Value& element : type.value.as_list()) {
      IndexDeclaration decl;
      if (element.is_string()) {
        decl.properties.emplace_back(element.as_str());
      } else if (element.is_map()) {
        auto entries = entries_of(element);
        // The single key selects the kind, so a map with both `range` and `composite`, or an empty
        // one, would leave the choice open. Passing this test also makes the access to the first
        // entry valid.
        if (entries.size() != 1) {
          fail(fmt::format("`{}` entry must be a single-key map: `{{range: <prop>}}` or "
                           "`{{composite: [<prop>, …]}}`",
                           label));
        }
        const PropEntry& only = entries[0];
        if (only.name == "range") {
          decl.kind = IndexDeclaration::Kind::Range;
          decl.properties.push_back(expect_string(only.value, label + ".range"));
        } else if (only.name == "composite") {
          decl.kind = IndexDeclaration::Kind::Composite;
          decl.properties = string_list(only.value, label + ".composite");
          // Counted after string_list has checked the elements, so `composite: [1]` is reported
          // for its integer and `composite: [name]` for being too short.
          if (decl.properties.size() < 2) {
            fail(fmt::format("`{}.composite` needs at least two properties; one property is the "
                             "plain equality index",
                             label));
          }
        } else {
          fail(fmt::format("unknown index kind `{}` in `{}`; use a bare property name, `range` "
                           "or `composite`",
                           only.name, label));
        }
      } else {
        fail(fmt::format("`{}` entry must be a property name or a single-key map, not {}", label,
                         config_kind_word(element)));
      }
      list.push_back(std::move(decl));
    }
    // An empty list is stored too, leaving the type present with no indexes.
    d.indexes[type.name] = std::move(list);
  }
}

void read_text_indexes(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "text_indexes");
  for (const PropEntry& type : entries_of(v)) {
    d.text_indexes[type.name] = string_list(type.value, fmt::format("text_indexes.{}", type.name));
  }
}

void read_ontology(const Value& v, VaultDeclaration& d) {
  auto parsed = parse_ontology_document(v);
  // The parser's message does not pass unchanged as the structure one does: the section name is
  // put in front, so the reader of the error knows where to look.
  if (auto* message = std::get_if<std::string>(&parsed)) {
    fail(fmt::format("`ontology`: {}", *message));
  }
  d.ontology = std::move(std::get<OntologyStore>(parsed));
}

void read_embed(const Value& v, VaultDeclaration& d) {
  expect_mapping(v, "embed");
  for (const PropEntry& type : entries_of(v)) {
    d.embed[type.name] = expect_string(type.value, fmt::format("embed.{}", type.name));
  }
}

// Runs its checks from the outside in: YAML syntax, repeated keys, the shape of the document,
// unknown top-level keys, the format version, then the sections. The first failure hides the later
// ones, so a document with both an unknown key and a wrong version is reported for the key.
VaultDeclaration parse_document(std::string_view text) {
  YamlNotices notices;
  auto parsed = parse_yaml(text, &notices);
  if (auto* message = std::get_if<std::string>(&parsed)) fail(std::move(*message));
  // The declaration is taken whole or refused: a key written twice would keep only one value.
  if (!notices.repeated_keys.empty()) {
    fail(fmt::format("names `{}:` more than once, of which only the last value would be kept; "
                     "write the key once",
                     notices.repeated_keys.front()));
  }
  const Value& doc = std::get<Value>(parsed);
  // Tested ahead of the mapping check so that a blank document is told what it needs instead of
  // being called the wrong kind.
  if (doc.is_null()) fail("empty document; `tovlex_vault: 1` is required");
  if (!doc.is_map()) {
    fail(fmt::format("must be a YAML mapping, not {}", config_kind_word(doc)));
  }
  auto entries = entries_of(doc);
  for (const PropEntry& e : entries) {
    if (std::find(kTopLevelKeys.begin(), kTopLevelKeys.end(), e.name) == kTopLevelKeys.end()) {
      fail(fmt::format("unknown key `{}`; this format accepts {}", e.name,
                       fmt::join(kTopLevelKeys, ", ")));
    }
  }
  const Value* version = find(entries, "tovlex_vault");
  if (version == nullptr) fail("`tovlex_vault: 1` is required");
  // The kind is tested before the number because as_int64 below needs an integer. A quoted `"1"`
  // stops here and is named as a string.
  if (!version->is_int64()) {
    fail(fmt::format("`tovlex_vault` must be the integer {}, not {}", kFormatVersion,
                     config_kind_word(*version)));
  }
  if (version->as_int64() != kFormatVersion) {
    fail(fmt::format("`tovlex_vault: {}` is not a format version this build reads; the "
                     "supported version is {}",
                     version->as_int64(), kFormatVersion));
  }

  // From here on the version is known to be right, so the readers can assume the one format.
  VaultDeclaration d;
  d.default_label = optional_string(entries, "default_label", "default_label");
  d.body = optional_string(entries, "body", "body");
  using Reader = void (*)(const Value&, VaultDeclaration&);
  // Table order, not the order in the document, decides which section's fault is reported first: a
  // bad `hubs` is named before a bad `types`. The readers share no state except the declaration
  // and none reads what another wrote, so the order has no effect on a document without faults.
  static constexpr std::pair<std::string_view, Reader> kReaders[] = {
      {"label_from", read_label_from},
      {"skip_dirs", [](const Value& v, VaultDeclaration& d) {
         d.skip_dirs = string_list(v, "skip_dirs");
       }},
      {"folder_notes", read_folder_notes},
      {"hubs", read_hubs},
      {"tag_labels", read_tag_labels},
      {"heading_edges", read_heading_edges},
      {"structure", read_structure},
      {"edge_defaults", read_edge_defaults},
      {"export", read_export},
      {"types", read_types},
      {"indexes", read_indexes},
      {"text_indexes", read_text_indexes},
      {"ontology", read_ontology},
      {"embed", read_embed},
  };
  for (const auto& [key, reader] : kReaders) {
    // Presence is what counts, not content. A bare `hubs:` has a null value, still reaches its
    // reader and fails as not being a mapping, while a bare `body:` above is treated as absent.
    if (const Value* v = find(entries, key)) reader(*v, d);
  }
  return d;
}

}  // namespace

// With the label `Person`, an equality index on `name` shows as `Person.name` in backticks, and a
// composite one on `first` and `last` as `Person.(first,last)`. The first two kinds need at least
// one property, since at(0) throws on an empty list.
std::string IndexDeclaration::display(std::string_view label) const {
  switch (kind) {
    case Kind::Equality: return fmt::format("`{}.{}`", label, properties.at(0));
    case Kind::Range: return fmt::format("`{}.{}` (range)", label, properties.at(0));
    case Kind::Composite: return fmt::format("`{}.({})`", label, fmt::join(properties, ","));
  }
  return {};
}

// The boundary where the readers' exceptions end. Only ConfigError is caught; anything else, such
// as a failed allocation, passes on to the caller. The exception is caught by non-const reference
// so that its message can be moved out.
std::variant<VaultDeclaration, std::string> parse_vault_declaration(std::string_view text) {
  try {
    return parse_document(text);
  } catch (config::ConfigError& e) {
    return std::move(e.message);
  }
}

// Three outcomes: an empty optional when there is no declaration, a filled one when it parsed, and
// a Failure when it exists but cannot be used. A caller must keep the first and last apart, as
// only the last should stop a build.
std::variant<std::optional<VaultDeclaration>, Failure> load_vault_declaration(
    const std::string& root) {
  const std::string path = root + "/.tovlex/vault.yaml";
  struct stat st {};
  // Any stat error counts as no declaration, and so does a directory of that name. stat follows
  // symbolic links, so a link to a regular file gets past this test and is judged by the
  // outside_vault check next.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::optional<VaultDeclaration>{};
  }
  // Comes before the read, so a path reported as outside the vault is refused without its text
  // being loaded.
  if (auto outside = outside_vault(root, path)) {
    return Failure{fmt::format("reading {}: {}", path, *outside)};
  }
  auto text = read_utf8_file(path);
  if (auto* failure = std::get_if<Failure>(&text)) {
    return Failure{fmt::format("reading {}: {}", path, failure->message)};
  }
  auto parsed = parse_vault_declaration(std::get<std::string>(text));
  if (auto* message = std::get_if<std::string>(&parsed)) {
    return Failure{fmt::format("{}: {}", path, *message)};
  }
  return std::optional<VaultDeclaration>{std::move(std::get<VaultDeclaration>(parsed))};
}

// Works on a copy of the caller's options, which stay unchanged. Warnings are appended to whatever
// the vector already holds. Under a dialect other than obsidian the declaration stays empty and
// the configuration is left as it came, even if a declaration exists on disk.
std::variant<BuildSetup, Failure> load_build_config(const std::string& root,
                                                    const BuildOptions& options,
                                                    std::vector<std::string>& warnings) {
  BuildSetup setup;
  setup.options = options;
  if (options.dialect == VaultDialect::Obsidian) {
    auto loaded = load_vault_declaration(root);
    if (auto* failure = std::get_if<Failure>(&loaded)) return *failure;
    setup.declaration = std::move(std::get<std::optional<VaultDeclaration>>(loaded));
  } else {
    struct stat st {};
    const std::string path = root + "/.tovlex/vault.yaml";
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      warnings.push_back(fmt::format(
          "`.tovlex/vault.yaml` is a vault declaration and is ignored under the `{}` dialect; "
          "build with dialect=\"obsidian\" to apply it",
          dialect_name(options.dialect)));
    }
    // An export writes its notes for the obsidian dialect, which another dialect reads
    // otherwise (ids, types and typed values of the front matter, links of the bodies).
    const std::string manifest = root + "/.tovlex/export-manifest.json";
    // Checked independently of the declaration above, so one vault can earn both warnings. The
    // stat buffer is reused, and its mode is read only when this call succeeded.
    if (::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      warnings.push_back(fmt::format(
          "`.tovlex/export-manifest.json` marks a vault an export wrote for the obsidian "
          "dialect; under the `{}` dialect its notes' ids, types, lists, dates and body links "
          "read back otherwise: build with dialect=\"obsidian\" to read back the graph it "
          "came from",
          dialect_name(options.dialect)));
    }
  }
  if (setup.declaration) config_layer(*setup.declaration, setup.options.config);
  return setup;
}

// Only what the declaration states is written, so an unset field keeps the configuration's value.
// Types, indexes, text indexes, ontology, embed and export tables are not copied here; they stay
// reachable through BuildSetup's declaration.
void config_layer(const VaultDeclaration& d, VaultConfig& config) {
  if (d.default_label) config.default_label = d.default_label;
  if (d.label_from_folder) config.label_from_folder = *d.label_from_folder;
  if (d.body) config.body_property = *d.body;
  // Replaces the whole list, unlike the maps below: an empty `skip_dirs` therefore clears the
  // configured directories.
  if (d.skip_dirs) config.skip_dirs = *d.skip_dirs;
  if (d.folder_notes_edge) config.folder_note_edge = *d.folder_notes_edge;
  if (d.folder_notes_parent_to_child) {
    config.folder_notes_parent_to_child = *d.folder_notes_parent_to_child;
  }
  // The profile is copied because the declaration is const and keeps its own. Copies of the
  // configuration then share this one read-only object.
  if (d.structure) config.structure = std::make_shared<const StructureProfile>(*d.structure);
  // Maps merge by key: a configured `tags` hub survives a declaration that names only `topics`.
  // For a key in both, the declared rule replaces the old one completely.
  for (const auto& [key, rule] : d.hubs) config.hubs[key] = rule;
  for (const auto& [key, rule] : d.tag_labels) config.tag_labels[key] = rule;
  for (const auto& [key, edge] : d.heading_edges) config.heading_edges[key] = edge;
  // The property list is replaced as a unit. If the configuration gives an edge type `a: 1` and
  // the declaration gives it `b: 2`, only `b` remains.
  for (const auto& [key, props] : d.edge_defaults) config.edge_defaults[key] = props;
}

}  // namespace tovlex::okf
