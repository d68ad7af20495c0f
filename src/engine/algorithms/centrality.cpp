/*
 * Scores the nodes of a graph by degree, closeness, betweenness and PageRank, and counts
 * relationship ends for title lists and the orphan test. Degree counts straight into arrays
 * indexed by node. The other three scores map the scoped nodes to dense positions 0 to n - 1, copy
 * the admitted edges into compressed rows, compute on those rows, and turn positions back into
 * node indices when the scores are written. Scores come from complete runs: once a stop is
 * noticed, the run throws instead of returning partial sums.
 */
#include "engine/algorithms/centrality.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/algorithms/algorithm_arguments.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/debug_text.h"
#include "engine/util/parallel.h"

namespace tovlex::centrality {

namespace ga = graph_algorithms;

namespace {

// Degree centrality looks at the clock once per this many live edges.
constexpr std::uint64_t kDegreeEdgeCheckInterval = std::uint64_t{1} << 20;
// Edge slots a chunk of the parallel degree count takes (a divisor of the check interval).
constexpr std::size_t kDegreeEdgeChunk = std::size_t{1} << 16;
// The parallel degree count keeps one counter array per slot range while the arrays together
// hold at most this many counters; beyond, the ranges share one array of atomic counters.
constexpr std::size_t kDegreePrivateCounterCap = std::size_t{1} << 22;
// Sequential closeness and betweenness look at the clock before every this many sources, and
// inside each source's search through a WorkMeter.
constexpr std::size_t kCentralitySourceCheckInterval = 10;
// Parallel closeness looks at the clock before the first source of each chunk and then before
// every this many sources of the chunk.
constexpr std::size_t kClosenessParallelCheckInterval = 10;

// Neighbour lists over positions, one flat array (compressed rows).
struct CentralityCsr {
  // Row p is targets[offsets[p]] up to, but not including, targets[offsets[p + 1]]; two equal
  // neighbouring offsets are an empty row.
  std::vector<std::size_t> offsets;  // n + 1 entries
  std::vector<std::uint32_t> targets;

  // A default-built value has no offsets at all, and without the test 0 - 1 would wrap to a huge
  // row count.
  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  const std::uint32_t* begin(std::size_t p) const { return targets.data() + offsets[p]; }
  const std::uint32_t* end(std::size_t p) const { return targets.data() + offsets[p + 1]; }
};

// Builds rows from (row, entry) pairs, keeping the pairs' order within each row.
CentralityCsr centrality_csr_from_pairs(std::size_t n,
                                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  CentralityCsr csr;
  csr.offsets.assign(n + 1, 0);
  // Counts go one slot to the right, so that the running sum turns slot p into the start of row p.
  // With n = 3 and the pairs (0,2), (2,1), (0,1) the counts are 0,2,0,1 and the offsets 0,2,2,3;
  // the targets become 2,1,1, with row 1 empty.
  for (const auto& [row, entry] : pairs) ++csr.offsets[row + 1];
  for (std::size_t p = 0; p < n; ++p) csr.offsets[p + 1] += csr.offsets[p];
  csr.targets.resize(pairs.size());
  // A second copy of the row starts serves as write cursors, because `offsets` itself has to keep
  // the starts.
  std::vector<std::size_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
  for (const auto& [row, entry] : pairs) csr.targets[fill[row]++] = entry;
  return csr;
}

// Sorts every row ascending and drops repeated entries, reading the limits through `meter`.
void centrality_csr_sort_unique(CentralityCsr& csr, ga::WorkMeter& meter) {
  const std::size_t n = csr.size();
  std::size_t out = 0;
  // The old start of the current row is carried here, since offsets[p] is overwritten with the
  // compacted start while offsets[p + 1] still holds the old end that the next round needs.
  std::size_t row_start = 0;
  for (std::size_t p = 0; p < n; ++p) {
    std::uint32_t* b = csr.targets.data() + row_start;
    meter.check(1 + (csr.offsets[p + 1] - row_start));
    std::uint32_t* e = csr.targets.data() + csr.offsets[p + 1];
    std::sort(b, e);
    std::uint32_t* last = std::unique(b, e);
    row_start = csr.offsets[p + 1];
    csr.offsets[p] = out;
    // Rows are compacted in place. `out` never passes the start of the row being read, so no
    // unread entry is overwritten. Rows {2,1,2} and {0} with offsets 0,3,4 end as targets 1,2,0
    // with offsets 0,2,3.
    for (std::uint32_t* it = b; it != last; ++it) csr.targets[out++] = *it;
  }
  csr.offsets[n] = out;
  csr.targets.resize(out);
}

std::optional<ga::TypeKeys> centrality_keys(const std::optional<std::vector<std::string>>& names) {
  return ga::connection_type_keys(names);
}

// An explicit choice wins over the threshold. The size is whatever the caller passes: closeness
// gives its number of sources, betweenness and PageRank the node count.
bool use_parallel(std::optional<bool> forced, std::size_t size) {
  if (forced) return *forced;
  return size >= kParallelThreshold;
}

// ---- closeness ----

// The closeness of one source: a breadth-first search over the in-neighbour rows, the limits read
// through `meter` as it goes; none when they were reached. The buffers are left as they were
// found (distances -1, lists empty).
std::optional<double> closeness_of_source(const CentralityCsr& in, std::size_t s, bool normalized,
                                          std::size_t n, std::vector<std::int64_t>& dist,
                                          std::vector<std::uint32_t>& frontier,
                                          std::vector<std::uint32_t>& next,
                                          std::vector<std::uint32_t>& reached,
                                          ga::WorkMeter& meter) {
  // `dist` must be -1 everywhere on entry, because -1 is also the mark for a node not yet reached.
  dist[s] = 0;
  frontier.assign(1, static_cast<std::uint32_t>(s));
  reached.assign(1, static_cast<std::uint32_t>(s));
  std::int64_t level = 1;
  std::uint64_t sum = 0;
  while (!frontier.empty()) {
    next.clear();
    for (const std::uint32_t u : frontier) {
      if (meter.reached(1 + static_cast<std::uint64_t>(in.end(u) - in.begin(u)))) {
        // `reached` lists exactly the positions whose distance was set, so undoing those restores
        // the buffer without a pass over all n entries.
        for (const std::uint32_t p : reached) dist[p] = -1;
        reached.clear();
        frontier.clear();
        next.clear();
        return std::nullopt;
      }
      for (const std::uint32_t* v = in.begin(u); v != in.end(u); ++v) {
        if (dist[*v] != -1) continue;
        dist[*v] = level;
        sum += static_cast<std::uint64_t>(level);
        next.push_back(*v);
        reached.push_back(*v);
      }
    }
    std::swap(frontier, next);
    ++level;
  }
  next.clear();
  const std::size_t r = reached.size();
  for (const std::uint32_t p : reached) dist[p] = -1;
  reached.clear();
  // A source that nobody reaches has a distance sum of 0, which would make the division 0 / 0.
  // This return also covers n = 1, so the division by n - 1 below never sees a zero.
  if (r == 1 || sum == 0) return 0.0;
  double score = static_cast<double>(r - 1) / static_cast<double>(sum);
  // The normalized score is scaled by the share of the other nodes that reach the source. With n =
  // 5 and two nodes at distances 1 and 2, the plain score is 2 / 3 and the normalized one 2 / 3 *
  // 2 / 4 = 1 / 3.
  if (normalized) score = score * static_cast<double>(r - 1) / static_cast<double>(n - 1);
  return score;
}

// ---- betweenness ----

// The accumulation state of one sequential run or one parallel chunk.
struct BrandesState {
  // This sum grows over all sources of the run; sigma, dist and delta are back at 0, -1 and 0
  // after each source, which the next one relies on.
  std::vector<double> betweenness;
  // Number of shortest paths from the current source. The counts can multiply from level to level,
  // and a double keeps going where a 64-bit integer would overflow.
  std::vector<double> sigma;
  std::vector<std::int64_t> dist;
  std::vector<double> delta;
  std::vector<std::uint32_t> stack;
  // Nothing is removed from the front during a search, so afterwards the queue names every node
  // touched and drives the reset. A node enters at most once, so the reserved n entries suffice.
  std::vector<std::uint32_t> queue;

  explicit BrandesState(std::size_t n)
      : betweenness(n, 0.0), sigma(n, 0.0), dist(n, -1), delta(n, 0.0) {
    stack.reserve(n);
    queue.reserve(n);
  }

  // One source's shortest paths and the back-propagation of its dependencies. The predecessors
  // of w are its neighbours one step closer to the source, found again from w's row instead of
  // being kept in lists: each predecessor takes exactly one share from w, and the shares reach a
  // node in the order the stack pops, so the sums are those of kept predecessor lists. The limits
  // are read through `meter` as the search goes; false when they were reached, with the buffers
  // reset and nothing of the source added.
  bool run_source(const CentralityCsr& adj, std::uint32_t s, ga::WorkMeter& meter) {
    sigma[s] = 1.0;
    dist[s] = 0;
    queue.clear();
    stack.clear();
    queue.push_back(s);
    auto abandon = [&] {
      for (const std::uint32_t p : queue) {
        sigma[p] = 0.0;
        dist[p] = -1;
        delta[p] = 0.0;
      }
      queue.clear();
      stack.clear();
      return false;
    };
    // The bound is read anew each round because the loop body appends to the queue. Nodes are
    // taken in order of distance, so the stack filled here later pops the farthest ones first.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t v = queue[head];
      if (meter.reached(1 + static_cast<std::uint64_t>(adj.end(v) - adj.begin(v)))) return abandon();
      stack.push_back(v);
      const std::int64_t dv = dist[v] + 1;
      const double sv = sigma[v];
      for (const std::uint32_t* w = adj.begin(v); w != adj.end(v); ++w) {
        if (dist[*w] == -1) {
          dist[*w] = dv;
          queue.push_back(*w);
        }
        // sigma[v] is final when v is taken, as every node one step closer came earlier in the
        // queue. In a diamond s-a-t, s-b-t, both a and b add 1 to t, giving sigma[t] = 2.
        if (dist[*w] == dv) sigma[*w] += sv;
      }
    }
    while (!stack.empty()) {
      const std::uint32_t w = stack.back();
      // A stop here leaves part of the source in the sums: the run fails then anyway.
      if (meter.reached(1 + static_cast<std::uint64_t>(adj.end(w) - adj.begin(w)))) return abandon();
      stack.pop_back();
      const std::int64_t dp = dist[w] - 1;
      // The 1.0 stands for the paths that end at w itself, delta[w] for those that run on beyond
      // it. In the diamond s-a-t, s-b-t seen from s, t has share 1 and sigma 2, so a and b receive
      // 0.5 each; each then offers s a share of 1.5.
      const double share = delta[w] + 1.0;
      const double sw = sigma[w];
      for (const std::uint32_t* v = adj.begin(w); v != adj.end(w); ++v) {
        if (dist[*v] == dp) delta[*v] += share * (sigma[*v] / sw);
      }
      // The source is an end of all these paths, never an inner node, so its own delta is left
      // out.
      if (w != s) betweenness[w] += delta[w];
    }
    for (const std::uint32_t p : queue) {
      sigma[p] = 0.0;
      dist[p] = -1;
      delta[p] = 0.0;
    }
    return true;
  }
};

}  // namespace

// The result is indexed by node index up to the graph's node bound, not by position in the scope.
// A self-loop adds 2 to its node, and an edge with one end outside the scope adds nothing to
// either end.
std::vector<std::uint64_t> edge_end_counts(const DirGraph& graph, const DegreeOptions& options) {
  ga::ReaderRegistration reader(graph);
  const std::optional<ga::TypeKeys> keys = centrality_keys(options.connection_types);
  const ga::TypeKeys* key_list = keys ? &*keys : nullptr;
  std::vector<std::uint64_t> counters(graph.node_bound(), 0);
  // Whether an edge counts at both of its ends: its type admitted, both ends in scope.
  auto counted = [&](std::uint32_t source, std::uint32_t target, InternedKey type) {
    if (!ga::key_admitted(key_list, type)) return false;
    if (options.scope != nullptr &&
        (!options.scope->contains(source) || !options.scope->contains(target))) {
      return false;
    }
    // The counter arrays all have the length of `counters`, so this one test guards every
    // increment below, private and shared.
    return source < counters.size() && target < counters.size();
  };
  // Edges kept in memory are counted in slot ranges on the query pool: about one range a worker,
  // each into counters of its own that are summed afterwards (no two threads touch one counter),
  // unless those would take too much room.
  if (const NodeGraph* slots = graph.backend.memory_edge_slots(); slots != nullptr) {
    // Both arrays are indexed by edge slot; a slot whose weight holds no value is skipped before
    // its links are read.
    const std::optional<EdgeData>* weights = slots->edge_weights();
    const EdgeLinks* links = slots->edge_links();
    const std::size_t slot_count = slots->edge_slot_count();
    const std::size_t bound = counters.size();
    // One range per 65536 slots, at least one and at most the pool size. A million slots give 15,
    // cut to 8 on a pool of 8; the private arrays are then used for graphs of up to 524288 node
    // slots.
    const std::size_t ranges =
        std::clamp<std::size_t>(slot_count / kDegreeEdgeChunk, 1, parallel::pool_size());
    if (ranges * bound <= kDegreePrivateCounterCap) {
      const std::size_t range_len = (slot_count + ranges - 1) / ranges;
      // With no edge slots range_len comes out as 0, hence the minimum chunk length of 1.
      std::vector<std::vector<std::uint64_t>> parts = parallel::run_region(
          slot_count, std::max<std::size_t>(range_len, 1), [&](const parallel::Chunk& chunk) {
            std::vector<std::uint64_t> own(bound, 0);
            for (std::size_t block = chunk.begin; block < chunk.end;
                 block += kDegreeEdgeCheckInterval) {
              // The first block of a range starts without looking at the limits, so a range of at
              // most 2^20 slots never reads them.
              if (block > chunk.begin) ga::throw_if_limit_reached(options.limits);
              const std::size_t block_end =
                  std::min<std::size_t>(chunk.end, block + kDegreeEdgeCheckInterval);
              for (std::size_t e = block; e < block_end; ++e) {
                if (!weights[e].has_value()) continue;
                const std::uint32_t source = links[e].node[0];
                const std::uint32_t target = links[e].node[1];
                if (!counted(source, target, weights[e]->connection_type)) continue;
                ++own[source];
                ++own[target];
              }
            }
            return own;
          });
      // A single range has already counted everything, so its array is the result and the summing
      // is skipped.
      if (parts.size() == 1) return std::move(parts.front());
      // The sum is split by node slot rather than by part, so each thread writes its own stretch
      // of `counters` and needs no atomics.
      parallel::for_each_chunk(bound, 0, [&](const parallel::Chunk& chunk) {
        for (const std::vector<std::uint64_t>& part : parts) {
          for (std::size_t v = chunk.begin; v < chunk.end; ++v) counters[v] += part[v];
        }
      });
      return counters;
    }
    parallel::for_each_chunk(slot_count, kDegreeEdgeChunk,
                             [&](const parallel::Chunk& chunk) {
      // The chunk length divides the check interval, so every sixteenth chunk start is a multiple
      // of it. A length that did not divide it would hit the multiples less often and stretch the
      // time between checks.
      if (chunk.begin > 0 && chunk.begin % kDegreeEdgeCheckInterval == 0) {
        ga::throw_if_limit_reached(options.limits);
      }
      for (std::size_t e = chunk.begin; e < chunk.end; ++e) {
        if (!weights[e].has_value()) continue;
        const std::uint32_t source = links[e].node[0];
        const std::uint32_t target = links[e].node[1];
        if (!counted(source, target, weights[e]->connection_type)) continue;
        // Relaxed order is enough, because only the totals matter and they are read after the
        // parallel loop has ended.
        std::atomic_ref<std::uint64_t>(counters[source]).fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<std::uint64_t>(counters[target]).fetch_add(1, std::memory_order_relaxed);
      }
    });
    return counters;
  }
  // Backends that offer no edge slots in memory are read through one cursor on the calling thread.
  std::uint64_t visited = 0;
  AllEdgesIter edges = graph.backend.all_edges();
  while (auto e = edges.next()) {
    if (++visited % kDegreeEdgeCheckInterval == 0) ga::throw_if_limit_reached(options.limits);
    const auto& [source, target, type] = *e;
    if (!counted(source, target, type)) continue;
    ++counters[source];
    ++counters[target];
  }
  return counters;
}

std::vector<ScoredNode> degree_centrality(const DirGraph& graph, const DegreeOptions& options) {
  ga::ReaderRegistration reader(graph);
  const std::vector<std::uint32_t> nodes = ga::scoped_node_list(graph, options.scope);
  const std::size_t n = nodes.size();
  if (n == 0) return {};
  // A lone node keeps the scale 1.0, as n - 1 would be 0. Normalized scores can exceed 1, since
  // parallel relationships and self-loops count in full: two nodes joined by two relationships
  // score 2.0 each.
  const double scale = options.normalized && n > 1 ? 1.0 / static_cast<double>(n - 1) : 1.0;
  const std::vector<std::uint64_t> counters = edge_end_counts(graph, options);
  std::vector<ScoredNode> scores;
  scores.reserve(n);
  for (const std::uint32_t node : nodes) {
    scores.push_back({static_cast<double>(counters[node]) * scale, node});
  }
  ga::sort_scores_descending(scores);
  return scores;
}

std::vector<std::size_t> select_sources(std::size_t n, std::optional<std::uint64_t> sample_size) {
  if (sample_size && *sample_size == 0) {
    throw EngineError::invalid_argument("sample_size must be greater than 0");
  }
  std::vector<std::size_t> sources;
  if (!sample_size || *sample_size >= n) {
    sources.resize(n);
    for (std::size_t p = 0; p < n; ++p) sources[p] = p;
    return sources;
  }
  const std::uint64_t k = *sample_size;
  const double step = static_cast<double>(n) / static_cast<double>(k);
  sources.reserve(k);
  for (std::uint64_t i = 0; i < k; ++i) {
    // Because k < n the step is above 1, so the rounded-down positions are spread evenly and do
    // not repeat. With n = 10 and k = 4 the step is 2.5 and the sources are 0, 2, 5 and 7.
    sources.push_back(static_cast<std::size_t>(static_cast<double>(i) * step));
  }
  return sources;
}

std::vector<ScoredNode> closeness_centrality(const DirGraph& graph,
                                             const PathCentralityOptions& options) {
  ga::ReaderRegistration reader(graph);
  const std::vector<std::uint32_t> nodes = ga::scoped_node_list(graph, options.scope);
  const std::size_t n = nodes.size();
  // Sources are chosen before the empty-scope return, so a sample size of 0 fails even when there
  // is nothing to score.
  const std::vector<std::size_t> sources = select_sources(n, options.sample_size);
  if (n == 0) return {};

  const std::vector<std::uint32_t> positions = ga::position_map(graph, nodes);
  const std::optional<ga::TypeKeys> keys = centrality_keys(options.connection_types);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Copying a large graph takes seconds too: the limits are read while it is copied.
  ga::WorkMeter copying(options.limits);
  ga::for_each_scoped_edge(graph, keys ? &*keys : nullptr, options.scope, positions,
                           [&](std::uint32_t ps, std::uint32_t pt) {
                             copying.check(1);
                             // The row is the target and the entry the source, so the search from
                             // s walks relationships backwards and measures how far the other
                             // nodes are from reaching s.
                             pairs.emplace_back(pt, ps);
                           });
  CentralityCsr in = centrality_csr_from_pairs(n, pairs);
  pairs = {};
  centrality_csr_sort_unique(in, copying);

  // There is one entry per source, so with a sample the nodes that were not picked are missing
  // from the result rather than listed with a zero.
  std::vector<ScoredNode> scores(sources.size());
  if (!use_parallel(options.parallel, sources.size())) {
    std::vector<std::int64_t> dist(n, -1);
    std::vector<std::uint32_t> frontier, next, reached;
    ga::WorkMeter meter(options.limits);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (k % kCentralitySourceCheckInterval == 0) ga::throw_if_limit_reached(options.limits);
      const std::size_t s = sources[k];
      const std::optional<double> score =
          closeness_of_source(in, s, options.normalized, n, dist, frontier, next, reached, meter);
      if (!score) throw ga::procedure_timeout_error();
      scores[k] = {*score, nodes[s]};
    }
  } else {
    // Once any chunk finds the limits reached, every chunk skips all its remaining sources: the
    // run fails anyway, so nothing more is worth computing.
    std::atomic<bool> stop{false};
    parallel::for_each_chunk(sources.size(), 0, [&](const parallel::Chunk& chunk) {
      if (stop.load(std::memory_order_relaxed)) return;
      // These buffers are changed by every search, so each chunk has its own; the rows in `in` are
      // only read and are shared.
      std::vector<std::int64_t> dist(n, -1);
      std::vector<std::uint32_t> frontier, next, reached;
      frontier.reserve(n / 4);
      next.reserve(n / 4);
      reached.reserve(n / 4);
      ga::WorkMeter meter(options.limits);
      for (std::size_t k = chunk.begin; k < chunk.end; ++k) {
        if (stop.load(std::memory_order_relaxed)) return;
        if ((k - chunk.begin) % kClosenessParallelCheckInterval == 0 &&
            ga::algorithm_limit_reached(options.limits)) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t s = sources[k];
        const std::optional<double> score =
            closeness_of_source(in, s, options.normalized, n, dist, frontier, next, reached, meter);
        if (!score) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        // Chunks cover separate ranges of k, so no two threads write the same entry and no lock is
        // needed.
        scores[k] = {*score, nodes[s]};
      }
    });
    // Chunks only raise the flag and return; the error is thrown here, once the parallel loop is
    // over, and the partly filled scores are dropped.
    if (stop.load()) throw ga::procedure_timeout_error();
  }
  ga::sort_scores_descending(scores);
  return scores;
}

std::vector<ScoredNode> betweenness_centrality(const DirGraph& graph,
                                               const PathCentralityOptions& options) {
  ga::ReaderRegistration reader(graph);
  const std::vector<std::uint32_t> nodes = ga::scoped_node_list(graph, options.scope);
  const std::size_t n = nodes.size();
  const std::vector<std::size_t> sources = select_sources(n, options.sample_size);
  // With two nodes or fewer no node can lie between two others. Returning here also keeps the
  // normalizing factor below from dividing by (n - 2) or (n - 1) equal to zero.
  if (n <= 2) {
    std::vector<ScoredNode> zeros;
    for (const std::uint32_t node : nodes) zeros.push_back({0.0, node});
    return zeros;
  }

  const std::vector<std::uint32_t> positions = ga::position_map(graph, nodes);
  const std::optional<ga::TypeKeys> keys = centrality_keys(options.connection_types);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Copying a large graph takes seconds too: the limits are read while it is copied.
  ga::WorkMeter copying(options.limits);
  ga::for_each_scoped_edge(graph, keys ? &*keys : nullptr, options.scope, positions,
                           [&](std::uint32_t ps, std::uint32_t pt) {
                             copying.check(1);
                             // Each relationship is entered in both rows, so paths ignore
                             // direction; run_source depends on this symmetry when it finds
                             // predecessors in a node's own row.
                             pairs.emplace_back(ps, pt);
                             pairs.emplace_back(pt, ps);
                           });
  CentralityCsr adj = centrality_csr_from_pairs(n, pairs);
  pairs = {};
  // Dropping repeats is needed for the result here: two parallel relationships, or two opposite
  // ones, would otherwise count as two paths in sigma. A self-loop may stay, since its far end is
  // never one step farther or closer.
  centrality_csr_sort_unique(adj, copying);

  std::vector<double> betweenness;
  // The node count decides here, not the number of sources, so a small sample of a large graph
  // still runs in parallel.
  if (!use_parallel(options.parallel, n)) {
    BrandesState state(n);
    ga::WorkMeter meter(options.limits);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (k % kCentralitySourceCheckInterval == 0) ga::throw_if_limit_reached(options.limits);
      if (!state.run_source(adj, static_cast<std::uint32_t>(sources[k]), meter)) {
        throw ga::procedure_timeout_error();
      }
    }
    betweenness = std::move(state.betweenness);
  } else {
    const std::size_t workers = std::max<std::size_t>(1, parallel::pool_size());
    // Rounding down can give more chunks than workers: 10 sources on 4 workers make chunks of 2,
    // hence 5 of them. Each chunk builds a full BrandesState, and its array of n sums lives until
    // all are added up.
    const std::size_t chunk_len = std::max<std::size_t>(1, sources.size() / workers);
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> parts =
        parallel::run_region(sources.size(), chunk_len, [&](const parallel::Chunk& chunk) {
          BrandesState state(n);
          ga::WorkMeter meter(options.limits);
          for (std::size_t k = chunk.begin; k < chunk.end; ++k) {
            if ((k - chunk.begin) % kCentralitySourceCheckInterval == 0) {
              if (stop.load(std::memory_order_relaxed)) break;
              if (ga::algorithm_limit_reached(options.limits)) {
                stop.store(true, std::memory_order_relaxed);
                break;
              }
            }
            if (!state.run_source(adj, static_cast<std::uint32_t>(sources[k]), meter)) {
              stop.store(true, std::memory_order_relaxed);
              break;
            }
          }
          // The explicit move is needed because a member of a local object is not moved on return
          // by itself; without it all n sums would be copied.
          return std::move(state.betweenness);
        });
    if (stop.load()) throw ga::procedure_timeout_error();
    betweenness.assign(n, 0.0);
    for (const std::vector<double>& part : parts) {
      for (std::size_t p = 0; p < n; ++p) betweenness[p] += part[p];
    }
  }

  const double nd = static_cast<double>(n);
  // Every pair of nodes is seen from both of its ends, so the sums are halved. In the diamond
  // s-a-t, s-b-t, a gets 0.5 from s and 0.5 from t and ends at 0.5; normalized with n = 4 that
  // becomes 0.5 * 2 / (2 * 3) = 1 / 6.
  for (double& b : betweenness) b *= 0.5;
  if (options.normalized) {
    const double factor = 2.0 / ((nd - 2.0) * (nd - 1.0));
    for (double& b : betweenness) b *= factor;
  }
  // A sample covers only part of the sources, so the sums are stretched to the full count: 25
  // sources of 100 nodes multiply by 4. A sample size of n or more ran every source and needs no
  // scaling.
  if (options.sample_size && *options.sample_size < n) {
    const double scale = nd / static_cast<double>(*options.sample_size);
    for (double& b : betweenness) b *= scale;
  }
  std::vector<ScoredNode> scores;
  scores.reserve(n);
  for (std::size_t p = 0; p < n; ++p) scores.push_back({betweenness[p], nodes[p]});
  ga::sort_scores_descending(scores);
  return scores;
}

std::vector<ScoredNode> pagerank(const DirGraph& graph, const PageRankOptions& options) {
  ga::check_damping_factor(options.damping_factor);
  ga::ReaderRegistration reader(graph);
  const std::vector<std::uint32_t> nodes = ga::scoped_node_list(graph, options.scope);
  const std::size_t n = nodes.size();
  if (n == 0) return {};

  const std::vector<std::uint32_t> positions = ga::position_map(graph, nodes);
  const std::optional<ga::TypeKeys> keys = centrality_keys(options.connection_types);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint64_t> out_degree(n, 0);
  ga::WorkMeter meter(options.limits);
  ga::for_each_scoped_edge(graph, keys ? &*keys : nullptr, options.scope, positions,
                           [&](std::uint32_t ps, std::uint32_t pt) {
                             meter.check(1);
                             pairs.emplace_back(pt, ps);
                             ++out_degree[ps];
                           });
  ga::throw_if_limit_reached(options.limits);
  // Rows keep their repeats here, since out_degree counted each parallel relationship too. A node
  // with two relationships to x and one to y must pass 2 / 3 of its share to x and 1 / 3 to y;
  // dropping repeats would lose rank.
  const CentralityCsr in = centrality_csr_from_pairs(n, pairs);
  pairs = {};

  const double nd = static_cast<double>(n);
  const double damping = options.damping_factor;
  std::vector<double> rank(n, 1.0 / nd);
  std::vector<double> next(n, 0.0);
  std::vector<double> weight(n, 0.0);
  std::vector<std::uint32_t> dangling;
  for (std::size_t p = 0; p < n; ++p) {
    if (out_degree[p] == 0) {
      dangling.push_back(static_cast<std::uint32_t>(p));
    } else {
      // The division is done once per node instead of once per edge and iteration. Nodes without
      // outgoing relationships keep weight 0 and appear in no row; their rank is spread through
      // `dangling`.
      weight[p] = damping / static_cast<double>(out_degree[p]);
    }
  }
  const double base = (1.0 - damping) / nd;
  const bool par = use_parallel(options.parallel, n);

  // Reads only the old ranks and leaves writing to the caller, so positions can be computed in any
  // order or at the same time.
  auto new_rank = [&](std::size_t i, double c) {
    double r = c;
    for (const std::uint32_t* j = in.begin(i); j != in.end(i); ++j) r += weight[*j] * rank[*j];
    return r;
  };

  // With max_iterations at 0 the even starting ranks are returned. Using up the iterations without
  // meeting the tolerance is no error either: the latest ranks are returned.
  for (std::uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    ga::throw_if_limit_reached(options.limits);
    double dangling_sum = 0.0;
    double difference = 0.0;
    if (!par) {
      for (const std::uint32_t p : dangling) dangling_sum += rank[p];
      // The part every node gets alike: an even share of the dangling rank plus the base. With n =
      // 4, damping 0.85 and a dangling sum of 0.4, this is 0.4 * 0.85 / 4 + 0.0375 = 0.1225.
      const double c = dangling_sum * damping * (1.0 / nd) + base;
      for (std::size_t i = 0; i < n; ++i) next[i] = new_rank(i, c);
      for (std::size_t i = 0; i < n; ++i) difference += std::abs(rank[i] - next[i]);
    } else {
      // Adding up chunk by chunk changes the order of the floating-point additions, so parallel
      // and sequential runs may differ in the last digits.
      for (const double part : parallel::run_region(dangling.size(), [&](const parallel::Chunk& ch) {
             double s = 0.0;
             for (std::size_t k = ch.begin; k < ch.end; ++k) s += rank[dangling[k]];
             return s;
           })) {
        dangling_sum += part;
      }
      const double c = dangling_sum * damping * (1.0 / nd) + base;
      // The new ranks and their distance from the old ones in one pass per chunk.
      for (const double part : parallel::run_region(n, [&](const parallel::Chunk& ch) {
             double d = 0.0;
             for (std::size_t i = ch.begin; i < ch.end; ++i) {
               next[i] = new_rank(i, c);
               d += std::abs(rank[i] - next[i]);
             }
             return d;
           })) {
        difference += part;
      }
    }
    // The swap comes before the tolerance test so that `rank` holds the newest values when the
    // loop ends. The comparison is strict, so a tolerance of 0 is never met and all iterations
    // run.
    std::swap(rank, next);
    if (difference < options.tolerance) break;
  }
  ga::throw_if_limit_reached(options.limits);

  std::vector<ScoredNode> scores;
  scores.reserve(n);
  for (std::size_t p = 0; p < n; ++p) scores.push_back({rank[p], nodes[p]});
  ga::sort_scores_descending(scores);
  return scores;
}

std::vector<std::pair<std::string, std::uint64_t>> selection_title_degrees(
    const DirGraph& graph, const std::vector<std::vector<std::uint32_t>>& groups) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const std::vector<std::uint32_t>& group : groups) {
    for (const std::uint32_t node : group) {
      const std::optional<Value> title = graph.backend.node_title(node);
      // A node without a title is left out, so the result can be shorter than the groups together;
      // equal titles stay separate entries, in group order.
      if (!title) continue;
      std::string text = title->is_string() ? std::string(title->as_str()) : debug_text(*title);
      std::uint64_t degree = 0;
      // The degree adds the entries of both directions, without any filter by relationship type or
      // scope.
      for (const Direction d : {Direction::Outgoing, Direction::Incoming}) {
        NeighborCursor peers = graph.backend.neighbors_directed(node, d);
        while (peers.next()) ++degree;
      }
      out.emplace_back(std::move(text), degree);
    }
  }
  return out;
}

bool is_orphan_node(const DirGraph& graph, std::uint32_t node) {
  // Only the first entry of each direction is asked for, so the test does not walk the whole
  // neighbourhood of a well-connected node.
  if (graph.backend.neighbors_directed(node, Direction::Outgoing).next()) return false;
  return !graph.backend.neighbors_directed(node, Direction::Incoming).next();
}

}  // namespace tovlex::centrality
