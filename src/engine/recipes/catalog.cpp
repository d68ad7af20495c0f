/*
 * Turns catalogue documents and the graph's stored recipes into one validated in-memory catalogue,
 * and writes it back out as JSON. Parsing a document is strict and ends at the first fault, while
 * loading from a graph skips a bad query and carries on. Both routes end in catalog_query_build
 * and then make sure that no tool name is claimed twice. Importing parses the whole document
 * before it stores the first query.
 */
#include "engine/recipes/catalog.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/io/file/guarded_write.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/recipes/store_nodes.h"

namespace tovlex::recipes {

namespace {

using json = nlohmann::json;

// Collects every key outside `allowed` before reporting, so one message names them all. A value
// that is not an object is refused first, which lets callers use find on it afterwards.
std::optional<std::string> catalog_mapping_keys(const json& value,
                                                std::initializer_list<std::string_view> allowed,
                                                std::string_view kind) {
  if (!value.is_object()) return fmt::format("{} must be a mapping", kind);
  std::vector<std::string> extra;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      extra.push_back(it.key());
    }
  }
  if (extra.empty()) return std::nullopt;
  return fmt::format("unsupported {} keys: {}", kind, quoted_name_list(extra));
}

// The untrimmed text of a string member that is not blank.
std::variant<std::string, std::string> required_nonempty_text(const json& mapping,
                                                              std::string_view key) {
  auto it = mapping.find(key);
  // The order of the tests matters: get_ref throws on a value that is not a string, so the type is
  // settled before the blank test.
  if (it == mapping.end() || !it->is_string() || blank_text(it->get_ref<const std::string&>())) {
    // Both alternatives are std::string, so the index alone tells text (0) from message (1).
    // Callers must test index(), as a lookup by type would not compile.
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  fmt::format("{} must be a non-empty string", key));
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                it->get<std::string>());
}

// One query of a group; the message without prefixes otherwise.
std::variant<CatalogQuery, std::string> parse_query(const std::string& name, const json& query) {
  if (auto problem = catalog_mapping_keys(query, {"description", "parameters", "cypher", "tool"},
                                          "query")) {
    return std::move(*problem);
  }
  auto description = required_nonempty_text(query, "description");
  if (description.index() == 1) return std::get<1>(description);
  auto cypher = required_nonempty_text(query, "cypher");
  if (cypher.index() == 1) return std::get<1>(cypher);
  auto parameters = query.find("parameters");
  if (parameters == query.end()) return std::string("parameters is required");
  std::optional<std::string> tool;
  // A null tool counts as no tool, the same as leaving the key out.
  if (auto t = query.find("tool"); t != query.end() && !t->is_null()) {
    if (!t->is_string()) return std::string("tool must be a string");
    tool = t->get<std::string>();
  }
  return catalog_query_build(name, std::get<0>(description), std::get<0>(cypher), *parameters,
                             std::move(tool));
}

// The form recipe.query identifies a query in tool claims, in messages and in the list of dropped
// tools.
std::string query_label(const std::string& recipe, const std::string& name) {
  return recipe + "." + name;
}

}  // namespace

std::variant<RecipeCatalog, std::string> recipe_catalog_parse(const json& document) {
  RecipeCatalog catalog;
  // Null is accepted beside an empty object, so a key written without a value gives an empty
  // catalogue instead of an error.
  if (document.is_null() || (document.is_object() && document.empty())) return catalog;
  if (!document.is_object()) return std::string("must be a mapping of recipe names");
  for (auto g = document.begin(); g != document.end(); ++g) {
    const std::string& recipe = g.key();
    // This message goes out without the recipe prefix, which is built only once the name has
    // passed.
    if (auto problem = identifier_check("recipe", recipe)) return std::move(*problem);
    const std::string recipe_prefix = fmt::format("recipe {}: ", debug_quote(recipe));
    const json& group = g.value();
    if (auto problem = catalog_mapping_keys(group, {"description", "queries"}, "recipe")) {
      return recipe_prefix + *problem;
    }
    auto description = required_nonempty_text(group, "description");
    if (description.index() == 1) return recipe_prefix + std::get<1>(description);
    auto queries = group.find("queries");
    // A group without queries is refused, so each group in a parsed catalogue holds at least one.
    if (queries == group.end() || !queries->is_object() || queries->empty()) {
      return recipe_prefix + "queries must be a non-empty mapping";
    }
    RecipeGroup parsed{std::get<0>(description), {}};
    for (auto q = queries->begin(); q != queries->end(); ++q) {
      if (auto problem = identifier_check("query", q.key())) return recipe_prefix + *problem;
      auto query = parse_query(q.key(), q.value());
      if (auto* message = std::get_if<std::string>(&query)) {
        return fmt::format("{}query {}: {}", recipe_prefix, debug_quote(q.key()), *message);
      }
      parsed.queries.emplace(q.key(), std::move(std::get<CatalogQuery>(query)));
    }
    catalog.emplace(recipe, std::move(parsed));
  }
  // Claims can clash across groups, so this check has to wait until the last group is in place.
  auto tools = catalog_tool_names_check(catalog);
  if (auto* message = std::get_if<std::string>(&tools)) return std::move(*message);
  return catalog;
}

std::variant<std::map<std::string, std::string>, std::string> catalog_tool_names_check(
    const RecipeCatalog& catalog) {
  std::map<std::string, std::string> claims;
  for (const auto& [recipe, group] : catalog) {
    for (const auto& [name, query] : group.queries) {
      if (!query.tool) continue;
      const std::string label = query_label(recipe, name);
      // emplace leaves an existing claim untouched, so on a clash `at` still names the first
      // claimant. If a.x and b.y both claim find, the message lists a.x and then b.y.
      auto [at, fresh] = claims.emplace(*query.tool, label);
      if (!fresh) {
        return fmt::format("tool name {} is claimed by two queries: {} and {}",
                           debug_quote(*query.tool), at->second, label);
      }
    }
  }
  return claims;
}

std::variant<CatalogQuery, std::string> recipe_record_to_catalog_query(const RecipeRecord& record) {
  return catalog_query_build(record.name, record.description, record.cypher, record.parameters,
                             record.tool);
}

void catalogue_entry(RecipeCatalog& catalog, const std::string& recipe,
                     const std::string& description, CatalogQuery query) {
  // try_emplace does nothing when the group exists, which is how the first description stays in
  // force.
  auto [group, fresh] = catalog.try_emplace(recipe, RecipeGroup{description, {}});
  // The name is copied out first because `query` is moved from in the next statement, and its own
  // member could not safely serve as the key.
  std::string name = query.name;
  group->second.queries.insert_or_assign(std::move(name), std::move(query));
}

// Works in two passes: each record is validated alone, then tool claims are compared over the
// queries that survived. Entries in `skipped` follow that order, with validation failures ahead of
// tool clashes.
LoadedCatalog recipes_load_catalog(const DirGraph& graph) {
  LoadedCatalog out;
  for (const RecipeRecord& record : recipe_list(graph)) {
    try {
      recipe_validate(record);
      auto query = recipe_record_to_catalog_query(record);
      if (auto* message = std::get_if<std::string>(&query)) {
        // Thrown only to reach the handler below, so a message from the query checks is recorded
        // in the same form as a failure of recipe_validate.
        throw EngineError::invalid_argument(std::move(*message));
      }
      catalogue_entry(out.catalog, record.recipe, record.recipe_description,
                      std::move(std::get<CatalogQuery>(query)));
    } catch (const EngineError& e) {
      out.skipped.push_back({record.recipe, record.name, e.display()});
    }
  }
  // Nodes are validated one by one, so two of them may claim one tool: the later claimant (in
  // byte order of recipe, then query) is skipped rather than served under a shadowed name.
  std::map<std::string, std::string> claims;
  for (auto& [recipe, group] : out.catalog) {
    for (auto q = group.queries.begin(); q != group.queries.end();) {
      const std::string label = query_label(recipe, q->first);
      if (q->second.tool) {
        auto [at, fresh] = claims.emplace(*q->second.tool, label);
        if (!fresh) {
          const EngineError e = EngineError::invalid_argument(
              fmt::format("tool name {} is claimed by two queries: {} and {}",
                          debug_quote(*q->second.tool), at->second, label));
          out.skipped.push_back({recipe, q->first, e.display()});
          // erase returns the following iterator, so `continue` must bypass the increment or a
          // query would be passed over. The label and the skipped entry were made beforehand
          // because `q` is no longer valid after this.
          q = group.queries.erase(q);
          continue;
        }
      }
      ++q;
    }
  }
  // Groups are created together with a query, so an empty one here has lost all its queries to
  // tool clashes. It is removed to keep the rule that a group has queries.
  std::erase_if(out.catalog, [](const auto& entry) { return entry.second.queries.empty(); });
  return out;
}

// Relies on each input being free of double claims within itself. If base a.x and overlay b.y both
// claim find, the result keeps both queries, a.x loses its tool, and a.x is added to
// `dropped_tools`.
RecipeCatalog recipe_catalog_merge(RecipeCatalog base, RecipeCatalog overlay,
                                   std::vector<std::string>* dropped_tools) {
  // Tools and keys are gathered before the merge, because the loop after this one moves the
  // overlay's queries away.
  std::set<std::string> overlay_tools;
  std::set<std::pair<std::string, std::string>> overlay_keys;
  for (const auto& [recipe, group] : overlay) {
    for (const auto& [name, query] : group.queries) {
      overlay_keys.emplace(recipe, name);
      if (query.tool) overlay_tools.insert(*query.tool);
    }
  }
  for (auto& [recipe, group] : overlay) {
    auto found = base.find(recipe);
    if (found == base.end()) {
      base.emplace(recipe, std::move(group));
      continue;
    }
    found->second.description = std::move(group.description);
    for (auto& [name, query] : group.queries) {
      found->second.queries.insert_or_assign(name, std::move(query));
    }
  }
  // A base query keeping a tool the overlay now claims would register one tool twice.
  for (auto& [recipe, group] : base) {
    for (auto& [name, query] : group.queries) {
      // By now `base` also contains the overlay's queries. Skipping their keys keeps them from
      // losing the very tools they claim.
      if (!query.tool || overlay_keys.contains({recipe, name})) continue;
      if (!overlay_tools.contains(*query.tool)) continue;
      query.tool.reset();
      if (dropped_tools) dropped_tools->push_back(query_label(recipe, name));
    }
  }
  return base;
}

json recipes_catalogue_document(const DirGraph& graph) {
  json document = json::object();
  for (const RecipeRecord& record : recipe_list(graph)) {
    json& group = document[record.recipe];
    // operator[] inserts null for a new key, so null marks the first record of a recipe. That
    // record's description becomes the group's, and those of later records are not read.
    if (group.is_null()) {
      group = json{{"description", record.recipe_description}, {"queries", json::object()}};
    }
    json query{{"cypher", record.cypher},
               {"description", record.description},
               {"parameters", record.parameters}};
    // The key is left out when there is no tool, which recipe_catalog_parse reads back as no tool.
    if (record.tool) query["tool"] = *record.tool;
    group["queries"][record.name] = std::move(query);
  }
  return document;
}

std::string recipes_catalogue_text(const json& document) {
  try {
    // dump throws on text that is not valid UTF-8; the handler turns that into the engine's own
    // error type.
    return document.dump(2);
  } catch (const json::exception& e) {
    throw EngineError::invalid_argument(e.what());
  }
}

// The full text is built before write_export_file is entered, so a document that cannot be
// serialised fails without the file being touched.
void recipes_export(const DirGraph& graph, const std::string& path) {
  DurableWriteOptions options;
  options.mode = 0666;
  graph_file::write_export_file(path, recipes_catalogue_text(recipes_catalogue_document(graph)),
                                options);
}

std::vector<std::pair<std::string, std::string>> import_value(DirGraph& graph,
                                                              const json& document,
                                                              bool read_only) {
  std::vector<std::pair<std::string, std::string>> stored;
  const json* catalogue = &document;
  // The key "extensions" marks a wrapping manifest, so it is not read as a recipe name here. A
  // manifest without a "cypher_recipes" entry is no error: nothing is stored and the list comes
  // back empty.
  if (document.is_object() && !document.empty() && document.contains("extensions")) {
    const json& extensions = document.at("extensions");
    if (!extensions.is_object() || extensions.empty() || !extensions.contains("cypher_recipes")) {
      return stored;
    }
    catalogue = &extensions.at("cypher_recipes");
  }
  auto parsed = recipe_catalog_parse(*catalogue);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    throw EngineError::invalid_argument(std::move(*message));
  }
  for (auto& [recipe, group] : std::get<RecipeCatalog>(parsed)) {
    for (auto& [name, query] : group.queries) {
      // The parameters are stored as the document that was given, not rebuilt from the parsed
      // schema.
      RecipeRecord record{recipe,        name,
                          query.description, query.cypher,
                          query.parameters.document, group.description,
                          query.tool};
      recipe_set(graph, record, read_only);
      stored.emplace_back(recipe, name);
    }
  }
  return stored;
}

std::vector<std::string> recipe_descriptions_inherit(const DirGraph& graph,
                                                     std::vector<RecipeRecord>& records) {
  std::map<std::string, std::string> declared;
  bool any_empty = false;
  for (const RecipeRecord& r : records) {
    if (blank_text(r.recipe_description)) {
      any_empty = true;
    } else {
      // The first description wins. For one recipe with the descriptions empty, A and B, the empty
      // record receives A and the record with B keeps B.
      declared.try_emplace(r.recipe, r.recipe_description);
    }
  }
  std::vector<std::string> missing;
  // The graph is read only when some record lacks a description.
  if (!any_empty) return missing;
  for (const RecipeRecord& stored : recipe_list(graph)) {
    if (!blank_text(stored.recipe_description)) {
      // try_emplace again, so a description declared in the batch outranks the one stored in the
      // graph.
      declared.try_emplace(stored.recipe, stored.recipe_description);
    }
  }
  for (RecipeRecord& r : records) {
    if (!blank_text(r.recipe_description)) continue;
    auto found = declared.find(r.recipe);
    if (found != declared.end()) {
      r.recipe_description = found->second;
    } else if (std::find(missing.begin(), missing.end(), r.recipe) == missing.end()) {
      missing.push_back(r.recipe);
    }
  }
  return missing;
}

}  // namespace tovlex::recipes
