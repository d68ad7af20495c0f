// The vault declaration: `.tovlex/vault.yaml`, read, checked and laid over a dialect's
// configuration.
//
// A vault may say in one YAML file how it wants to be read (labels, skipped folders, folder
// notes, hubs, tag prefixes, heading edges, structure rules, edge defaults, export tables) and
// what its graph should carry beyond notes (declared property types, indexes, text indexes, an
// ontology, embedding targets). The file is applied only under the obsidian dialect; okf and
// loose builds only say that it is there. It is checked as a whole before anything is read: the
// first fault fails the build, check or fingerprint that loads it, and nothing of a faulty file
// is ever applied.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/records/ontology_records.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/structure/profile.h"

namespace tovlex::okf {

// One declared index of a node type.
struct IndexDeclaration {
  enum class Kind : std::uint8_t { Equality, Range, Composite };
  Kind kind = Kind::Equality;
  std::vector<std::string> properties;  // one, except for a composite

  // "`{label}.{p}`", "`{label}.{p}` (range)" or "`{label}.({p},{q})`".
  std::string display(std::string_view label) const;
};

// The seven type names a `types:` entry may declare.
inline constexpr std::string_view kDeclaredTypeNames[] = {"string", "int",      "float", "bool",
                                                          "date",   "datetime", "list"};

struct VaultDeclaration {
  std::optional<std::string> default_label;
  std::optional<std::string> body;
  std::optional<bool> label_from_folder;  // label_from: folder (true) or type (false)
  std::optional<std::vector<std::string>> skip_dirs;
  std::optional<std::string> folder_notes_edge;
  std::optional<bool> folder_notes_parent_to_child;
  std::map<std::string, HubRule> hubs;
  std::map<std::string, TagLabelRule> tag_labels;
  std::map<std::string, std::string> heading_edges;
  std::optional<StructureProfile> structure;
  std::map<std::string, std::vector<PropEntry>> edge_defaults;
  std::map<std::string, std::string> export_edge_tables;
  // node type -> property -> declared type name
  std::map<std::string, std::map<std::string, std::string>> types;
  std::map<std::string, std::vector<IndexDeclaration>> indexes;
  std::map<std::string, std::vector<std::string>> text_indexes;
  std::optional<OntologyStore> ontology;
  std::map<std::string, std::string> embed;  // node type -> text property
};

// What loading the configuration of one build gives: the options to build with (the
// declaration already laid over their configuration) and the declaration itself, whose extras
// the configuration does not carry.
struct BuildSetup {
  BuildOptions options;
  std::optional<VaultDeclaration> declaration;
};

// The declaration of a document text, or the first fault's text.
std::variant<VaultDeclaration, std::string> parse_vault_declaration(std::string_view text);

// `.tovlex/vault.yaml` under the root: none when it is missing or not a regular file; else the
// declaration, or "reading {path}: {reason}" / "{path}: {message}".
std::variant<std::optional<VaultDeclaration>, Failure> load_vault_declaration(
    const std::string& root);

// The first step of a build, check or fingerprint. Under obsidian the declaration is read and
// laid over the options' configuration (its fault fails the whole operation); under okf and
// loose a regular `.tovlex/vault.yaml` only adds a warning.
std::variant<BuildSetup, Failure> load_build_config(const std::string& root,
                                                    const BuildOptions& options,
                                                    std::vector<std::string>& warnings);

// Lays the declaration over the configuration: present scalar fields replace, the map sections
// merge entry by entry (a declared entry replacing the one of the same key).
void config_layer(const VaultDeclaration& declaration, VaultConfig& config);

}  // namespace tovlex::okf
