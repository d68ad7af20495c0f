/*
 * Answers four CALL procedures over a code graph: tests reached from changed files through
 * imports, differences between two revisions, functions nothing uses, and a fresh count of edge
 * types. The dispatcher at the end picks a runner by name; the runner reads its parameters,
 * resolves the yielded columns, walks the graph and builds rows. The runners share no state but
 * the graph. The affected_tests and dead_code walks each have a direct route over the edge slots
 * of an unforked in-memory graph and a general route through the backend, so a changed rule must
 * be changed on both.
 */
#include "engine/languages/cypher/executor/procedures/code_analysis_procedures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/value_debug.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_view.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Being noreturn matters to the callers: they dereference an iterator or optional right after the
// check that calls this, with no else branch.
[[noreturn]] void analysis_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// The key is rebuilt from the name on each call. Loops over many nodes, as in run_dead_code, build
// their keys once outside the loop instead.
std::optional<Value> analysis_property(const DirGraph& graph, std::uint32_t node,
                                       std::string_view name) {
  return graph.backend.node_property(node, InternedKey::from_name(name));
}

// Only a Boolean true counts. An absent property, a null, the number 1 and the text 'true' are all
// read as false.
bool analysis_flag_true(const std::optional<Value>& v) {
  return v && v->tag() == ValueTag::Boolean && v->as_bool();
}

// Same strictness as analysis_flag_true: a parameter of another type is not refused but read as
// false, which leaves the option off.
bool analysis_param_true(const ProcedureParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it != params.end() && it->second.tag() == ValueTag::Boolean && it->second.as_bool();
}

// ---- affected_tests ----

std::vector<std::string> affected_files_param(const ProcedureParams& params,
                                              std::string_view name) {
  // Accepts a list, a string holding a bracketed list, or one plain path. Only an absent parameter
  // or a value that is neither list nor string is refused; an empty list is valid and gives the
  // caller an empty result.
  auto it = params.find("files");
  if (it == params.end())
    analysis_fail(fmt::format(
        "CALL {}: missing required parameter 'files'. Use map syntax \u2014 e.g. CALL "
        "{}({{files: ['src/foo.py'], max_depth: 5}}).",
        name, name));
  const Value& v = it->second;
  std::vector<std::string> paths;
  if (v.is_list()) {
    // Items that are not strings are skipped without an error, so ['a.py', 3] yields just 'a.py'.
    for (const Value& item : v.as_list())
      if (item.is_string()) paths.emplace_back(item.as_str());
  } else if (v.is_string()) {
    const std::string_view text = v.as_str();
    // A leading bracket marks a list that arrived as text, so it is parsed by the executor's own
    // coercion. Any other text is one path: 'src/a.py' gives a single entry, and so does the empty
    // string.
    if (!text.empty() && text.front() == '[') {
      for (const Value& item : executor::value_as_list(v))
        if (item.is_string()) paths.emplace_back(item.as_str());
    } else {
      paths.emplace_back(text);
    }
  } else {
    analysis_fail(fmt::format("CALL {}: parameter 'files' must be a list of file paths (got {}).",
                              name, value_debug_text(v)));
  }
  return paths;
}

// Turns the parameter into a hop limit and never throws. Absent or non-numeric values give 10, and
// anything below 1 gives 0, at which the walk expands no file and the result is empty.
std::uint64_t affected_max_depth(const ProcedureParams& params) {
  auto it = params.find("max_depth");
  if (it == params.end()) return 10;
  const Value& v = it->second;
  if (v.is_int64()) return v.as_int64() < 1 ? 0 : static_cast<std::uint64_t>(v.as_int64());
  if (v.is_float64()) {
    // The fraction is cut off before the tests, so 2.9 becomes 2 and 0.5 becomes 0. The range
    // tests must stay ahead of the cast, because converting NaN, a negative or a too large double
    // to an unsigned integer is undefined in C++.
    const double d = std::trunc(v.as_float64());
    if (std::isnan(d) || d <= 0) return 0;
    // The bound is 2 to the power 64, one more than the largest result; infinity lands here too
    // and means no practical limit.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return 10;
}

// The sources of one edge type's edges grouped by target, read in one pass over the edge slots
// of an in-memory graph; empty (false) on other backends, whose edges are walked per node.
struct ImporterLists {
  // The sources of node n sit in `sources` from offsets[n] up to, but not including, offsets[n +
  // 1]. The extra last entry closes the range of the last node.
  std::vector<std::uint32_t> offsets;  // node bound + 1 entries
  std::vector<std::uint32_t> sources;
  explicit operator bool() const noexcept { return !offsets.empty(); }
  std::span<const std::uint32_t> of(std::uint32_t node) const {
    // A node index past the bound has no list here, and the test keeps offsets[node + 1] inside
    // the array.
    if (node + 1 >= offsets.size()) return {};
    return std::span<const std::uint32_t>(sources).subspan(offsets[node],
                                                           offsets[node + 1] - offsets[node]);
  }
};

// Counted in expanded files, not edges. Below it the walk follows edges node by node, so a small
// search does not pay for a pass over the whole graph.
constexpr std::size_t kImporterListThreshold = 4096;

// Builds the lists by counting sort. With three nodes and the edges 1 to 0, 0 to 2 and 5 to 2, the
// counts stored one place to the right are [0,1,0,2] and their running sum is [0,1,1,3]: node 0
// owns sources[0], node 1 nothing, node 2 the last two.
ImporterLists importer_lists(const DirGraph& graph, InternedKey type) {
  ImporterLists out;
  // Returning with empty offsets is the signal to the caller to stay with the backend's own edge
  // iterator.
  if (graph.backend.is_forked() || graph.backend.as_disk() != nullptr) return out;
  const NodeGraph* slots = graph.backend.memory_edge_slots();
  if (slots == nullptr) return out;
  const std::size_t edge_slots = slots->edge_slot_count();
  const EdgeLinks* links = slots->edge_links();
  // One pass over the slots (the records are large); the pairs are then grouped by target.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t e = 0; e < edge_slots; ++e) {
    const EdgeData* data = slots->edge_weight(static_cast<std::uint32_t>(e));
    // A slot without edge data is skipped before its links are read.
    if (data == nullptr || data->connection_type != type) continue;
    // In the links, node[1] is the target and node[0] the source. The pair puts the target first
    // because the lists are grouped by it.
    pairs.emplace_back(links[e].node[1], links[e].node[0]);
  }
  // The array has at least one entry even when no edge matches, so the result still tests as true
  // and the caller does not go back to the slower route.
  out.offsets.assign(slots->node_slot_count() + 1, 0);
  for (const auto& [target, source] : pairs)
    if (target + 1 < out.offsets.size()) ++out.offsets[target + 1];
  for (std::size_t i = 1; i < out.offsets.size(); ++i) out.offsets[i] += out.offsets[i - 1];
  out.sources.resize(out.offsets.back());
  // A second copy of the start positions serves as write cursors. Advancing `offsets` itself would
  // destroy the ranges that `of` reads.
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (const auto& [target, source] : pairs)
    if (target + 1 < out.offsets.size()) out.sources[fill[target]++] = source;
  return out;
}

// Walks IMPORTS edges backwards from the given files, breadth first, and reports the reached files
// flagged as tests with their distance in hops. If test.py imports b.py and b.py imports a.py, a
// change to a.py reports test.py at depth 2.
std::vector<ResultRow> run_affected_tests(const DirGraph& graph, std::string_view name,
                                          const ProcedureParams& params,
                                          const std::vector<YieldItem>& items) {
  const std::vector<std::string> paths = affected_files_param(params, name);
  // An empty path list ends the call before the YIELD columns are looked at, so that refusal is
  // not raised for it.
  if (paths.empty()) return {};
  const std::uint64_t max_depth = affected_max_depth(params);
  const std::optional<std::string> file_col = yield_output_name(items, "test_file");
  const std::optional<std::string> depth_col = yield_output_name(items, "depth");
  if (!file_col && !depth_col)
    analysis_fail(
        fmt::format("CALL {}: must YIELD at least one of 'test_file', 'depth'.", name));
  const std::optional<NodeList> files = graph.nodes_of_type("File");
  if (!files) return {};

  // Taken before the first node read and held until return, so it covers both the walk and the
  // later reading of the reached files.
  PinGuard pin = graph.backend.pin_reads();
  // Depth by node index (grown on demand), and the visited nodes in visit order, which is also
  // the breadth-first queue: each node is expanded at most once.
  constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> depth_of;
  std::vector<std::uint32_t> visited;
  // The first visit wins. Since the queue is worked in order of depth, the first depth recorded
  // for a node is also its smallest, and cycles of imports end here.
  const auto visit = [&](std::uint32_t node, std::uint32_t depth) {
    // Growing to at least double keeps the number of resizes low: with 100 entries, node 120 grows
    // the table to 200. The new entries must be kUnvisited, as zero would mark them as starting
    // files.
    if (node >= depth_of.size()) depth_of.resize(std::max<std::size_t>(node + 1, depth_of.size() * 2), kUnvisited);
    if (depth_of[node] != kUnvisited) return;
    depth_of[node] = depth;
    visited.push_back(node);
  };
  // All starting files enter the queue at depth 0 before any is expanded, which is what makes the
  // depths shortest distances over the whole set. A path given twice is queued once.
  for (const std::string& path : paths) {
    // The type's id map finds the file: the last File whose id is this very text.
    std::optional<std::uint32_t> seed;
    for (std::uint32_t node : graph.lookup_all_by_id("File", Value::string(path))) {
      std::optional<Value> id = graph.backend.node_id(node);
      if (id && id->is_string() && id->as_str() == path) seed = node;
    }
    // A path that matches no File node is passed over; the other paths still count.
    if (seed) visit(*seed, 0);
  }
  const InternedKey imports = InternedKey::from_name("IMPORTS");
  std::optional<ImporterLists> importers;
  // Runs by index because `visit` appends to the vector during the loop, which can move its
  // storage and would invalidate iterators.
  for (std::size_t next = 0; next < visited.size(); ++next) {
    const std::uint32_t node = visited[next];
    const std::uint32_t depth = depth_of[node];
    // A node at the limit keeps its own place in the result but its importers are not followed.
    // With max_depth 1, only direct importers are found.
    if (depth >= max_depth) continue;
    // A search that spreads far reads the importers from one sequential pass over the edges
    // instead of following every node's edge chain through memory.
    if (!importers && next == kImporterListThreshold) importers = importer_lists(graph, imports);
    // The optional says the lists were tried, and the inner test says they exist. On a backend
    // without slots the attempt is made once and the walk goes on with the iterator below.
    if (importers && *importers) {
      for (std::uint32_t source : importers->of(node)) visit(source, depth + 1);
      continue;
    }
    NeighborEdgeIter in = graph.backend.neighbor_edges(node, tovlex::Direction::Incoming, imports);
    while (std::optional<std::pair<std::uint32_t, std::uint32_t>> hit = in.next())
      visit(hit->first, depth + 1);
  }

  // The reached files are read in node order (the rows are sorted by path below anyway), which
  // walks the node records and columns front to back instead of in breadth-first order.
  const InternedKey test_key = InternedKey::from_name("is_test");
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (std::uint32_t node = 0; node < depth_of.size(); ++node) {
    const std::uint32_t depth = depth_of[node];
    // Depth 0 marks the files passed in. They are left out even when they are tests themselves, so
    // the rows name only files reached through an import.
    if (depth == 0 || depth == kUnvisited) continue;
    // Both branches apply the same rule, a Boolean true is_test and a string id. This one reads
    // through a node view by reference; the disk branch below fetches each value on its own.
    if (graph.backend.as_disk() == nullptr) {
      const std::optional<NodeView> view = graph.backend.node_view(node);
      if (!view) continue;
      const ValueRef flag = view->property_ref(test_key);
      if (!flag || flag->tag() != ValueTag::Boolean || !flag->as_bool()) continue;
      const ValueRef id = view->id_ref();
      if (id && id->is_string()) found.emplace_back(std::string(id->as_str()), depth);
      continue;
    }
    if (!analysis_flag_true(graph.backend.node_property(node, test_key))) continue;
    std::optional<Value> id = graph.backend.node_id(node);
    if (id && id->is_string()) found.emplace_back(std::string(id->as_str()), depth);
  }
  // By path; a path reached as two nodes keeps the nearer depth first.
  std::sort(found.begin(), found.end());
  std::vector<ResultRow> rows;
  rows.reserve(found.size());
  for (auto& [path, depth] : found) {
    ResultRow row;
    if (file_col) row.bind_value(*file_col, Value::string(path));
    if (depth_col) row.bind_value(*depth_col, Value::int64(static_cast<std::int64_t>(depth)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- rev_diff ----

std::string rev_diff_text_param(const ProcedureParams& params, std::string_view name,
                                std::string_view key) {
  // Checks both revisions the same way: absent and non-string values are refused with the
  // parameter named, so the runner can use the text as it is.
  auto it = params.find(std::string(key));
  if (it == params.end())
    analysis_fail(fmt::format(
        "CALL {}: missing required parameter '{}'. Use map syntax \u2014 e.g. CALL {}({{from: "
        "'v1', to: 'v2'}}).",
        name, key, name));
  if (!it->second.is_string())
    analysis_fail(fmt::format("CALL {}: parameter '{}' must be a string, got {}", name, key,
                              value_debug_text(it->second)));
  return std::string(it->second.as_str());
}

// Gives the first position of a revision in a node's list. That position is also the index into
// the node's rev_fp list, so the two lists must run in parallel.
std::optional<std::size_t> rev_position(const ValueList& revs, const std::string& rev) {
  for (std::size_t i = 0; i < revs.size(); ++i)
    if (revs[i].is_string() && revs[i].as_str() == rev) return i;
  return std::nullopt;
}

// The result is a string value for any input, and the sort in run_rev_diff depends on that because
// it calls as_str on the qualified name without a test.
Value rev_text_cell(const std::optional<Value>& v) {
  if (!v || v->is_null()) return Value::string(v ? v->to_display_string() : std::string());
  if (v->is_string()) return *v;
  return Value::string(v->to_display_string());
}

// Puts each node into a bucket by which of the two revisions its `revs` list holds: only `to` is
// added, only `from` is removed, both with differing fingerprints is changed. Nodes with neither,
// or with equal fingerprints, give no row.
std::vector<ResultRow> run_rev_diff(const DirGraph& graph, std::string_view name,
                                    const ProcedureParams& params,
                                    const std::vector<YieldItem>& items) {
  const std::string from = rev_diff_text_param(params, name, "from");
  const std::string to = rev_diff_text_param(params, name, "to");
  // Left empty this means no filter. A node_type that is neither string nor list, or a list
  // without any string, also leaves it empty, and then all nodes are compared.
  std::optional<std::vector<std::string>> types;
  if (auto it = params.find("node_type"); it != params.end()) {
    if (it->second.is_string()) {
      types = std::vector<std::string>{std::string(it->second.as_str())};
    } else if (it->second.is_list()) {
      std::vector<std::string> named;
      for (const Value& t : it->second.as_list())
        if (t.is_string()) named.emplace_back(t.as_str());
      if (!named.empty()) types = std::move(named);
    }
  }
  const std::optional<std::string> cols[6] = {
      yield_output_name(items, "bucket"), yield_output_name(items, "type"),
      yield_output_name(items, "qualified_name"), yield_output_name(items, "name"),
      yield_output_name(items, "file"), yield_output_name(items, "line")};

  std::vector<std::uint32_t> candidates;
  if (types) {
    for (const std::string& type : *types)
      if (std::optional<NodeList> list = graph.nodes_of_type(type)) list->append_to(candidates);
  } else {
    NodeIndexIter all = graph.backend.node_indices();
    while (std::optional<std::uint32_t> n = all.next()) candidates.push_back(*n);
  }

  PinGuard pin = graph.backend.pin_reads();
  // These two are gathered over the candidates while they are sorted into buckets, since the
  // checks after the loop need the complete set. With a node_type filter they describe only the
  // nodes of those types.
  bool has_revs = false;
  std::set<std::string> available;
  std::vector<std::pair<std::uint32_t, std::string_view>> found;
  for (std::uint32_t node : candidates) {
    std::optional<Value> revs = analysis_property(graph, node, "revs");
    if (!revs || !revs->is_list()) continue;
    has_revs = true;
    const ValueList& list = revs->as_list();
    // Collected before the node can be skipped, so the error message can list revisions that
    // neither parameter named.
    for (const Value& r : list)
      if (r.is_string()) available.emplace(r.as_str());
    const std::optional<std::size_t> at_from = rev_position(list, from);
    // With revs ['v1','v2'] and rev_fp ['a','b'], from 'v1' is position 0 and to 'v2' is position
    // 1, so 'a' is compared with 'b' and the node is changed.
    const std::optional<std::size_t> at_to = rev_position(list, to);
    if (!at_from && !at_to) continue;
    if (!at_from) {
      found.emplace_back(node, "added");
    } else if (!at_to) {
      found.emplace_back(node, "removed");
    } else {
      std::optional<Value> fps = analysis_property(graph, node, "rev_fp");
      // A node in both revisions needs a fingerprint for each to be compared. Without the list, or
      // with one too short for either position, it is not reported.
      if (!fps || !fps->is_list()) continue;
      const ValueList& fp = fps->as_list();
      if (*at_from >= fp.size() || *at_to >= fp.size()) continue;
      if (!(fp[*at_from] == fp[*at_to])) found.emplace_back(node, "changed");
    }
  }
  if (!has_revs)
    analysis_fail(fmt::format(
        "CALL {}: this graph has no `revs` property \u2014 it is not a multi-rev graph. Build one "
        "with a multi-rev code-graph builder (sorbix: build --revs v1,v2).",
        name));
  // A revision counts as present when at least one candidate carries it. Without this test a
  // misspelt name would report every node of the other revision as added or removed.
  for (const std::string* rev : {&from, &to}) {
    if (!available.contains(*rev))
      analysis_fail(fmt::format("CALL {}: revision {} is not present in this graph. Available "
                                "revs: [{}].",
                                name, debug_quote(*rev), fmt::join(available, ", ")));
  }

  // Keeps the sort keys next to the finished row, because the row itself holds them only if the
  // query yielded those columns.
  struct RevRow {
    std::string_view bucket;
    Value qualified;
    ResultRow row;
  };
  std::vector<RevRow> out;
  out.reserve(found.size());
  for (const auto& [node, bucket] : found) {
    RevRow r{bucket, rev_text_cell(graph.backend.node_id(node)), {}};
    std::string type_name;
    if (std::optional<InternedKey> key = graph.backend.node_type_of(node))
      if (const std::string* t = graph.interner.find(*key)) type_name = *t;
    std::optional<Value> file = analysis_property(graph, node, "file_path");
    std::optional<Value> line = analysis_property(graph, node, "line_number");
    // The order must match `cols` above, since the loop below pairs the two arrays by index.
    const Value cells[6] = {Value::string(bucket), Value::string(type_name), r.qualified,
                            rev_text_cell(graph.backend.node_title(node)),
                            file ? *file : Value::null(), line ? *line : Value::null()};
    for (int i = 0; i < 6; ++i)
      if (cols[i]) r.row.bind_value(*cols[i], cells[i]);
    out.push_back(std::move(r));
  }
  // Buckets compare as text, which puts added before changed before removed. Rows equal in bucket
  // and qualified name keep the order of the candidates.
  std::stable_sort(out.begin(), out.end(), [](const RevRow& a, const RevRow& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    return a.qualified.as_str() < b.qualified.as_str();
  });
  std::vector<ResultRow> rows;
  rows.reserve(out.size());
  for (RevRow& r : out) rows.push_back(std::move(r.row));
  return rows;
}

// ---- dead_code ----

bool dead_code_protected_name(std::string_view id) {
  // Looks at the part after the last dot or colon: 'app::main' gives 'main' and 'pkg.Cls.__init__'
  // gives '__init__', both protected. An id without separators is tested whole.
  const std::size_t cut = id.find_last_of(".:");
  const std::string_view last = cut == std::string_view::npos ? id : id.substr(cut + 1);
  if (last == "main") return true;
  return last.size() >= 2 && last.starts_with("__") && last.ends_with("__");
}

// Whether one of the node's edges in direction `d` has a type of `types` (removed disk edges
// left out).
bool dead_code_has_edge(const DirGraph& graph, const DiskGraph* disk, std::uint32_t node,
                        tovlex::Direction d, std::span<const InternedKey> types) {
  // Stops at the first edge that counts. The type test comes first, so the endpoint record of a
  // disk edge is read only for edges that could decide the answer.
  EdgeCursor cursor = graph.backend.edges_directed(node, d);
  while (std::optional<EdgeRef> e = cursor.next()) {
    if (std::find(types.begin(), types.end(), e->connection_type) == types.end()) continue;
    if (disk != nullptr && (e->edge == kNoIndex || disk->edge_endpoint(e->edge).tombstone()))
      continue;
    return true;
  }
  return false;
}

// Whether an in-memory node is used: an incoming edge of a use type, or an outgoing DECORATES.
// Reads the slot links directly; the incoming list is tried first because nearly every function
// of a code graph is called, and its first incoming edge usually says so.
bool dead_code_slot_used(const NodeGraph& slots, std::uint32_t node,
                         std::span<const InternedKey> use_types, InternedKey decorates) {
  // An index past the slots is reported as not used; keep_unused then decides, and drops the node
  // if it has no id.
  if (node >= slots.node_slot_count()) return false;
  const NodeLinks* nodes = slots.node_links();
  const EdgeLinks* links = slots.edge_links();
  const std::optional<EdgeData>* weights = slots.edge_weights();
  // Index 1 of `next` chains the incoming edges and index 0 the outgoing ones, each ending in
  // kNoIndex. The weights are dereferenced without a test, so the chains must hold only edges with
  // data.
  for (std::uint32_t e = nodes[node].next[1]; e != kNoIndex; e = links[e].next[1]) {
    const InternedKey type = weights[e]->connection_type;
    if (std::find(use_types.begin(), use_types.end(), type) != use_types.end()) return true;
  }
  for (std::uint32_t e = nodes[node].next[0]; e != kNoIndex; e = links[e].next[0])
    if (weights[e]->connection_type == decorates) return true;
  return false;
}

// Reports functions with no incoming edge of a use type and no outgoing DECORATES edge, after
// leaving out tests, protected names and, on request, public functions. A function calling itself
// has an incoming CALLS edge and therefore counts as used.
std::vector<ResultRow> run_dead_code(const DirGraph& graph, std::string_view name,
                                     const ProcedureParams& params,
                                     const std::vector<YieldItem>& items) {
  const std::optional<std::string> node_col = yield_output_name(items, "node");
  if (!node_col) {
    std::vector<std::string> yielded;
    for (const YieldItem& item : items) yielded.push_back(debug_quote(item.name));
    analysis_fail(fmt::format("CALL {}: must YIELD '{}'. Got [{}].", name, "node",
                              fmt::join(yielded, ", ")));
  }
  const bool exclude_public = analysis_param_true(params, "exclude_public");
  const bool include_tests = analysis_param_true(params, "include_tests");
  const std::optional<NodeList> functions = graph.nodes_of_type("Function");
  if (!functions) return {};

  // DECORATES appears in both sets: being decorated and decorating something else each keep a
  // function out of the result.
  const InternedKey use_edges[] = {
      InternedKey::from_name("CALLS"), InternedKey::from_name("REFERENCES_FN"),
      InternedKey::from_name("HANDLES"), InternedKey::from_name("IMPLEMENTED_BY"),
      InternedKey::from_name("DECORATES")};
  const InternedKey decorates[] = {InternedKey::from_name("DECORATES")};
  const InternedKey is_test = InternedKey::from_name("is_test");
  const InternedKey visibility = InternedKey::from_name("visibility");
  PinGuard pin = graph.backend.pin_reads();
  const DiskGraph* disk = graph.backend.as_disk();
  std::vector<ResultRow> rows;
  // The rules past the edge tests, for the few functions those leave.
  auto keep_unused = [&](std::uint32_t node) {
    std::optional<Value> id = graph.backend.node_id(node);
    if (!id) return;
    if (!include_tests && analysis_flag_true(graph.backend.node_property(node, is_test))) return;
    if (exclude_public) {
      std::optional<Value> vis = graph.backend.node_property(node, visibility);
      if (vis && vis->is_string()) {
        const std::string_view v = vis->as_str();
        // The words are compared exactly, so 'Public' is not treated as public. A missing or
        // non-string visibility leaves the function in the result.
        if (v == "pub" || v == "public" || v == "export" || v == "exported") return;
      }
    }
    if (id->is_string() && dead_code_protected_name(id->as_str())) return;
    ResultRow row;
    row.bind_node(*node_col, node);
    rows.push_back(std::move(row));
  };
  // Every rule only drops a node, so the edge tests, which drop nearly every function of a real
  // code graph, run first. On an unforked in-memory graph they read the slot links directly, and
  // the first incoming edge of a function some way ahead is fetched early: those reads land all
  // over the edge slots, and waiting for each in turn would be most of the time.
  const NodeGraph* slots = graph.backend.is_forked() || disk != nullptr
                               ? nullptr
                               : graph.backend.memory_edge_slots();
  if (slots == nullptr) {
    functions->for_each([&](std::uint32_t node) {
      if (dead_code_has_edge(graph, disk, node, tovlex::Direction::Incoming, use_edges)) return;
      if (dead_code_has_edge(graph, disk, node, tovlex::Direction::Outgoing, decorates)) return;
      keep_unused(node);
    });
    return rows;
  }
  constexpr std::size_t kDeadCodePrefetchAhead = 16;
  const std::vector<std::uint32_t> nodes = functions->to_vec();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i + kDeadCodePrefetchAhead < nodes.size()) {
      const std::uint32_t later = nodes[i + kDeadCodePrefetchAhead];
      if (later < slots->node_slot_count()) {
        // This is the same chain head dead_code_slot_used will read first for that node. Nodes
        // without incoming edges have nothing to fetch.
        const std::uint32_t e = slots->node_links()[later].next[1];
        if (e != kNoIndex) __builtin_prefetch(slots->edge_weights() + e);
      }
    }
    if (!dead_code_slot_used(*slots, nodes[i], use_edges, decorates[0])) keep_unused(nodes[i]);
  }
  return rows;
}

// ---- refresh_stats ----

std::vector<ResultRow> run_refresh_stats(const DirGraph& graph, std::string_view name,
                                         const std::vector<YieldItem>& items) {
  const std::optional<std::string> cols[4] = {
      yield_output_name(items, "src_type"), yield_output_name(items, "edge_type"),
      yield_output_name(items, "tgt_type"), yield_output_name(items, "count")};
  // Must come before the cache is cleared, so that a refused call leaves the cached counts in
  // place.
  if (!cols[0] && !cols[1] && !cols[2] && !cols[3])
    analysis_fail(fmt::format(
        "CALL {}: must YIELD at least one of 'src_type', 'edge_type', 'tgt_type', 'count'.",
        name));
  // Clearing the cached value first makes the call on the next line count again instead of
  // returning the stored triples.
  graph.set_type_connectivity(std::nullopt);
  std::vector<TypeConnectivity> triples = graph.type_connectivity();
  std::sort(triples.begin(), triples.end(), [](const TypeConnectivity& a, const TypeConnectivity& b) {
    return std::tie(a.source_type, a.connection_type, a.target_type) <
           std::tie(b.source_type, b.connection_type, b.target_type);
  });
  std::vector<ResultRow> rows;
  rows.reserve(triples.size());
  for (const TypeConnectivity& t : triples) {
    ResultRow row;
    if (cols[0]) row.bind_value(*cols[0], Value::string(t.source_type));
    if (cols[1]) row.bind_value(*cols[1], Value::string(t.connection_type));
    if (cols[2]) row.bind_value(*cols[2], Value::string(t.target_type));
    if (cols[3]) row.bind_value(*cols[3], Value::int64(static_cast<std::int64_t>(t.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The match is exact, so the caller passes the name in lower case. A name added here also needs a
// branch in the dispatcher below, which aborts the process on a name it does not know.
bool is_code_analysis_procedure(std::string_view lowered) {
  return lowered == "affected_tests" || lowered == "rev_diff" || lowered == "dead_code" ||
         lowered == "refresh_stats";
}

// Call this only with a name is_code_analysis_procedure accepts. Bad arguments throw and can be
// reported to the user, while a wrong name is a routing mistake in the program and ends it.
std::vector<ResultRow> execute_code_analysis_procedure(const DirGraph& graph,
                                                       std::string_view lowered,
                                                       const ProcedureParams& params,
                                                       const std::vector<YieldItem>& yield_items) {
  if (lowered == "affected_tests") return run_affected_tests(graph, lowered, params, yield_items);
  if (lowered == "rev_diff") return run_rev_diff(graph, lowered, params, yield_items);
  if (lowered == "dead_code") return run_dead_code(graph, lowered, params, yield_items);
  if (lowered == "refresh_stats") return run_refresh_stats(graph, lowered, yield_items);
  std::fprintf(stderr,
               "internal error: entered unreachable code: non-analysis procedure routed to "
               "analysis dispatcher: %.*s\n",
               static_cast<int>(lowered.size()), lowered.data());
  std::abort();
}

}  // namespace tovlex::cypher
