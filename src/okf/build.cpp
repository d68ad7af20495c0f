#include "okf/build.h"

#include <algorithm>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"
#include "engine/util/library_constants.h"
#include "okf/attachments.h"
#include "okf/build/edges.h"
#include "okf/build/extras.h"
#include "okf/build/links.h"
#include "okf/build/node_rows.h"
#include "okf/build/folders.h"
#include "okf/build/pending_edges.h"
#include "okf/build/structure.h"
#include "okf/build/tag_labels.h"
#include "okf/build/typing.h"
#include "okf/declaration.h"
#include "okf/vault_pass.h"

namespace tovlex::okf {

namespace {

// Thrown inside the driver to end the build with a message; caught once at its edge.
struct BuildStop {
  std::string message;
};

// The String values of a property: its text, or each String item of a List.
std::vector<std::string> property_strings(const VaultNote& note, std::string_view name) {
  std::vector<std::string> out;
  auto it = std::lower_bound(note.properties.begin(), note.properties.end(), name,
                             [](const PropEntry& e, std::string_view n) { return e.name < n; });
  if (it == note.properties.end() || it->name != name) return out;
  if (it->value.is_string()) {
    out.emplace_back(it->value.as_str());
  } else if (it->value.is_list()) {
    for (const Value& item : it->value.as_list())
      if (item.is_string()) out.emplace_back(item.as_str());
  }
  return out;
}

// A tag that a tag-label rule claims becomes a node of the rule's label instead of a hub.
bool claimed_by_tag_label(const std::string& tag, const VaultConfig& config) {
  return match_tag_label(config.tag_labels, tag).has_value();
}

void upsert(DirGraph& graph, std::vector<std::string> columns,
            std::vector<std::vector<Value>> rows, const std::string& label,
            std::string_view id_column, std::optional<std::string_view> title_column) {
  if (auto failure = upsert_vault_rows(graph, std::move(columns), std::move(rows), label,
                                       id_column, title_column, "update")) {
    throw BuildStop{failure->message};
  }
}

// A List or Map as stored when collections are not kept as values: compact JSON text.
Value stored_value(const Value& v, bool native_collections) {
  if (native_collections || !(v.is_list() || v.is_map())) return v;
  try {
    return Value::string(value_to_json(v).dump());
  } catch (const std::exception&) {
    return Value::string("");
  }
}

constexpr std::string_view kFixedColumns[] = {"concept_id", "title", "file_path"};

// Gives each note node the labels its front matter names beside its type.
void note_labels(DirGraph& graph, const std::vector<VaultNote>& notes) {
  for (const VaultNote& note : notes) {
    if (note.extra_labels.empty()) continue;
    const std::optional<std::uint32_t> node = graph.lookup_by_id(note.label, Value::string(note.id));
    if (!node) continue;
    for (const std::string& label : note.extra_labels)
      graph.add_node_label(*node, graph.interner.intern(label));
  }
}

// `types` is the declaration's property types by node type (none without a declaration).
void note_nodes(DirGraph& graph, const std::vector<VaultNote>& notes, const BuildOptions& options,
                const std::map<std::string, std::map<std::string, std::string>>* types,
                VaultReport& report) {
  const VaultConfig& config = options.config;
  std::map<std::string, std::vector<const VaultNote*>> groups;
  for (const VaultNote& note : notes) groups[note.label].push_back(&note);

  for (const auto& [label, members] : groups) {
    report.add_node_count(label, members.size());
    std::vector<std::string> columns(std::begin(kFixedColumns), std::end(kFixedColumns));
    if (options.with_body) columns.push_back(config.body_property);
    // "id" is every node's own id field: a property of that name could not be stored beside it.
    std::set<std::string> fixed(columns.begin(), columns.end());
    fixed.insert("id");
    std::set<std::string> names;
    for (const VaultNote* note : members)
      for (const PropEntry& p : note->properties) names.insert(p.name);
    for (const std::string& name : names) {
      if (!fixed.contains(name)) continue;
      // The build fills these fields itself; a front-matter key of the same name cannot share
      // them, so it is left out and said so rather than dropped in silence.
      for (const VaultNote* note : members) {
        for (const PropEntry& p : note->properties) {
          // An `id:` that repeats the note's own id loses nothing.
          const bool same_id = name == "id" && p.value.is_string() && p.value.as_str() == note->id;
          if (p.name == name && !same_id) {
            report.warnings.push_back(fmt::format(
                "{}: front-matter key `{}` names a field every note node already has; it was left "
                "out",
                note->rel_path, name));
          }
        }
      }
    }
    std::vector<std::string> property_columns;
    for (const std::string& name : names)
      if (!fixed.contains(name)) property_columns.push_back(name);
    columns.insert(columns.end(), property_columns.begin(), property_columns.end());

    const std::map<std::string, std::string>* declared = nullptr;
    if (types != nullptr) {
      if (auto t = types->find(label); t != types->end() && !t->second.empty()) {
        declared = &t->second;
      }
    }

    std::vector<std::vector<Value>> rows;
    rows.reserve(members.size());
    for (const VaultNote* note : members) {
      absl::flat_hash_map<std::string_view, const Value*> by_name;
      by_name.reserve(note->properties.size());
      for (const PropEntry& p : note->properties) by_name.emplace(p.name, &p.value);
      std::vector<Value> row;
      row.reserve(columns.size());
      row.push_back(Value::string(note->id));
      row.push_back(Value::string(note->title));
      row.push_back(Value::string(note->rel_path));
      if (options.with_body) row.push_back(note->body ? Value::string(*note->body) : Value::null());
      for (const std::string& name : property_columns) {
        auto it = by_name.find(name);
        row.push_back(it == by_name.end() ? Value::null()
                                          : stored_value(*it->second, config.native_collections));
      }
      // Only the front-matter columns take declared types; the id, title, path and body
      // columns are the build's own.
      if (declared != nullptr) {
        std::vector<Value> cells(std::make_move_iterator(row.end() - property_columns.size()),
                                 std::make_move_iterator(row.end()));
        type_note_values(cells, property_columns, *declared, label, note->rel_path, report);
        std::move(cells.begin(), cells.end(), row.end() - property_columns.size());
      }
      rows.push_back(std::move(row));
    }
    // A loaded column holds one kind, and a column mixing kinds is loaded as text. A column
    // mixes kinds when the notes give values of several kinds under one key (`score: 7` beside
    // `score: high`), or when some notes' values could not take a declared type (they stay as
    // written), so the rows go in groups of one kind per such column: each value keeps the
    // kind it was written in, and a typed value is never turned back into text by a neighbour.
    const std::size_t first_property = columns.size() - property_columns.size();
    std::vector<bool> splits(property_columns.size(), false);
    bool any_split = false;
    for (std::size_t i = 0; i < property_columns.size(); ++i) {
      if (declared != nullptr && declared->contains(property_columns[i])) {
        splits[i] = true;
      } else {
        std::set<ValueTag> seen;
        for (const std::vector<Value>& row : rows) {
          const Value& cell = row[first_property + i];
          if (!cell.is_null()) seen.insert(cell.tag());
        }
        // A column of numbers holds one kind of number: the integers become floats, whichever
        // note comes first.
        if (seen.contains(ValueTag::Int64) && seen.contains(ValueTag::Float64)) {
          for (std::vector<Value>& row : rows) {
            Value& cell = row[first_property + i];
            if (cell.is_int64()) cell = Value::float64(static_cast<double>(cell.as_int64()));
          }
          seen.erase(ValueTag::Int64);
          report.warnings.push_back(fmt::format(
              "{}: front-matter key `{}` holds integers and floats; the integers are stored as "
              "floats",
              label, property_columns[i]));
        }
        splits[i] = seen.size() > 1;
      }
      any_split = any_split || splits[i];
    }
    if (!any_split) {
      upsert(graph, std::move(columns), std::move(rows), label, "concept_id", "title");
      continue;
    }
    std::map<std::string, std::vector<std::vector<Value>>> groups_by_kinds;
    std::vector<std::string> group_order;
    for (std::vector<Value>& row : rows) {
      std::string kinds;
      for (std::size_t i = 0; i < property_columns.size(); ++i) {
        const Value& cell = row[first_property + i];
        kinds += splits[i] && !cell.is_null() ? static_cast<char>('A' + static_cast<int>(cell.tag()))
                                              : '.';
      }
      auto [it, fresh] = groups_by_kinds.try_emplace(kinds);
      if (fresh) group_order.push_back(kinds);
      it->second.push_back(std::move(row));
    }
    for (const std::string& kinds : group_order) {
      upsert(graph, columns, std::move(groups_by_kinds[kinds]), label, "concept_id", "title");
    }
  }
  note_labels(graph, notes);
}

void source_nodes(DirGraph& graph, const std::vector<VaultNote>& notes, VaultReport& report) {
  std::set<std::string> targets;
  for (const VaultNote& note : notes)
    for (const NoteLink& link : note.links)
      if (link.external) targets.insert(link.target);
  if (targets.empty()) return;
  report.add_node_count("Source", targets.size());
  std::vector<std::vector<Value>> rows;
  rows.reserve(targets.size());
  for (const std::string& t : targets) rows.push_back({Value::string(t)});
  upsert(graph, {"id"}, std::move(rows), "Source", "id", std::nullopt);
}

void hub_nodes(DirGraph& graph, const std::vector<VaultNote>& notes, const VaultConfig& config,
               VaultReport& report, PendingEdges& pending) {
  for (const auto& [key, rule] : config.hubs) {
    std::map<std::string, std::map<std::string, std::uint64_t>> tally;
    std::vector<std::pair<const VaultNote*, std::string>> edges;
    for (const VaultNote& note : notes) {
      std::vector<std::string> values = property_strings(note, key);
      if (key == "tags") {
        for (const std::string& tag : note.body_tags) {
          if (std::find(values.begin(), values.end(), tag) == values.end()) values.push_back(tag);
        }
        if (!config.tag_labels.empty()) {
          std::erase_if(values,
                        [&](const std::string& v) { return claimed_by_tag_label(v, config); });
        }
      }
      for (const std::string& value : values) {
        std::string name = rule.case_insensitive ? to_lower_full(value) : value;
        ++tally[name][value];
        edges.emplace_back(&note, std::move(name));
      }
    }
    if (tally.empty()) continue;
    report.add_node_count(rule.label, tally.size());
    std::vector<std::vector<Value>> rows;
    rows.reserve(tally.size());
    for (const auto& [name, forms] : tally) {
      rows.push_back({Value::string(name), Value::string(most_frequent_variant(name, &forms))});
    }
    upsert(graph, {"id", "title"}, std::move(rows), rule.label, "id", "title");
    for (auto& [note, name] : edges) {
      pending.add(rule.edge, note->label, rule.label,
                  PendingEdgeRow{note->id, std::move(name), {}});
    }
  }
}

template <class T>
T take(std::variant<T, Failure> outcome) {
  if (auto* failure = std::get_if<Failure>(&outcome)) throw BuildStop{failure->message};
  return std::move(std::get<T>(outcome));
}

// The declared (type, property) pairs no note carried. Every note carries the build's own
// columns; a type declared on the id column is said to change nothing, the other fixed columns
// simply count as carried.
void uncarried_types(const std::vector<VaultNote>& notes, const BuildOptions& options,
                     const VaultDeclaration* declaration, VaultReport& report) {
  if (declaration == nullptr) return;
  std::set<std::pair<std::string, std::string>> uncarried;
  for (const auto& [type, properties] : declaration->types)
    for (const auto& [property, kind] : properties) uncarried.emplace(type, property);
  std::set<std::string> labels;
  for (const VaultNote& note : notes) labels.insert(note.label);
  for (const std::string& label : labels) {
    if (uncarried.erase({label, "concept_id"}) != 0) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares `types.{}.concept_id`; the id column is not retyped", label));
    }
    for (std::string_view column : kFixedColumns) uncarried.erase({label, std::string(column)});
    if (options.with_body) uncarried.erase({label, options.config.body_property});
  }
  for (const VaultNote& note : notes) {
    for (const PropEntry& p : note.properties) uncarried.erase({note.label, p.name});
    // Items derived from the body carry declared properties too (table rows, steps, ...).
    for (const DerivedItem& item : note.structure.items)
      for (const PropEntry& p : item.properties) uncarried.erase({item.label, p.name});
  }
  warn_uncarried_types(uncarried, report);
}

// The phases between the hubs and the links, in their order, each returning the edges it wants.
PendingEdges shape_phases(DirGraph& graph, const std::vector<VaultNote>& notes,
                          const VaultWalk& walk, const BuildOptions& options,
                          const VaultDeclaration* declaration, VaultReport& report) {
  const VaultConfig& config = options.config;
  PendingEdges pending = take(tag_labels(graph, notes, config, report));
  pending.merge(take(folders(graph, notes, walk.folder_index, config, report)));
  pending.merge(
      take(attachments(graph, notes, walk.attachments, config.keep_attachments, report)));
  return pending;
}

}  // namespace

void stamp_provenance(DirGraph& graph, const std::string& root, const VaultWalk& walk,
                      const BuildOptions& options, const std::vector<ConfigFolderRecord>* config) {
  std::string canonical = root;
  if (root.find('\0') == std::string::npos) {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(root.c_str(), nullptr), std::free);
    if (resolved) canonical = resolved.get();
  }
  graph.source_root = lossy_utf8(canonical);
  graph.source_fingerprint = config ? fingerprint_hash(walk, options.dialect, *config)
                                    : fingerprint_hash(root, walk, options.dialect);
  graph.source_dialect = std::string(dialect_name(options.dialect));
  graph.source_build_version = std::string(kLibraryVersion);
  graph.source_options = options_signature(options);
}

std::variant<BuildResult, Failure> build(const std::string& root, const BuildOptions& given) {
  try {
    // The `.tovlex` files are listed before the declaration is read: an edit made while the
    // build runs then leaves a stamp that no longer matches, and the next open reads the vault
    // again, instead of one that matches a declaration the graph never saw.
    std::vector<ConfigFolderRecord> config_records;
    if (given.dialect == VaultDialect::Obsidian)
      config_records = config_folder_records(root, own_files_inside(root, given.own_files));
    std::vector<std::string> config_warnings;
    auto loaded = load_build_config(root, given, config_warnings);
    if (auto* failure = std::get_if<Failure>(&loaded)) return *failure;
    const BuildSetup& setup = std::get<BuildSetup>(loaded);
    const BuildOptions& options = setup.options;
    const VaultDeclaration* declaration = setup.declaration ? &*setup.declaration : nullptr;

    auto walked = walk_vault(root, options);
    if (auto* failure = std::get_if<Failure>(&walked)) return *failure;
    const VaultWalk& walk = std::get<VaultWalk>(walked);

    VaultPassResult pass = vault_pass(walk.notes, options);
    BuildResult result;
    VaultReport& report = result.report;
    report.errors = std::move(pass.errors);
    report.warnings = std::move(pass.warnings);
    report.check_errors = std::move(pass.check_errors);
    report.values_not_kept = std::move(pass.values_not_kept);
    for (std::string& w : config_warnings) report.warnings.push_back(std::move(w));
    for (const std::string& w : walk.warnings) report.warnings.push_back(w);
    report.files_scanned = walk.notes.size();
    report.concepts = pass.notes.size();

    result.graph = make_arc<DirGraph>();
    DirGraph& graph = DirGraph::make_writable(result.graph);
    const std::vector<VaultNote>& notes = pass.notes;
    if (!notes.empty()) {
      note_nodes(graph, notes, options, declaration ? &declaration->types : nullptr, report);
      source_nodes(graph, notes, report);
      PendingEdges pending;
      hub_nodes(graph, notes, options.config, report, pending);
      pending.merge(shape_phases(graph, notes, walk, options, declaration, report));
      auto structured = structure_pass(graph, notes, options.config,
                                       declaration ? &declaration->types : nullptr, report);
      if (auto* failure = std::get_if<Failure>(&structured)) throw BuildStop{failure->message};
      StructureOutput& structure = std::get<StructureOutput>(structured);
      pending.merge(std::move(structure.edges));
      // After the structure pass: its items carry declared properties as the notes do.
      uncarried_types(notes, options, declaration, report);
      if (auto failure = link_pass(graph, notes, options.config, std::move(pending), report,
                                   &structure)) {
        throw BuildStop{failure->message};
      }
    } else {
      uncarried_types(notes, options, declaration, report);
    }
    install_vault_extras(root, options.dialect, declaration, graph, report,
                         default_recipe_import().get());
    stamp_provenance(graph, root, walk, options, &config_records);
    return result;
  } catch (const BuildStop& stop) {
    return Failure{stop.message};
  } catch (const EngineError& e) {
    return Failure{e.what()};
  }
}

std::variant<VaultReport, Failure> validate(const std::string& root, const BuildOptions& options) {
  if (auto failure = check_vault_root(root)) return *failure;
  auto built = build(root, options);
  if (auto* failure = std::get_if<Failure>(&built)) {
    VaultReport report;
    report.errors.push_back(std::move(failure->message));
    return report;
  }
  VaultReport report = std::move(std::get<BuildResult>(built).report);
  // What a build only warns about, a check refuses.
  for (std::string& e : report.check_errors) {
    if (auto it = std::find(report.warnings.begin(), report.warnings.end(), e);
        it != report.warnings.end())
      report.warnings.erase(it);
    report.errors.push_back(std::move(e));
  }
  report.check_errors.clear();
  return report;
}

}  // namespace tovlex::okf
