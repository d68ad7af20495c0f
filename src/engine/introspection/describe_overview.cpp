/*
 * Builds the XML-like texts that describe() returns for a whole graph, appending piece by piece to
 * one string. The small and compact overviews share a frame: root tag, head blocks, a section on
 * core types, then tail sections fed by one schema overview. The huge overview takes the same head
 * but replaces the tail with short summaries, so it builds no schema overview and compares no
 * property values. Type search and the full connection listing are documents of their own. Shared
 * helpers fix what counts as a core type and how rows are ranked, so the documents agree on both.
 */
#include "engine/introspection/describe_overview.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/type_connectivity_scan.h"
#include "engine/graph/schema/cached_connectivity.h"
#include "engine/graph/schema/connection_stats.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/introspection/describe_blocks.h"
#include "engine/introspection/describe_skills_section.h"
#include "engine/introspection/describe_type_detail.h"
#include "engine/introspection/describe_values.h"
#include "engine/util/error.h"
#include "engine/util/library_constants.h"
#include "engine/util/utf8.h"

namespace tovlex::introspection {

namespace overview {

// Cut for both connection listings. The overview applies it as soon as more than 50 types remain,
// while the full listing falls back to it only above kAllConnectionsListed.
constexpr std::size_t kListedConnections = 50;
constexpr std::size_t kEndpointNames = 10;
constexpr std::size_t kCompactShown = 50;
constexpr std::size_t kHugeTop = 20;
constexpr std::size_t kHugeUncountedNames = 30;
// Join candidates are sought by comparing core types pairwise, so the work grows with the square
// of their number: 200 types already make 19,900 pairs.
constexpr std::uint64_t kHintsMaxCoreTypes = 200;
constexpr std::size_t kDisconnectedRows = 10;
// The search for join candidates goes on while at most this many are found, so it ends once there
// are 15 or more. Only the best kCandidatesWritten of them reach the output.
constexpr std::size_t kCandidateSearchStop = 14;
constexpr std::size_t kCandidatesWritten = 5;
constexpr std::size_t kAllConnectionsListed = 500;
// Must match the end of describe_rules_hint() in length, because describe_overview_huge cuts that
// many characters off the hint.
constexpr std::string_view kRulesClosingSentence =
    " Compose with WHERE/RETURN/aggregation as normal Cypher rows.";

// Nodes of these two types sit in the same type indices as the user's data, so any listing built
// from the indices has to filter them out by name.
bool is_internal(std::string_view name) { return name == kSkillNodeType || name == kRecipeNodeType; }

// parent_types maps a child type to its parent. A type that occurs there as a key is a supporting
// type and therefore not core; a type that occurs only as a parent stays core.
bool is_core(const DirGraph& graph, std::string_view name) {
  return !is_internal(name) && !graph.parent_types->contains(std::string(name));
}

// A name with a number to rank it by. The number is a node count for node types, an edge count for
// connection types, and a summed edge weight for the neighbours in describe_type_search.
struct TypeCount {
  std::string name;
  std::uint64_t count = 0;
};

// The result keeps the order of the type index entries, so callers sort it for their own purpose.
// The entry list is a temporary, which is why the names can be moved out of it.
std::vector<TypeCount> core_types(const DirGraph& graph) {
  std::vector<TypeCount> out;
  for (TypeIndexEntry& entry : type_index_entries_all(graph.type_indices))
    if (is_core(graph, entry.name)) out.push_back({std::move(entry.name), entry.nodes.size()});
  return out;
}

// Largest first, equal counts by name. Names within a list are distinct, so the order is total and
// a cut made afterwards picks the same rows each time: B 7, A 3, C 3.
void sort_by_count_then_name(std::vector<TypeCount>& types) {
  std::sort(types.begin(), types.end(), [](const TypeCount& a, const TypeCount& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
}

// A type without metadata counts as having zero properties instead of raising an error.
std::uint64_t property_count(const DirGraph& graph, const std::string& type) {
  auto it = graph.node_type_metadata->find(type);
  return it == graph.node_type_metadata->end() ? 0 : it->second.size();
}

// The overviews using this map write core types only, so capabilities found on a supporting type
// need the propagation step, which works from the child-to-parent map. It must run after the scan
// that fills the map.
CapabilityMap merged_capabilities(const DirGraph& graph) {
  CapabilityMap caps = type_capabilities_all(graph);
  propagate_child_capabilities(caps, *graph.parent_types);
  return caps;
}

std::string root_tag(const DirGraph& graph) {
  return fmt::format("<graph tovlex_version=\"{}\" nodes=\"{}\" edges=\"{}\">\n", kLibraryVersion,
                     count_user_nodes(graph), live_edge_count(graph));
}

// Endpoint names, escaped one by one after the cut so a name cannot break the attribute.
std::string endpoint_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kEndpointNames; ++i) {
    if (i > 0) out += ',';
    out += xml_escape(names[i]);
  }
  // With 12 names the first ten are written, followed by ",... (12 total)". With exactly ten there
  // is no suffix.
  if (names.size() > kEndpointNames) out += fmt::format(",... ({} total)", names.size());
  return out;
}

// A null `caps` means the caller has not computed capabilities, and the fixed conventions sentence
// stands in for the derived block.
void head_blocks(std::string& out, const DirGraph& graph, const CapabilityMap* caps,
                 bool read_only) {
  describe_instructions_block(out, graph);
  if (caps != nullptr) describe_conventions_block(out, *caps);
  else out += "  <conventions>All nodes have .id and .title</conventions>\n";
  describe_ontology_block(out, graph, nullptr);
  describe_state_blocks(graph, read_only, out);
  describe_user_schema_version(out, graph);
}

void tail_sections(std::string& out, const DirGraph& graph, DescribeSurface surface) {
  // Built once and handed to both the connection listing and the hints, so the two sections
  // describe the same state and the graph is not surveyed twice.
  const std::vector<ConnectionTypeOverview> entries = schema_overview_build(graph);
  describe_connection_listing(out, graph, entries, surface);
  describe_extensions_block(out, graph, surface);
  describe_skills_section(out, graph, surface);
  describe_exploration_hints(out, graph, entries);
}

// Type names are compared without regard to ASCII case, so "String" and "string" are the same. The
// three names form one group: a string property can be matched against a uniqueid one.
bool is_text_key_type(std::string_view t) {
  return ascii_iequals(t, "str") || ascii_iequals(t, "string") || ascii_iequals(t, "uniqueid");
}
bool is_numeric_type(std::string_view t) {
  return ascii_iequals(t, "int") || ascii_iequals(t, "int64") || ascii_iequals(t, "float") ||
         ascii_iequals(t, "float64");
}

// Size of the intersection. Walking the smaller set and looking up in the larger keeps the cost
// down when the sizes differ widely; {a, b} against {b, c, d} gives 1.
std::size_t set_overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  const std::set<std::string>& small = a.size() <= b.size() ? a : b;
  const std::set<std::string>& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (const std::string& s : small) n += large.contains(s) ? 1 : 0;
  return n;
}

}  // namespace overview

using namespace overview;

// The leading space belongs to the result, so callers can place it directly after the previous
// attribute, and an empty result leaves no gap. A property whose type is not recorded appears by
// name alone.
std::string connection_property_list(const DirGraph& graph, const ConnectionTypeOverview& entry) {
  if (entry.properties.empty()) return {};
  const ConnectionTypeMetadata* meta = nullptr;
  if (auto it = graph.connection_type_metadata->find(entry.type);
      it != graph.connection_type_metadata->end())
    meta = &it->second;
  std::string joined;
  for (const std::string& p : entry.properties) {
    if (!joined.empty()) joined += ',';
    joined += p;
    if (meta != nullptr)
      if (auto t = meta->property_types.find(p); t != meta->property_types.end()) {
        joined += ':';
        joined += t->second;
      }
  }
  // Escaping happens once, on the joined text, so names and type names are both covered and
  // nothing is escaped twice.
  return " properties=\"" + xml_escape(joined) + "\"";
}

void describe_connection_listing(std::string& out, const DirGraph& graph,
                                 const std::vector<ConnectionTypeOverview>& entries,
                                 DescribeSurface surface) {
  const auto& parents = *graph.parent_types;
  const bool supporting = !parents.empty();
  // Pointers into `entries`, so the listing can be filtered, sorted and cut while the caller's
  // vector stays as it is for the hints that follow.
  std::vector<const ConnectionTypeOverview*> listing;
  for (const ConnectionTypeOverview& e : entries) {
    // A connection type is left out when its single target is the parent of each of its sources.
    // With Well as the parent of Log and Core, a type running from Log and Core to Well is hidden;
    // one further source with another parent, or with none, keeps it.
    if (supporting && e.target_types.size() == 1) {
      const std::string& target = e.target_types.front();
      bool all_children = true;
      for (const std::string& s : e.source_types) {
        auto it = parents.find(s);
        all_children &= it != parents.end() && it->second == target;
      }
      if (all_children) continue;
    }
    listing.push_back(&e);
  }
  // Taken after the hiding step, so the totals below do not include hidden parent links.
  const std::size_t n = listing.size();
  if (n == 0) {
    out += "  <connections/>\n";
    return;
  }
  if (n <= kListedConnections) {
    out += "  <connections>\n";
  } else {
    // Ranking happens only when something has to be cut; up to 50 types keep the order of
    // `entries`. With 60 types the 50 largest stay and the `more` line reports 10.
    std::stable_sort(listing.begin(), listing.end(),
                     [](const auto* a, const auto* b) { return a->count > b->count; });
    listing.resize(kListedConnections);
    out += fmt::format("  <connections total=\"{}\" shown=\"{}\">\n", n, kListedConnections);
  }
  for (const ConnectionTypeOverview* e : listing) {
    std::vector<std::string> sources = e->source_types, targets = e->target_types;
    // Supporting types are removed from the endpoint names as well, working on copies because the
    // entries are shared. This precedes endpoint_list, so its ten-name cut and its total refer to
    // core names only.
    if (supporting) {
      std::erase_if(sources, [&](const std::string& t) { return parents.contains(t); });
      std::erase_if(targets, [&](const std::string& t) { return parents.contains(t); });
    }
    // A connection type with only supporting types on one side has no endpoint left to name there,
    // so it gets no row.
    if (sources.empty() || targets.empty()) continue;
    std::string temporal;
    if (auto it = graph.temporal_edge_configs.find(e->type); it != graph.temporal_edge_configs.end())
      for (const TemporalConfig& c : it->second)
        temporal += fmt::format(" temporal_from=\"{}\" temporal_to=\"{}\"", xml_escape(c.valid_from),
                                xml_escape(c.valid_to));
    out += fmt::format("    <conn type=\"{}\" count=\"{}\" from=\"{}\" to=\"{}\"{}{}{}/>\n",
                       xml_escape(e->type), e->count, endpoint_list(sources),
                       endpoint_list(targets), connection_property_list(graph, *e), temporal,
                       connection_search_attributes(graph, e->type));
  }
  if (n > kListedConnections)
    out += fmt::format("    <more count=\"{}\" hint=\"{} for every connection type\"/>\n",
                       n - kListedConnections,
                       describe_call_form(surface, "connections=True", "--connections"));
  out += "  </connections>\n";
}

// Runs in two parts: core types that occur in no connection entry, then pairs of unconnected core
// types sharing a property name with overlapping values. The early returns come first because
// sampling values is the costly step.
void describe_exploration_hints(std::string& out, const DirGraph& graph,
                                const std::vector<ConnectionTypeOverview>& entries) {
  const std::vector<TypeIndexEntry> index = type_index_entries_all(graph.type_indices);
  // This counts all indexed types, supporting and internal ones included, since it is taken before
  // the core filter.
  if (index.size() < 2) return;
  if (live_edge_count(graph) == 0) return;
  std::vector<TypeCount> core;
  for (const TypeIndexEntry& e : index)
    if (is_core(graph, e.name)) core.push_back({e.name, e.nodes.size()});
  if (core.size() > kHintsMaxCoreTypes) return;

  std::set<std::string, std::less<>> connected;
  // Each connected pair is stored in both directions. The search below asks only for (a, b) with a
  // before b by name, and would otherwise miss a connection that runs from b to a.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const ConnectionTypeOverview& e : entries) {
    for (const std::string& s : e.source_types) connected.insert(s);
    for (const std::string& t : e.target_types) connected.insert(t);
    for (const std::string& s : e.source_types)
      for (const std::string& t : e.target_types) {
        pairs.emplace(s, t);
        pairs.emplace(t, s);
      }
  }
  std::vector<TypeCount> disconnected;
  for (const TypeCount& t : core)
    if (!connected.contains(t.name)) disconnected.push_back(t);
  sort_by_count_then_name(disconnected);
  if (disconnected.size() > kDisconnectedRows) disconnected.resize(kDisconnectedRows);

  // `property` is one name present on both types. The unique figures are the sizes of the value
  // samples taken, and `overlap` is the number of values found in both.
  struct Candidate {
    std::string left, right, property;
    std::size_t left_unique, right_unique, overlap;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> names;
  for (const TypeCount& t : core) names.push_back(t.name);
  // Because the search may stop early, the visiting order decides which candidates are found at
  // all. Sorting the names here and the properties below makes that order independent of how the
  // containers iterate.
  std::sort(names.begin(), names.end());
  // Lives for the whole search, so a type and property sampled for one pair can be reused when the
  // same type meets the next one.
  DescribeValueSampleCache cache;
  const auto& meta = *graph.node_type_metadata;
  for (std::size_t i = 0; i < names.size() && candidates.size() <= kCandidateSearchStop; ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      // Checked between pairs, not between properties, so a pair once started is finished. With 14
      // candidates found, a pair sharing three matching properties brings the list to 17, and then
      // the search ends.
      if (candidates.size() > kCandidateSearchStop) break;
      const std::string& a = names[i];
      const std::string& b = names[j];
      if (pairs.contains({a, b})) continue;
      auto ma = meta.find(a);
      auto mb = meta.find(b);
      if (ma == meta.end() || mb == meta.end()) continue;
      std::vector<std::pair<std::string, std::string>> props(ma->second.begin(), ma->second.end());
      std::sort(props.begin(), props.end());
      for (const auto& [p, ta] : props) {
        auto tb = mb->second.find(p);
        if (tb == mb->second.end()) continue;
        // Values are compared only within one group: int against float64 is allowed, string
        // against int is not. Any other property type is skipped before a sample is taken.
        const bool text = is_text_key_type(ta) && is_text_key_type(tb->second);
        const bool num = is_numeric_type(ta) && is_numeric_type(tb->second);
        if (!text && !num) continue;
        // Both samples are put in the cache before either reference is taken, so nothing is
        // inserted while the references are in use. The at() calls rely on these two lines having
        // created the keys.
        distinct_value_sample(cache, graph, a, p);
        distinct_value_sample(cache, graph, b, p);
        const auto& sa = cache.at({a, p});
        const auto& sb = cache.at({b, p});
        const std::size_t overlap = set_overlap(sa, sb);
        if (overlap > 0) candidates.push_back({a, b, p, sa.size(), sb.size(), overlap});
      }
    }
  }
  // Largest overlap first. Left, right and property then settle ties, so the cut to five gives the
  // same rows for the same candidates.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.overlap != y.overlap) return x.overlap > y.overlap;
    if (x.left != y.left) return x.left < y.left;
    if (x.right != y.right) return x.right < y.right;
    return x.property < y.property;
  });
  if (candidates.size() > kCandidatesWritten) candidates.resize(kCandidatesWritten);
  // Avoids an empty section element when neither part found anything.
  if (disconnected.empty() && candidates.empty()) return;
  out += "  <exploration_hints>\n";
  if (!disconnected.empty()) {
    out += "    <disconnected>\n";
    for (const TypeCount& t : disconnected)
      out += fmt::format(
          "      <type name=\"{}\" nodes=\"{}\" hint=\"No connections to other types\"/>\n",
          xml_escape(t.name), t.count);
    out += "    </disconnected>\n";
  }
  if (!candidates.empty()) {
    out += "    <join_candidates>\n";
    for (const Candidate& c : candidates)
      out += fmt::format(
          "      <candidate left=\"{}.{}\" left_unique=\"{}\" right=\"{}.{}\" right_unique=\"{}\" "
          "overlap=\"{}\" hint=\"Possible name-based link\"/>\n",
          xml_escape(c.left), xml_escape(c.property), c.left_unique, xml_escape(c.right),
          xml_escape(c.property), c.right_unique, c.overlap);
    out += "    </join_candidates>\n";
  }
  out += "  </exploration_hints>\n";
}

std::string describe_overview_small(const DirGraph& graph, std::optional<std::uint64_t> sample_truncate,
                                    DescribeSurface surface, bool read_only) {
  const CapabilityMap caps = merged_capabilities(graph);
  std::string out;
  out.reserve(4096);
  out += root_tag(graph);
  head_blocks(out, graph, &caps, read_only);
  std::vector<TypeCount> core = core_types(graph);
  std::sort(core.begin(), core.end(),
            [](const TypeCount& a, const TypeCount& b) { return a.name < b.name; });
  out += "  <types>\n";
  // For each type, `first` holds its outgoing and `second` its incoming connections. One scan
  // fills the lists for all types, and each detail block reads from them instead of scanning
  // again.
  ConnectionLists lists;
  // Every row is entered twice, once under its source and once under its target. A connection from
  // a type to itself therefore shows in both lists of that type.
  for (const TypeConnectivity& row : type_connectivity_scan(graph)) {
    lists[row.source_type].first.push_back({row.connection_type, row.target_type, row.count});
    lists[row.target_type].second.push_back({row.connection_type, row.source_type, row.count});
  }
  // Orders by connection type, then by the type at the other end, so the detail blocks do not
  // depend on the order of the scan.
  auto by_names = [](const ConnectionCount& a, const ConnectionCount& b) {
    return std::tie(a.connection_type, a.other_type) < std::tie(b.connection_type, b.other_type);
  };
  for (auto& [type, pair] : lists) {
    std::sort(pair.first.begin(), pair.first.end(), by_names);
    std::sort(pair.second.begin(), pair.second.end(), by_names);
  }
  for (const TypeCount& t : core) {
    // A type absent from the capability map is described with default capabilities, and the lookup
    // leaves the map unchanged.
    auto c = caps.find(t.name);
    describe_node_type_detail(out, graph, t.name, c == caps.end() ? TypeCapabilities{} : c->second,
                              "    ", &lists, sample_truncate);
  }
  out += "  </types>\n";
  tail_sections(out, graph, surface);
  out += "</graph>";
  return out;
}

std::string describe_overview_compact(const DirGraph& graph, bool capped, DescribeSurface surface,
                                      bool read_only) {
  const CapabilityMap caps = merged_capabilities(graph);
  // Number of direct children per parent, written below as a suffix: a type with three supporting
  // types ends in " +3". This is the only trace of them in the type list apart from the total in
  // the tag.
  std::map<std::string, std::size_t, std::less<>> children;
  for (const auto& [child, parent] : *graph.parent_types) ++children[parent];
  std::string out;
  out.reserve(2048);
  out += root_tag(graph);
  head_blocks(out, graph, &caps, read_only);
  std::vector<TypeCount> core = core_types(graph);
  sort_by_count_then_name(core);
  const std::size_t n = core.size();
  // With 60 core types and `capped` set, 50 are shown, the tag gets shown="50" and the `more` line
  // says 10. With exactly 50, `shown` equals `n`, and both the attribute and the line are omitted.
  const std::size_t shown = capped && n >= kCompactShown ? kCompactShown : n;
  const std::string shown_attr = shown != n ? fmt::format(" shown=\"{}\"", shown) : std::string();
  if (!graph.parent_types->empty())
    out += fmt::format("  <types core=\"{}\" supporting=\"{}\"{}>\n    ", n,
                       graph.parent_types->size(), shown_attr);
  else
    out += fmt::format("  <types count=\"{}\"{}>\n    ", n, shown_attr);
  for (std::size_t i = 0; i < shown; ++i) {
    const TypeCount& t = core[i];
    if (i > 0) out += ", ";
    auto c = caps.find(t.name);
    out += type_inventory_token(t.name, t.count, property_count(graph, t.name),
                                c == caps.end() ? TypeCapabilities{} : c->second);
    if (auto k = children.find(t.name); k != children.end()) out += fmt::format(" +{}", k->second);
  }
  if (shown < n)
    out += fmt::format("\n    <more count=\"{}\" hint=\"{} to find more\"/>", n - shown,
                       describe_call_form(surface, "type_search='pattern'", "--type-search pattern"));
  out += "\n  </types>\n";
  tail_sections(out, graph, surface);
  out += fmt::format(
      "  <hint>Use {} for properties, samples. Use {} for edge property stats and samples.</hint>\n",
      describe_call_form(surface, "types=['TypeName']", "--types TypeName"),
      describe_call_form(surface, "connections=['CONN_TYPE']", "--connection-types CONN_TYPE"));
  out += "</graph>";
  return out;
}

// Keeps the cost low for graphs with very many types: no capability scan, no type detail, and
// connection counts only if they are already cached.
std::string describe_overview_huge(const DirGraph& graph, DescribeSurface surface, bool read_only) {
  std::vector<TypeCount> types;
  // Filters internal types only. Unlike the other overviews, supporting types stay in, so the
  // `types` attribute and the distribution below count them too.
  for (TypeIndexEntry& e : type_index_entries_all(graph.type_indices))
    if (!is_internal(e.name)) types.push_back({std::move(e.name), e.nodes.size()});
  sort_by_count_then_name(types);
  const auto& declared = *graph.connection_type_metadata;
  std::string out;
  out += fmt::format(
      "<graph tovlex_version=\"{}\" nodes=\"{}\" edges=\"{}\" types=\"{}\" connection_types=\"{}\">\n",
      kLibraryVersion, count_user_nodes(graph), live_edge_count(graph), types.size(),
      declared.size());
  head_blocks(out, graph, nullptr, read_only);
  std::uint64_t by_size[5] = {};  // vl, l, m, s, vs
  for (const TypeCount& t : types) {
    const std::uint64_t c = t.count;
    // Lower bounds are inclusive: 10000 falls under vl, 9999 under l, 10 under s, and 9 or 0 under
    // vs.
    ++by_size[c >= 10000 ? 0 : c >= 1000 ? 1 : c >= 100 ? 2 : c >= 10 ? 3 : 4];
  }
  out += "  <type_distribution>\n";
  out += fmt::format("    <by_size vl=\"{}\" l=\"{}\" m=\"{}\" s=\"{}\" vs=\"{}\"/>\n", by_size[0],
                     by_size[1], by_size[2], by_size[3], by_size[4]);
  out += "    <top count=\"20\">\n";
  for (std::size_t i = 0; i < types.size() && i < kHugeTop; ++i)
    out += fmt::format("      <type name=\"{}\" count=\"{}\"/>\n", xml_escape(types[i].name),
                       types[i].count);
  out += "    </top>\n  </type_distribution>\n";
  const std::string connections_call =
      describe_call_form(surface, "connections=True", "--connections");
  // Three cases. Without declared connection types, a single line gives the edge total, or nothing
  // if there are no edges. With cached counts, the largest types are ranked. Without them, names
  // are listed uncounted, since counting here would mean going over the edges.
  if (declared.empty()) {
    if (const std::uint64_t edges = live_edge_count(graph); edges != 0)
      out += fmt::format("  <connection_summary hint=\"{} edges present, use {} for details\"/>\n",
                         edges, connections_call);
  } else if (graph.has_edge_type_counts()) {
    const Arc<EdgeTypeCounts> counts = graph.edge_type_counts();
    std::vector<TypeCount> conns;
    for (const auto& [name, meta] : declared) {
      auto it = counts->find(name);
      // A declared connection type that the cached counts do not mention is listed with 0 and so
      // sorts to the end.
      conns.push_back({name, it == counts->end() ? 0 : it->second});
    }
    sort_by_count_then_name(conns);
    out += fmt::format("  <connection_summary count=\"{}\">\n    <top count=\"20\">\n", declared.size());
    for (std::size_t i = 0; i < conns.size() && i < kHugeTop; ++i)
      out += fmt::format("      <conn type=\"{}\" count=\"{}\"/>\n", xml_escape(conns[i].name),
                         conns[i].count);
    out += "    </top>\n  </connection_summary>\n";
  } else {
    out += fmt::format(
        "  <connection_summary count=\"{}\" hint=\"counts not yet cached — use {} to populate\">\n",
        declared.size(), connections_call);
    std::size_t listed = 0;
    // There is nothing to rank by, so the first 30 names in the metadata's own order are written.
    // With 42 declared types the `more` line reports 12.
    for (const auto& [name, meta] : declared) {
      if (listed == kHugeUncountedNames) break;
      out += fmt::format("    <conn type=\"{}\"/>\n", xml_escape(name));
      ++listed;
    }
    if (declared.size() > kHugeUncountedNames)
      out += fmt::format("    <more count=\"{}\"/>\n", declared.size() - kHugeUncountedNames);
    out += "  </connection_summary>\n";
  }
  out += "  <extensions>\n";
  out += fmt::format("    <algorithms hint=\"{}\"/>\n", describe_algorithms_hint());
  {
    // The rules line without its closing sentence.
    std::string_view rules = describe_rules_hint();
    // The cut goes by length alone and compares no text, so the hint has to end with exactly this
    // sentence. Whoever rewords the end of the hint must change the constant with it.
    rules.remove_suffix(kRulesClosingSentence.size());
    out += fmt::format("    <rules hint=\"{}\"/>\n", rules);
  }
  out += fmt::format(
      "    <cypher hint=\"The supported Cypher dialect includes MATCH, WHERE/FILTER, WITH, "
      "RETURN/FINISH, ORDER BY with SKIP/OFFSET/LIMIT, variable-length paths, scoped per-row CALL "
      "subqueries, mutations, and common aggregates. Tovlex also exposes separately documented "
      "extensions. {} for the contract, {} for detailed docs.\"/>\n",
      describe_call_form(surface, "cypher=True", "--cypher"),
      describe_call_form(surface, "cypher=['topic']", "--cypher-topics topic"));
  out += fmt::format(
      "    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. {} for "
      "reference.\"/>\n",
      describe_call_form(surface, "fluent=True", "--fluent"));
  out += "    <bug_report hint=\"bug_report(query, result, expected, description) — file a Cypher "
         "bug report.\"/>\n";
  out += fmt::format("    <indexing hint=\"{}\"/>\n", describe_indexing_hint());
  out += "  </extensions>\n";
  out += fmt::format(
      "  <search_hint>{} types — too many to list. Progressive discovery:\n"
      "    {}   — find types by name + see their connections\n"
      "    {}        — full detail: properties, samples\n"
      "    {}        — connection detail: per-pair counts, properties, samples</search_hint>\n",
      types.size(), describe_call_form(surface, "type_search='software'", "--type-search software"),
      describe_call_form(surface, "types=['software']", "--types software"),
      describe_call_form(surface, "connections=['P31']", "--connection-types P31"));
  // Called directly because tail_sections would also build the schema overview and the exploration
  // hints, which this document leaves out.
  describe_skills_section(out, graph, surface);
  out += "</graph>";
  return out;
}

// Differs from the overview's listing in that parent links stay visible and supporting types
// remain among the endpoint names. Here the entries are its own copy, so they are sorted and cut
// in place.
void describe_all_connections(std::string& out, const DirGraph& graph, DescribeSurface surface) {
  std::vector<ConnectionTypeOverview> entries = schema_overview_build(graph);
  if (entries.empty()) {
    out += "<connections/>\n";
    return;
  }
  const std::size_t total = entries.size();
  // The threshold and the cut are different numbers: 500 types are listed in full, while 501
  // shrink to the 50 largest and a `more` line of 451.
  if (total <= kAllConnectionsListed) {
    out += "<connections>\n";
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    entries.resize(kListedConnections);
    out += fmt::format("<connections total=\"{}\" shown=\"50\">\n", total);
  }
  for (const ConnectionTypeOverview& e : entries)
    out += fmt::format("  <conn type=\"{}\" count=\"{}\" from=\"{}\" to=\"{}\"{}{}/>\n",
                       xml_escape(e.type), e.count, endpoint_list(e.source_types),
                       endpoint_list(e.target_types), connection_property_list(graph, e),
                       connection_search_attributes(graph, e.type));
  if (total > kAllConnectionsListed)
    out += fmt::format("  <more count=\"{}\" hint=\"{} for specific connection details\"/>\n",
                       total - kListedConnections,
                       describe_call_form(surface, "connections=['TYPE']", "--connection-types TYPE"));
  out += "</connections>\n";
}

namespace overview {

using Lists = std::pair<std::vector<ConnectionCount>, std::vector<ConnectionCount>>;

// Returns the outgoing and incoming lists of one type. If a map is present it is the only source,
// and a type missing from it has no connections. Without a map the figures are computed for this
// one type.
Lists summary_of(const std::optional<ConnectionLists>& map, const DirGraph& graph,
                 const std::string& type) {
  if (map) {
    auto it = map->find(type);
    return it == map->end() ? Lists{} : it->second;
  }
  // An engine error for a single type yields empty lists, so the search document is still
  // completed; that type simply appears without connection rows.
  try {
    ConnectionStats stats = connection_stats(graph, type);
    return {std::move(stats.outgoing), std::move(stats.incoming)};
  } catch (const EngineError&) {
    return {};
  }
}

}  // namespace overview

// Works in two rounds: the matching types with their connections, then the types those connections
// lead to. The second round draws on what the first wrote, so their order is fixed.
std::string describe_type_search(const DirGraph& graph, std::string_view pattern,
                                 DescribeSurface surface) {
  // On graphs of a larger scale the limits shrink, so the answer stays readable: at most 20
  // matches with 5 rows per direction instead of 50 with 10.
  const bool big = user_type_scale(graph) >= 2;
  const std::size_t max_matches = big ? 20 : 50;
  const std::size_t per_match = big ? 5 : 10;
  const std::size_t max_neighbours = big ? 15 : 30;
  const std::size_t per_neighbour = big ? 3 : 5;
  // Lowered once, before the loop, and passed in this form to each candidate check.
  const std::string needle = to_lower_full(pattern);
  std::vector<TypeCount> matches;
  std::vector<TypeCount> all_core;
  for (const TypeIndexEntry& e : type_index_entries_all(graph.type_indices)) {
    if (is_core(graph, e.name)) all_core.push_back({e.name, e.nodes.size()});
    if (auto hit = type_search_candidate(graph, needle, e))
      matches.push_back({std::move(hit->first), hit->second});
  }
  sort_by_count_then_name(matches);
  const std::size_t total = matches.size();
  const std::size_t shown = std::min(total, max_matches);
  std::string out = fmt::format("<type_search pattern=\"{}\" matches=\"{}\"", xml_escape(pattern), total);
  if (shown < total) out += fmt::format(" shown=\"{}\"", shown);
  out += " depth=\"1\">\n";
  if (total == 0) {
    out += "  <no_matches/>\n";
    // With no match the ten largest core types are offered instead. Being a stable sort, it leaves
    // equal counts in index order.
    std::stable_sort(all_core.begin(), all_core.end(),
                     [](const TypeCount& a, const TypeCount& b) { return a.count > b.count; });
    if (!all_core.empty()) {
      out += "  <suggestion>No types match. Largest types in graph:\n";
      for (std::size_t i = 0; i < all_core.size() && i < 10; ++i)
        out += fmt::format("    {} ({})\n", xml_escape(all_core[i].name), all_core[i].count);
      out += "  </suggestion>\n";
    }
    out += "</type_search>";
    return out;
  }
  // Filled only when the connectivity is already cached; this function does not trigger the scan
  // itself. If it stays empty, summary_of asks for each type separately.
  std::optional<ConnectionLists> map;
  if (std::optional<std::vector<TypeConnectivity>> rows = cached_type_connectivity(graph)) {
    map.emplace();
    for (const TypeConnectivity& row : *rows) {
      (*map)[row.source_type].first.push_back({row.connection_type, row.target_type, row.count});
      (*map)[row.target_type].second.push_back({row.connection_type, row.source_type, row.count});
    }
    // Only the first few rows per type are written, so the largest must come first.
    // describe_overview_small sorts the same kind of lists by name instead.
    auto by_count = [](const ConnectionCount& a, const ConnectionCount& b) { return a.count > b.count; };
    for (auto& [type, lists] : *map) {
      std::stable_sort(lists.first.begin(), lists.first.end(), by_count);
      std::stable_sort(lists.second.begin(), lists.second.end(), by_count);
    }
  }
  // Complete before the first match is written, so a match further down the list is not also taken
  // for a neighbour. Matches beyond the cut are not in it and may still appear as neighbours.
  std::set<std::string, std::less<>> shown_names;
  for (std::size_t i = 0; i < shown; ++i) shown_names.insert(matches[i].name);
  std::map<std::string, std::uint64_t, std::less<>> weights;
  for (std::size_t i = 0; i < shown; ++i) {
    out += fmt::format("  <match name=\"{}\" count=\"{}\">\n", xml_escape(matches[i].name),
                       matches[i].count);
    const Lists lists = summary_of(map, graph, matches[i].name);
    for (std::size_t k = 0; k < lists.first.size() && k < per_match; ++k) {
      const ConnectionCount& c = lists.first[k];
      out += fmt::format("    <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n",
                         xml_escape(c.connection_type), xml_escape(c.other_type), c.count);
      // Only rows actually written add weight, so each neighbour can be traced to a line above. A
      // type reached by an outgoing row of 5 and an incoming row of 3 gets weight 8.
      if (!shown_names.contains(c.other_type)) weights[c.other_type] += c.count;
    }
    for (std::size_t k = 0; k < lists.second.size() && k < per_match; ++k) {
      const ConnectionCount& c = lists.second[k];
      out += fmt::format("    <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n",
                         xml_escape(c.connection_type), xml_escape(c.other_type), c.count);
      if (!shown_names.contains(c.other_type)) weights[c.other_type] += c.count;
    }
    out += "  </match>\n";
  }
  std::vector<TypeCount> neighbours;
  for (const auto& [name, w] : weights) neighbours.push_back({name, w});
  // The weight decides order and cut only. The count printed below is the neighbour's number of
  // nodes.
  sort_by_count_then_name(neighbours);
  if (neighbours.size() > max_neighbours) neighbours.resize(max_neighbours);
  out += "  <connected depth=\"1\">\n";
  for (const TypeCount& nb : neighbours) {
    const Lists lists = summary_of(map, graph, nb.name);
    out += fmt::format("    <type name=\"{}\" count=\"{}\"", xml_escape(nb.name),
                       graph.type_node_count(nb.name));
    // A neighbour can lack rows although a match led to it, for instance when summary_of caught an
    // error. It is then closed as an empty element.
    if (lists.first.empty() && lists.second.empty()) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    for (std::size_t k = 0; k < lists.first.size() && k < per_neighbour; ++k)
      out += fmt::format("      <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n",
                         xml_escape(lists.first[k].connection_type),
                         xml_escape(lists.first[k].other_type), lists.first[k].count);
    for (std::size_t k = 0; k < lists.second.size() && k < per_neighbour; ++k)
      out += fmt::format("      <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n",
                         xml_escape(lists.second[k].connection_type),
                         xml_escape(lists.second[k].other_type), lists.second[k].count);
    out += "    </type>\n";
  }
  out += "  </connected>\n";
  out += fmt::format("  <hint>Use {} for properties + samples.</hint>\n",
                     describe_call_form(surface, "types=['TypeName']", "--types TypeName"));
  out += "</type_search>";
  return out;
}

}  // namespace tovlex::introspection
