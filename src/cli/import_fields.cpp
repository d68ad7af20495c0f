/*
 * Turns the columns chosen for a node's id and title into a Cypher CREATE statement and into
 * per-type alias entries on the graph. The refusal check only reads the graph and the header, and
 * returns text instead of throwing. The statement stores the chosen columns under the fixed keys
 * `id` and `title`, so the original column names survive only in the alias maps. Those maps are
 * also what the refusal check consults on a later import into the same type.
 */
#include "cli/import_fields.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cli {

namespace {

// A name as Cypher reads it back whatever it spells: in backticks, a backtick in it doubled.
std::string quoted(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    out += c;
    // Doubling keeps a backtick from ending the name early: a`b becomes `a``b`.
    if (c == '`') out += '`';
  }
  return out + "`";
}

// The view returned borrows from the map entry or from `fallback`, so it must not outlive either
// or a change to that entry.
std::string_view field_of(const FieldAliasMap& aliases, std::string_view type,
                          std::string_view fallback) {
  const auto it = aliases.find(std::string(type));
  return it == aliases.end() ? fallback : std::string_view(it->second);
}

std::string clash(std::string_view key, std::string_view chosen, std::string_view flag,
                  std::string_view why) {
  return fmt::format(
      "the CSV has a column '{0}' beside the column '{1}' that {2} names: {3}, so the '{0}' "
      "column would be lost. Pass {2} {0}, or rename the '{0}' column in the CSV to keep it as a "
      "property — nothing was imported",
      key, chosen, flag, why);
}

std::string kept_field(std::string_view type, std::uint64_t count, std::string_view how,
                       std::string_view stored, std::string_view flag, std::string_view wanted) {
  return fmt::format(
      "node type '{0}' already has {1} {2} {3} by '{4}'; {5} {6} would leave them under another "
      "name. Pass {5} {4}, or import into another type — nothing was imported",
      type, count, count == 1 ? "node" : "nodes", how, stored, flag, wanted);
}

}  // namespace

std::optional<std::string> import_fields_refusal(const DirGraph& graph, std::string_view node_type,
                                                 const std::vector<std::string>& header,
                                                 const ImportFields& fields) {
  const auto in_header = [&](std::string_view name) {
    return std::find(header.begin(), header.end(), name) != header.end();
  };
  const std::optional<std::string>& id = fields.id_column;
  const std::optional<std::string>& title = fields.title_column;
  // Choosing 'id' itself is no clash, since then a single column feeds the key.
  if (id && *id != "id" && in_header("id")) {
    return clash("id", *id, "--id",
                 fmt::format("'id' reads a node's id ('{}') in every query", *id));
  }
  if (title && *title != "title" && in_header("title")) {
    return clash("title", *title, "--title", "a node has one title");
  }
  // A type without nodes can take new key names freely, because no stored node depends on the old
  // ones.
  if (const std::uint64_t held = graph.type_node_count(node_type); held > 0) {
    if (id && *id != "id") {
      const std::string_view stored = field_of(*graph.id_field_aliases, node_type, "id");
      if (*id != stored) return kept_field(node_type, held, "keyed", stored, "--id", *id);
    }
    if (title) {
      const std::string_view stored = field_of(*graph.title_field_aliases, node_type, "title");
      // Unlike a missing flag, an explicit 'title' is compared too: a type titled by 'name'
      // refuses it.
      if (*title != stored) return kept_field(node_type, held, "titled", stored, "--title", *title);
    }
  }
  return std::nullopt;
}

std::string import_statement(std::string_view node_type, const std::vector<std::string>& header,
                             const ImportFields& fields) {
  std::string properties;
  const auto add = [&](std::string_view key, std::string_view column) {
    if (!properties.empty()) properties += ", ";
    properties += quoted(key) + ": r." + quoted(column);
  };
  for (const std::string& name : header) {
    // An absent option equals no name, so without flags each column keeps its own. With id `code`
    // and title `name`, the map becomes {`id`: r.`code`, `title`: r.`name`}; one column chosen for
    // both is written under both keys.
    const bool is_id = fields.id_column == name;
    const bool is_title = fields.title_column == name;
    if (is_id) add("id", name);
    if (is_title) add("title", name);
    if (!is_id && !is_title) add(name, name);
  }
  return "UNWIND $rows AS r CREATE (:" + quoted(node_type) + " {" + properties + "})";
}

void declare_import_fields(DirGraph& graph, std::string_view node_type,
                           const ImportFields& fields) {
  const std::string type(node_type);
  if (fields.id_column && *fields.id_column != "id") {
    graph.id_field_aliases_mut().insert_or_assign(type, *fields.id_column);
  }
  if (fields.title_column && *fields.title_column != "title") {
    graph.title_field_aliases_mut().insert_or_assign(type, *fields.title_column);
  } else if (fields.title_column && graph.title_field_aliases->contains(type)) {
    // Titled by 'title' now: the field an earlier load named no longer names the title.
    graph.title_field_aliases_mut().erase(type);
  }
}

}  // namespace tovlex::cli
