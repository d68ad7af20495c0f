/*
 * Chooses between three kinds of document for a graph and returns it as text: the sections of the
 * requested axes, the detail of named node types, or an overview sized to the number of user
 * types. describe() holds a read guard, warms the connectivity cache when a type search is asked
 * for, then tests for the three in that order, so an axis request wins over named types. Writers
 * that report failure through an optional message have it turned into an exception here, which
 * means a caller gets a whole document or none. types_left_out_note() repeats the precedence test
 * so that a caller can mention the request that was dropped.
 */
#include "engine/introspection/describe.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/type_connectivity_scan.h"
#include "engine/graph/schema/connection_summaries.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/introspection/describe_blocks.h"
#include "engine/introspection/describe_connection_detail.h"
#include "engine/introspection/describe_overview.h"
#include "engine/introspection/describe_reference.h"
#include "engine/introspection/describe_type_detail.h"
#include "engine/introspection/describe_values.h"
#include "engine/util/error.h"
#include "engine/util/library_constants.h"

namespace tovlex::introspection {

namespace {

// Starting capacities that spare regrowth while a document is assembled; they do not limit its
// length.
constexpr std::size_t kAxisBufferBytes = 4096;
constexpr std::size_t kFocusedBufferBytes = 2048;
// Above this many user types the missing-type error points at the type search instead of
// listing them.
constexpr std::size_t kListedTypeNames = 100;

// Bridges two error styles: the topic writers return a message or nothing, while callers of
// describe() expect an exception. Text already appended to the local string is dropped when this
// throws.
void raise_if_failed(std::optional<std::string> error) {
  if (error) throw EngineError::invalid_argument(std::move(*error));
}

// The sections follow each other in a fixed order whatever the order of the arguments, and the
// document has no root element of its own; `types` plays no part once an axis is on.
std::string axis_document(const DirGraph& graph, const DescribeOptions& options) {
  std::string out;
  out.reserve(kAxisBufferBytes);
  // This assigns rather than appends, so it has to stay ahead of the other sections; placed later
  // it would wipe what they wrote.
  if (options.type_search) out = describe_type_search(graph, *options.type_search, options.surface);
  switch (options.connections.kind) {
    case DescribeDetail::Kind::Off: break;
    case DescribeDetail::Kind::Compact: describe_all_connections(out, graph, options.surface); break;
    // Topics are handled section by section, so when both a connection topic and a Cypher topic
    // are refused, only the connection message reaches the caller.
    case DescribeDetail::Kind::Topics:
      raise_if_failed(describe_connection_detail(graph, options.connections.topics,
                                                 options.max_pairs.value_or(kDefaultMaxPairs),
                                                 options.sample_truncate, out));
      break;
  }
  switch (options.cypher.kind) {
    case DescribeDetail::Kind::Off: break;
    case DescribeDetail::Kind::Compact: describe_cypher_overview(out, options.surface); break;
    case DescribeDetail::Kind::Topics:
      raise_if_failed(describe_reference_cypher(out, options.cypher.topics, options.surface));
      break;
  }
  switch (options.fluent.kind) {
    case DescribeDetail::Kind::Off: break;
    case DescribeDetail::Kind::Compact: describe_fluent_overview(out, options.surface); break;
    case DescribeDetail::Kind::Topics:
      raise_if_failed(describe_reference_fluent(out, options.fluent.topics, options.surface));
      break;
  }
  return out;
}

// A type search on a graph of more than 200 user types counts the connectivity once and keeps it
// (with the edge counts, when those are not cached yet) for the later calls.
void warm_type_connectivity(const DirGraph& graph) {
  // The scale tested here is the number that describe() casts to an overview tier, so changing its
  // steps moves both this threshold and the choice of overview.
  if (graph.has_type_connectivity() || user_type_scale(graph) < 2) return;
  std::vector<TypeConnectivity> rows = type_connectivity_scan(graph);
  // The edge counts are derived from the same scan, which saves a second pass over the graph. This
  // must happen before the rows are moved into the graph below, as they are gone afterwards.
  if (!graph.has_edge_type_counts())
    graph.caches.set_edge_type_counts(
        make_arc<EdgeTypeCounts>(connection_summaries_from_triples(rows).first));
  graph.set_type_connectivity(std::move(rows));
}

}  // namespace

std::string missing_type_message(const DirGraph& graph, std::string_view name,
                                 DescribeSurface surface) {
  std::vector<std::string> names;
  for (const TypeIndexEntry& entry : type_index_entries_all(graph.type_indices))
    if (entry.name != kSkillNodeType && entry.name != kRecipeNodeType) names.push_back(entry.name);
  // Sorting brings equal names together, which unique() needs, and gives the message a stable
  // order. The count and the list then hold each name once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string suggestion = cypher::suggest_closest_name(name, names);
  // Exactly 100 names are still listed; 101 give the count and a search call instead. The
  // suggestion is drawn from the full set of names in both cases. A missing "Parser" leads to the
  // search text "parser".
  if (names.size() > kListedTypeNames) {
    const std::string lower = to_lower_full(name);
    return fmt::format("Node type '{}' not found.{} {} types in graph — use {} to search.", name,
                       suggestion, names.size(),
                       describe_call_form(surface, fmt::format("type_search='{}'", lower),
                                          fmt::format("--type-search {}", lower)));
  }
  return fmt::format("Node type '{}' not found.{} Available: {}", name, suggestion,
                     fmt::join(names, ", "));
}

static std::string describe_focused(const DirGraph& graph, const std::vector<std::string>& types,
                             const DescribeOptions& options, bool read_only) {
  // All names are checked before any text is built, and the first missing one in the given order
  // decides the error. A name given twice passes and is described twice, since the list is not
  // deduplicated.
  for (const std::string& name : types)
    if (!graph.type_indices.holds(name))
      throw EngineError::invalid_argument(missing_type_message(graph, name, options.surface));
  const CapabilityMap caps = type_capabilities_of(graph, types);
  std::string out;
  out.reserve(kFocusedBufferBytes);
  out += fmt::format("<graph tovlex_version=\"{}\">\n", kLibraryVersion);
  describe_instructions_block(out, graph);
  // The requested types double as the ontology filter, so only the declarations related to them
  // are written.
  describe_ontology_block(out, graph, &types);
  describe_state_blocks(graph, read_only, out);
  describe_user_schema_version(out, graph);
  for (const std::string& name : types) {
    // A type with no entry in the capability map is described with default capabilities instead of
    // being skipped.
    auto it = caps.find(name);
    describe_node_type_detail(out, graph, name, it == caps.end() ? TypeCapabilities{} : it->second,
                              "  ", nullptr, options.sample_truncate);
  }
  out += "</graph>";
  return out;
}

std::string describe(const DirGraph& graph, const DescribeOptions& options, bool read_only) {
  // The guard lives until the function returns, so it spans the cache warm-up as well as the
  // building of the document. Keep it ahead of the first read of the graph.
  PinGuard pin = graph.backend.pin_reads();
  if (options.type_search) warm_type_connectivity(graph);
  if (options.axis_requested()) return axis_document(graph, options);
  // An empty list of types counts as no list and falls through to the overview.
  if (options.types && !options.types->empty())
    return describe_focused(graph, *options.types, options, read_only);
  // The scale is cast straight to the enum, so the enumerators' values must keep matching what
  // user_type_scale returns. A value outside the first three tiers ends at the huge overview after
  // the switch.
  switch (static_cast<OverviewTier>(user_type_scale(graph))) {
    case OverviewTier::Small:
      return describe_overview_small(graph, options.sample_truncate, options.surface, read_only);
    case OverviewTier::Medium:
      return describe_overview_compact(graph, false, options.surface, read_only);
    case OverviewTier::Large:
      return describe_overview_compact(graph, true, options.surface, read_only);
    case OverviewTier::Huge:
      break;
  }
  return describe_overview_huge(graph, options.surface, read_only);
}

std::optional<std::string> types_left_out_note(const DescribeOptions& options,
                                               std::string_view call) {
  // This has to mirror the order of tests in describe(): types are dropped only when an axis is
  // requested as well, and an empty list loses nothing, so neither case yields a note.
  if (!options.axis_requested() || !options.types || options.types->empty()) return std::nullopt;
  return fmt::format(
      "{}: the detail of types=[{}] is left out: type_search, connections, cypher and fluent "
      "make the document in place of the types' detail. Ask for the types in a call of their "
      "own.",
      call, fmt::join(*options.types, ", "));
}

}  // namespace tovlex::introspection
