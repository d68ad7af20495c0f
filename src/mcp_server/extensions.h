// The graph server's boot configuration: the manifest it reads, the keys of the manifest's
// `extensions` mapping merged with their command-line counterparts, the environment file, the
// server's name and instructions and the writer-lease label.
//
// Every reader here checks strictly: a key of the wrong kind stops the boot with a message that
// names it, before any graph is opened or created, so a mistyped manifest serves nothing and
// writes nothing. So does a key that nothing reads, at any level (a key a skill of the manifest
// tests with `applies_when: extension_enabled:` is that skill's), named with the keys it may
// have meant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/formats/records/ontology_records.h"
#include "engine/languages/cypher/planner/value_codecs.h"
#include "engine/recipes/catalog.h"
#include "mcp_server/embedder.h"
#include "mcp_server/modes.h"
#include "mcp_server/server_cli.h"
#include "quillet/error.h"
#include "quillet/server/manifest.h"

namespace tovlex::quillet {
class McpServer;
}

namespace tovlex::mcp_server {

using Json = nlohmann::json;
using quillet::Error;
using quillet::Manifest;

inline constexpr std::string_view kExtensionsLogTarget = "tovlex_mcp_server::extensions";

// The keys of `extensions` the server reads, in the order the unknown-key refusal lists them.
inline constexpr std::array<std::string_view, 13> KNOWN_EXTENSION_KEYS = {
    "cypher_recipes", "recipe_catalog", "recipe_tools", "value_codecs", "ontology",
    "graph_watch",    "parallel",       "tools_allow",  "write_scope",  "csv_http_server",
    "embedder",       "writable",       "fetch_images"};

// Added to the instructions of the workspace modes, where agents that search their tool registry
// for source tools first may never load the graph tools.
inline constexpr std::string_view TOOL_DISCOVERY_NOTE =
    "Tool discovery: graph_overview and cypher_query are ALWAYS registered. If a broad first "
    "tool-search surfaces only grep/read_source, search your tool registry for 'cypher' or "
    "'graph_overview' and load those before falling back to grep \xe2\x80\x94 a discovery miss "
    "does not mean the graph path is unavailable.";

inline constexpr std::string_view kDefaultLeaseLabel = "tovlex-mcp-server";

// The items with `sep` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// ---- the readers of single keys ----------------------------------------------------------

// One entry of extensions.value_codecs at position `index`. Throws Error naming
// "value_codecs[{index}]".
cypher::ValueCodec parse_value_codec(const Json& entry, std::size_t index);

// The whole list: "extensions.value_codecs must be a list of codec mappings", or
// "extensions.value_codecs parse failed" over the first bad entry's message.
std::vector<cypher::ValueCodec> parse_value_codecs(const Json* value);

struct OntologyExtension {
  std::shared_ptr<const OntologyStore> ontology;
  bool materialize = false;
};

// extensions.ontology: nothing without a manifest or the key; the document read (a relative
// `file` against `base_dir`) and checked otherwise. Throws Error.
std::optional<OntologyExtension> parse_ontology_extension(const Manifest* manifest,
                                                          const std::string& base_dir);

struct RecipeCatalogSettings {
  // The manifest's own Cypher and Python tools; filled by tool registration.
  std::vector<std::string> manifest_tools;
  std::uint64_t block_budget = 16000;
  std::uint64_t description_budget = 600;
  bool recipe_tools = true;
  // The tool names the catalogue's queries declare, in name order (empty when recipe_tools is
  // off, or when two queries claim one name: registration reports that).
  std::vector<std::string> tool_names;
};

// extensions.recipe_catalog and extensions.recipe_tools against `catalog`. Throws Error.
RecipeCatalogSettings parse_recipe_catalog_extension(const Manifest* manifest,
                                                     const recipes::RecipeCatalog& catalog);

// The merge of --write-scope and extensions.write_scope: absent when neither is given; one side
// alone as it is; both: the command-line entries the manifest list also holds, in command-line
// order. An empty result is a scope that denies every mutation.
std::optional<std::vector<std::string>> merge_write_scope(
    const std::optional<std::string>& flag, const std::optional<std::vector<std::string>>& manifest);

// The pieces of a --write-scope text: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_write_scope(std::string_view text);

struct ParallelWidth {
  std::size_t threads = 1;
  std::string_view source;  // "TOVLEX_QUERY_THREADS" or "available_parallelism"
};
// The width the query pool will take, as the parallel report states it.
ParallelWidth parallel_width();

// --lease-label, TOVLEX_LEASE_LABEL, the parent process's name, "tovlex-mcp-server": the first
// that is not empty after trimming. `comm_path` is the parent's name file (tests point it
// elsewhere; empty: /proc/<ppid>/comm).
std::string lease_label(const std::optional<std::string>& flag, const std::string& comm_path = "");

// The instructions of a workspace-mode server: the discovery note added unless the operator's
// text already says the graph tools are always registered.
std::string instructions_with_discovery_note(const std::optional<std::string>& instructions);

// ---- the manifest -------------------------------------------------------------------------

// --mcp-config, else discovery by mode: beside the graph file, the workspace_mcp.yaml walk from
// the mode's directory, or none. Throws Error "manifest load failed" over the manifest error.
std::optional<Manifest> load_manifest(const Cli& cli, const ServeMode& mode);

// The manifest file's directory; the current directory without a manifest (or "." when that
// cannot be read). A manifest path without a directory part gives the empty path.
std::string manifest_base_dir(const Manifest* manifest);

// ---- the effective settings ---------------------------------------------------------------

struct ExtensionSettings {
  bool writable = false;
  std::optional<std::vector<std::string>> write_scope;
  bool parallel = false;
  std::optional<std::vector<std::string>> tools_allow;
  recipes::RecipeCatalog cypher_recipes;
  bool has_cypher_recipes = false;
  // Shared read-only with the served-graph state; empty when the manifest declares none.
  std::shared_ptr<const std::vector<cypher::ValueCodec>> value_codecs =
      std::make_shared<const std::vector<cypher::ValueCodec>>();
  RecipeCatalogSettings recipe_catalog;
  std::optional<OntologyExtension> ontology;
  std::optional<Json> embedder;
  std::optional<Json> csv_http_server;
  std::optional<Json> fetch_images;
};

// The `extensions` keys of `manifest` (none: every default) with the command-line flags, in
// this order: the unknown-key warning, cypher_recipes, graph_watch, tools_allow, writable (false
// under the read-only pin), write_scope, parallel, and the raw embedder, csv_http_server and
// fetch_images values. Throws Error at the first mistyped key. value_codecs, recipe_catalog and
// recipe_tools are read by apply_manifest_extensions after the environment file, which also
// reports the parallel width then.
ExtensionSettings read_extension_settings(const Manifest* manifest, const Cli& cli,
                                          bool read_only_pin);

struct LifecycleToolSettings {
  std::optional<std::vector<std::string>> write_scope;
  std::string temp_dir;
  bool save_graph = false;
  bool writable = false;
  bool temp_cleanup = false;
};

// `csv_http_dir`: the side server's directory when it is configured.
LifecycleToolSettings lifecycle_tool_settings(const Manifest* manifest, bool writable,
                                              const std::optional<std::string>& csv_http_dir,
                                              const std::string& base_dir,
                                              const std::optional<std::vector<std::string>>& write_scope);

// Removes `explore` and `read_code_source`, for a served graph that carries no code graph.
void unregister_domain_tools(quillet::McpServer& server);

// What the boot configuration hands on to the rest of the boot.
struct BootConfig {
  ServeMode mode;
  // The storage mode --storage asked for (single-graph mode only).
  std::optional<StorageMode> storage;
  std::optional<Manifest> manifest;
  ExtensionSettings settings;
  std::optional<std::string> env_file;  // the environment file loaded, if any
  std::string name;
  std::optional<std::string> instructions;
  std::string lease_label;
  std::shared_ptr<EmbeddingModel> embedder;  // bound to every graph the server opens
};

struct BootInputs {
  Cli cli;
  // The embedding host's extensions: its read-only pin and injected producer (none: defaults).
  const ServerExtensions* extensions = nullptr;
  EmbedderFactoryHandle embedder_factory;
  // The parent's name file for the lease label (empty: /proc/<ppid>/comm).
  std::string comm_path;
};

// The boot configuration up to the served mode: logging, mode and its checks, manifest,
// extension keys, local-workspace override, environment file, name and instructions, lease
// label, ontology and embedder. Throws Error; nothing is opened or written before it returns.
BootConfig apply_manifest_extensions(const BootInputs& inputs);

}  // namespace tovlex::mcp_server
