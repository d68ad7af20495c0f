/*
 * Fills a tool server in a fixed order: the manifest's Cypher tools, the caller's domain tools,
 * the recipe routes, and last the manifest's overrides. Overrides find their targets by name in
 * the server's route table, so they must follow the steps that add routes. Without a manifest the
 * first and last steps are skipped. follow_tool_renames stands apart from that sequence and
 * carries the same renames into a table keyed by tool name, so that its entries stay with their
 * tools.
 */
#include "mcp_server/tool_registration.h"

#include <map>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/error.h"
#include "mcp_server/raw_query_routes.h"
#include "mcp_server/recipes/registration.h"
#include "mcp_server/tools/manifest_cypher.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace {

using quillet::Error;
namespace log = quillet::log;

constexpr std::string_view kOverridesLogTarget = "tovlex_mcp_server::bundled_overrides";
constexpr std::string_view kRepoManagement = "repo_management";

// The routes through which an agent reaches a recipe catalogue.
bool is_fixed_recipe_route(std::string_view name) {
  return name == "list_recipe_queries" || name == "run_recipe_query";
}

// The whole arguments object of a manifest Cypher tool is its parameter set.
std::vector<std::string> manifest_cypher_param_path() { return {"params", "arguments"}; }

void register_manifest_cypher_tools(quillet::McpServer& server, const GraphState& state,
                                    const quillet::Manifest& manifest,
                                    const std::shared_ptr<const CsvSideServer>& csv) {
  // Built at the first Cypher entry and then shared by the handlers of the later ones, so a
  // manifest without Cypher tools never asks for a context.
  std::shared_ptr<const CypherToolContext> context;
  std::size_t count = 0;
  for (const quillet::ToolEntry& entry : manifest.tools) {
    const auto* tool = std::get_if<quillet::CypherToolEntry>(&entry);
    if (tool == nullptr) continue;
    if (!context) context = served_cypher_tool_context(state, csv_http_status(csv.get()));
    const Json input_schema = manifest_cypher_input_schema(tool->parameters);
    // The handler starts with a null schema, which is filled in below once the input schema has
    // parsed. That has to happen before the handler is moved into the registered tool.
    CypherToolHandler handler{tool->cypher, schema_property_defaults(input_schema), context, tool->name,
                              nullptr};
    auto parsed = recipes::recipe_parameters_schema(input_schema, "tools." + tool->name + ".parameters");
    // The manifest reader refuses a schema the check cannot read, so none is published unchecked.
    if (auto* message = std::get_if<std::string>(&parsed)) throw Error(std::move(*message));
    handler.schema = std::make_shared<const recipes::ParamSchema>(std::move(std::get<recipes::ParamSchema>(parsed)));
    server.insert_tool(quillet::RegisteredTool{
        manifest_cypher_tool_definition(tool->name, tool->description, input_schema),
        std::move(handler)});
    // The wrapper is given only the server and a name, so the tool has to be inserted under that
    // name first.
    wrap_raw_query_route(server, tool->name, manifest_cypher_param_path());
    ++count;
  }
  if (count > 0) {
    log::event(log::Level::Info, kExtensionsLogTarget, "manifest cypher tools registered",
               {{"count", std::to_string(count)}});
  }
}

void register_domain_tools(quillet::McpServer& server,
                           const std::function<void(quillet::McpServer&)>& domain_tools) {
  // Calling an empty std::function would throw std::bad_function_call, so having no domain tools
  // is treated as nothing to do.
  if (!domain_tools) return;
  constexpr std::string_view kContext = "downstream domain-tool registration failed";
  try {
    domain_tools(server);
  } catch (Error& e) {
    throw Error(std::string(kContext), std::move(e));
  } catch (const std::exception& e) {
    throw Error(std::string(kContext), Error(e.what()));
  }
}

void register_recipe_routes(quillet::McpServer& server, const GraphState& state,
                            const quillet::Manifest* manifest,
                            std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                            const RecipeCatalogSettings& recipe_settings) {
  RecipeCatalogSettings options = recipe_settings;
  // Names the caller put in this list are dropped and replaced by those of the manifest's Cypher
  // and Python tools. The work is done on a copy, so the caller's settings stay as they were. The
  // names are the ones written in the manifest, since overrides have not run yet.
  options.manifest_tools.clear();
  if (manifest != nullptr) {
    for (const quillet::ToolEntry& entry : manifest->tools) {
      if (const auto* c = std::get_if<quillet::CypherToolEntry>(&entry)) options.manifest_tools.push_back(c->name);
      if (const auto* p = std::get_if<quillet::PythonToolEntry>(&entry)) options.manifest_tools.push_back(p->name);
    }
  }
  std::size_t registered = 0;
  try {
    registered = recipe_tools(server, state, std::move(catalogue), options);
  } catch (Error& e) {
    throw Error("Cypher recipe route registration failed", std::move(e));
  }
  if (registered > 0) {
    log::event(log::Level::Info, kExtensionsLogTarget, "Cypher recipe routes registered",
               {{"count", std::to_string(registered)}});
  }
}

// Refuses an override that would hide or move a fixed recipe route, or put another route in its
// place. Checked whether or not a catalogue registered those routes, so a manifest that works
// today keeps working once a catalogue is added.
void check_fixed_routes(const std::vector<const quillet::BundledToolOverride*>& overrides) {
  for (const quillet::BundledToolOverride* o : overrides) {
    if (is_fixed_recipe_route(o->bundled)) {
      // Any rename is refused here, even one onto the route's own name. An override that changes
      // only the description passes.
      if (o->hidden || o->rename) {
        throw Error(fmt::format("fixed Cypher recipe route {} cannot be hidden or renamed", o->bundled));
      }
    } else if (o->rename && is_fixed_recipe_route(*o->rename)) {
      throw Error(fmt::format("manifest bundled-tool route {} cannot be renamed onto fixed Cypher recipe route {}",
                              o->bundled, *o->rename));
    }
  }
}

// Every check runs on the copy before anything is moved, so a refused batch changes nothing.
void apply_overrides(quillet::McpServer::ToolRoutes& routes, quillet::McpServer::HiddenTools& hidden,
                     const std::vector<const quillet::BundledToolOverride*>& overrides) {
  // Holds the overrides whose route exists. An absent `repo_management` is logged and left out, so
  // it takes no part in the rename plan or the moves below.
  std::vector<const quillet::BundledToolOverride*> targets;
  for (const quillet::BundledToolOverride* o : overrides) {
    if (routes.contains(o->bundled)) {
      targets.push_back(o);
    } else if (o->bundled == kRepoManagement) {
      log::event(log::Level::Warn, kOverridesLogTarget,
                 "manifest bundled-tool override targets `repo_management`, which is not "
                 "registered in this mode (github workspaces only) — override ignored");
    } else {
      throw Error(fmt::format("manifest bundled-tool override targets unknown route {}", o->bundled));
    }
  }

  // Works out the name each route would end up with and demands that they all differ. With routes
  // a and b, renaming a to b alone fails because b keeps its name, while renaming a to b and b to
  // a passes.
  std::map<std::string, std::string, std::less<>> planned;
  for (const quillet::BundledToolOverride* o : targets) planned[o->bundled] = o->rename.value_or(o->bundled);
  std::map<std::string, std::string, std::less<>> taken;  // effective name -> route
  for (const auto& [name, route] : routes) {
    const auto plan = planned.find(name);
    // Routes without an override count under their present name, so a rename onto an untouched
    // route is caught too.
    const std::string& effective = plan == planned.end() ? name : plan->second;
    const auto [it, fresh] = taken.emplace(effective, name);
    if (!fresh) {
      throw Error(fmt::format("manifest bundled-tool rename {} conflicts between routes {} and {}",
                              effective, it->second, name));
    }
  }

  // Two passes, so that two routes can swap names.
  struct Removed {
    const quillet::BundledToolOverride* entry;
    quillet::RegisteredTool route;
    bool was_hidden;
  };
  std::vector<Removed> removed;
  removed.reserve(targets.size());
  for (const quillet::BundledToolOverride* o : targets) {
    const auto it = routes.find(o->bundled);
    TOVLEX_CHECK(it != routes.end(), "override targets validated above");
    // The route is moved out before its map entry is erased, and from then on `removed` is its
    // only owner until the second pass puts it back.
    removed.push_back(Removed{o, std::move(it->second), false});
    routes.erase(it);
    // The old name leaves the hidden set with its route: a route renamed onto it must not
    // inherit a hiding that was meant for another tool.
    if (const auto h = hidden.find(o->bundled); h != hidden.end()) {
      removed.back().was_hidden = true;
      hidden.erase(h);
    }
  }
  // The old names of the targets are all free by now and the final names are known to be distinct,
  // so no insertion here replaces another route.
  for (Removed& r : removed) {
    const std::string name = r.entry->rename.value_or(r.entry->bundled);
    // The definition carries its own copy of the name, which has to match the key the route is
    // stored under.
    r.route.definition["name"] = name;
    if (r.entry->description) r.route.definition["description"] = *r.entry->description;
    routes.insert_or_assign(name, std::move(r.route));
    // hidden: false never makes a hidden route visible.
    if (r.entry->hidden || r.was_hidden) hidden.insert(name);
  }
}

void apply_bundled_overrides(quillet::McpServer& server, const quillet::Manifest& manifest) {
  // These pointers refer to entries inside the manifest, which must stay alive and unchanged until
  // the edit is done.
  std::vector<const quillet::BundledToolOverride*> overrides;
  for (const quillet::ToolEntry& entry : manifest.tools) {
    if (const auto* o = std::get_if<quillet::BundledToolOverride>(&entry)) overrides.push_back(o);
  }
  if (overrides.empty()) return;
  try {
    // This check needs only the overrides, so it runs before the route table is opened for
    // editing.
    check_fixed_routes(overrides);
    server.edit_tools([&](quillet::McpServer::ToolRoutes& routes, quillet::McpServer::HiddenTools& hidden) {
      apply_overrides(routes, hidden, overrides);
    });
  } catch (Error& e) {
    throw Error("manifest bundled-tool override failed", std::move(e));
  }
}

}  // namespace

// Moves each entry of a renamed tool to its new name. With a holding p and b holding q, a swap
// first takes both out, then stores p under b and q under a. Moving them one at a time would
// overwrite q before it was read.
void follow_tool_renames(RawRescanTable& table, const quillet::Manifest* manifest) {
  if (manifest == nullptr) return;
  // Two passes, as for the routes themselves, so that swapped names trade their entries.
  std::vector<std::pair<std::string, std::vector<std::string>>> moved;
  for (const quillet::ToolEntry& entry : manifest->tools) {
    const auto* o = std::get_if<quillet::BundledToolOverride>(&entry);
    if (o == nullptr || !o->rename || *o->rename == o->bundled) continue;
    // A renamed tool with no entry in the table yields an empty node and is passed over.
    if (auto node = table.extract(o->bundled)) moved.emplace_back(*o->rename, std::move(node.mapped()));
  }
  for (auto& [name, path] : moved) table.insert_or_assign(std::move(name), std::move(path));
}

void register_overrides_and_recipes(quillet::McpServer& server, const GraphState& state,
                                    const quillet::Manifest* manifest,
                                    const std::shared_ptr<const CsvSideServer>& csv,
                                    std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                                    const RecipeCatalogSettings& recipe_settings,
                                    const std::function<void(quillet::McpServer&)>& domain_tools) {
  if (manifest != nullptr) register_manifest_cypher_tools(server, state, *manifest, csv);
  register_domain_tools(server, domain_tools);
  register_recipe_routes(server, state, manifest, std::move(catalogue), recipe_settings);
  // A failure here throws but does not take back the tools registered by the steps above.
  if (manifest != nullptr) apply_bundled_overrides(server, *manifest);
}

}  // namespace tovlex::mcp_server
