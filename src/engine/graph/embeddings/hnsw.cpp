#include "engine/graph/embeddings/hnsw.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/graph/embeddings/hnsw_phases.h"
#include "engine/util/huge_pages.h"
#include "engine/util/parallel.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

namespace {

// (distance, slot); ordered by distance first.
using HnswPair = std::pair<float, std::uint32_t>;

// The pairs' own order (distance, then slot), written out: the pair's operator< goes through a
// three-way comparison of the floats that the compiler leaves as a call in the heap and sort
// loops. For finite distances and for NaN alike it orders as the pair does.
struct HnswNearer {
  bool operator()(const HnswPair& a, const HnswPair& b) const noexcept {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
};
struct HnswFarther {
  bool operator()(const HnswPair& a, const HnswPair& b) const noexcept {
    return HnswNearer{}(b, a);
  }
};

constexpr float kHnswInfinity = std::numeric_limits<float>::infinity();
// -ln(u) for u = 0, where the logarithm has no value: the largest finite -ln of a double.
constexpr double kHnswZeroDrawLog = 708.3964185322641;

// Eight floats in one vector value: lanes 0-3 and 4-7 are the two four-lane partial sums of the
// kernels below (one 256-bit register where the processor has one, two 128-bit ones otherwise).
typedef float HnswLanes __attribute__((vector_size(32)));

// The kernels below pass 256-bit values between inlined file-local helpers; g++ warns that the
// calling convention of such values differs with and without AVX, which cannot matter here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline HnswLanes hnsw_load8(const float* p) noexcept {
  HnswLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four floats: the two halves of an eight-lane sum added lane by lane, or one lane of each of
// four sums.
typedef float HnswQuad __attribute__((vector_size(16)));

[[gnu::always_inline]] inline HnswQuad hnsw_halves(HnswLanes acc) noexcept {
  return __builtin_shufflevector(acc, acc, 0, 1, 2, 3) +
         __builtin_shufflevector(acc, acc, 4, 5, 6, 7);
}

// An eight-lane sum folded to one float: (lane 0 + lane 4) + (1 + 5) + (2 + 6) + (3 + 7), added
// from the left. Every kernel below folds in exactly this order.
[[gnu::always_inline]] inline float hnsw_fold8(HnswLanes acc) noexcept {
  const HnswQuad h = hnsw_halves(acc);
  return ((h[0] + h[1]) + h[2]) + h[3];
}

// Four eight-lane sums folded at once, lane w of the result being hnsw_fold8 of sum w: the four
// halved sums are transposed so that each addition of the fold is one four-lane addition.
[[gnu::always_inline]] inline HnswQuad hnsw_fold8x4(HnswLanes a0, HnswLanes a1, HnswLanes a2,
                                                       HnswLanes a3) noexcept {
  const HnswQuad h0 = hnsw_halves(a0);
  const HnswQuad h1 = hnsw_halves(a1);
  const HnswQuad h2 = hnsw_halves(a2);
  const HnswQuad h3 = hnsw_halves(a3);
  const HnswQuad low01 = __builtin_shufflevector(h0, h1, 0, 4, 1, 5);
  const HnswQuad low23 = __builtin_shufflevector(h2, h3, 0, 4, 1, 5);
  const HnswQuad high01 = __builtin_shufflevector(h0, h1, 2, 6, 3, 7);
  const HnswQuad high23 = __builtin_shufflevector(h2, h3, 2, 6, 3, 7);
  const HnswQuad lane0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
  const HnswQuad lane1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
  const HnswQuad lane2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
  const HnswQuad lane3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
  return ((lane0 + lane1) + lane2) + lane3;
}

// The kernels are compiled twice: with AVX2 where the processor has it, and for the baseline. The
// AVX2 clone is chosen by the feature, not by a processor name (a clone for a named architecture
// runs only on that vendor's family), and leaves FMA out, so both clones round every product and
// sum alike and a search finds the same neighbours on every machine.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define HNSW_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HNSW_KERNEL_CLONES
#endif

// Dot product over chunks of eight components in two four-lane partial sums, then the rest one
// by one.
HNSW_KERNEL_CLONES
float hnsw_dot(const float* a, const float* b, std::size_t n) noexcept {
  HnswLanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) acc += hnsw_load8(a + i) * hnsw_load8(b + i);
  float total = hnsw_fold8(acc);
  for (std::size_t i = whole; i < n; ++i) total += a[i] * b[i];
  return total;
}

HNSW_KERNEL_CLONES
float hnsw_squared_distance(const float* a, const float* b, std::size_t n) noexcept {
  HnswLanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const HnswLanes d = hnsw_load8(a + i) - hnsw_load8(b + i);
    acc += d * d;
  }
  float total = hnsw_fold8(acc);
  for (std::size_t i = whole; i < n; ++i) {
    const float d = a[i] - b[i];
    total += d * d;
  }
  return total;
}
// The two kernels above for one vector against two or four others at once: each sum is taken in
// exactly the order of the single kernel, so the results are the same bits, while the independent
// chains of additions overlap in the processor. The partial sums are named values, not an array
// indexed in a loop, so the compiler keeps them in registers instead of on the stack (where every
// addition waited for the store of the one before).
// The terms the kernels sum: products for dot products, squared differences for euclidean
// distances; the same for eight lanes at once and for one component.
struct HnswProduct {
  template <class T>
  T operator()(T x, T y) const noexcept {
    return x * y;
  }
};
struct HnswSquaredDifference {
  template <class T>
  T operator()(T x, T y) const noexcept {
    const T d = x - y;
    return d * d;
  }
};

template <class Term>
inline void hnsw_ways4(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
  const Term term;
  const float* v0 = v[0];
  const float* v1 = v[1];
  const float* v2 = v[2];
  const float* v3 = v[3];
  HnswLanes a0 = {0, 0, 0, 0, 0, 0, 0, 0};
  HnswLanes a1 = a0;
  HnswLanes a2 = a0;
  HnswLanes a3 = a0;
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const HnswLanes x = hnsw_load8(q + i);
    a0 += term(x, hnsw_load8(v0 + i));
    a1 += term(x, hnsw_load8(v1 + i));
    a2 += term(x, hnsw_load8(v2 + i));
    a3 += term(x, hnsw_load8(v3 + i));
  }
  HnswQuad t = hnsw_fold8x4(a0, a1, a2, a3);
  for (std::size_t i = whole; i < n; ++i) {
    const HnswQuad x = {q[i], q[i], q[i], q[i]};
    const HnswQuad y = {v0[i], v1[i], v2[i], v3[i]};
    t += term(x, y);
  }
  std::memcpy(out, &t, sizeof t);
}

template <class Term>
inline void hnsw_ways2(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
  const Term term;
  const float* v0 = v[0];
  const float* v1 = v[1];
  HnswLanes a0 = {0, 0, 0, 0, 0, 0, 0, 0};
  HnswLanes a1 = a0;
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const HnswLanes x = hnsw_load8(q + i);
    a0 += term(x, hnsw_load8(v0 + i));
    a1 += term(x, hnsw_load8(v1 + i));
  }
  // Folded as four sums, the last two lanes empty.
  const HnswLanes none = {0, 0, 0, 0, 0, 0, 0, 0};
  HnswQuad t = hnsw_fold8x4(a0, a1, none, none);
  for (std::size_t i = whole; i < n; ++i) {
    const HnswQuad x = {q[i], q[i], 0, 0};
    const HnswQuad y = {v0[i], v1[i], 0, 0};
    t += term(x, y);
  }
  out[0] = t[0];
  out[1] = t[1];
}

HNSW_KERNEL_CLONES
void hnsw_dot_pair(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
  hnsw_ways2<HnswProduct>(q, v, n, out);
}
HNSW_KERNEL_CLONES
void hnsw_dot_quad(const float* q, const float* const* v, std::size_t n, float* out) noexcept {
  hnsw_ways4<HnswProduct>(q, v, n, out);
}
HNSW_KERNEL_CLONES
void hnsw_squared_distance_pair(const float* q, const float* const* v, std::size_t n,
                                float* out) noexcept {
  hnsw_ways2<HnswSquaredDifference>(q, v, n, out);
}
HNSW_KERNEL_CLONES
void hnsw_squared_distance_quad(const float* q, const float* const* v, std::size_t n,
                                float* out) noexcept {
  hnsw_ways4<HnswSquaredDifference>(q, v, n, out);
}
#pragma GCC diagnostic pop
#undef HNSW_KERNEL_CLONES

// Distances from one query (a stored slot or an outside vector) to stored slots.
struct HnswQueryDistance {
  std::uint8_t metric;
  const HnswDataView* view;
  std::span<const float> query;
  float query_norm;

  // Asks for a slot's whole vector (and its norm under cosine) ahead of its distance.
  void prefetch(std::uint32_t slot) const noexcept {
    const char* p = reinterpret_cast<const char*>(view->data.data() +
                                                  static_cast<std::size_t>(slot) * view->dimension);
    const std::size_t bytes = view->dimension * sizeof(float);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    if (metric == kHnswCosine) __builtin_prefetch(view->norms.data() + slot);
  }

  // The distances to two or four slots (kWays), as operator() gives each.
  template <std::size_t kWays>
  void ways(const std::uint32_t* slots, float* out) const noexcept {
    static_assert(kWays == 2 || kWays == 4);
    const std::size_t d = view->dimension;
    const float* v[kWays];
    for (std::size_t w = 0; w < kWays; ++w)
      v[w] = view->data.data() + static_cast<std::size_t>(slots[w]) * d;
    const std::size_t n = std::min(query.size(), d);
    if (metric == kHnswEuclidean) {
      if constexpr (kWays == 2) hnsw_squared_distance_pair(query.data(), v, n, out);
      else hnsw_squared_distance_quad(query.data(), v, n, out);
      for (std::size_t w = 0; w < kWays; ++w) out[w] = std::sqrt(out[w]);
      return;
    }
    if constexpr (kWays == 2) hnsw_dot_pair(query.data(), v, n, out);
    else hnsw_dot_quad(query.data(), v, n, out);
    if (metric == kHnswDotProduct) {
      for (std::size_t w = 0; w < kWays; ++w) out[w] = -out[w];
      return;
    }
    // 1 - dot / (norm * norm) in four lanes at once, which rounds each lane as one by one; a
    // lane whose product is not positive (and the unused lanes of two ways) is 1.
    HnswQuad dots = {0, 0, 0, 0};
    HnswQuad products = {0, 0, 0, 0};
    for (std::size_t w = 0; w < kWays; ++w) {
      dots[w] = out[w];
      products[w] = view->norms[slots[w]] * query_norm;
    }
    const HnswQuad ones = {1, 1, 1, 1};
    const HnswQuad cosine = products > 0.0F ? ones - dots / products : ones;
    for (std::size_t w = 0; w < kWays; ++w) out[w] = cosine[w];
  }

  float operator()(std::uint32_t slot) const noexcept {
    const std::size_t d = view->dimension;
    const float* v = view->data.data() + static_cast<std::size_t>(slot) * d;
    const std::size_t n = std::min(query.size(), d);
    switch (metric) {
      case kHnswDotProduct: return -hnsw_dot(query.data(), v, n);
      case kHnswEuclidean: return std::sqrt(hnsw_squared_distance(query.data(), v, n));
      default: {
        const float product = view->norms[slot] * query_norm;
        if (!(product > 0.0F)) return 1.0F;
        return 1.0F - hnsw_dot(query.data(), v, n) / product;
      }
    }
  }
};

std::span<const float> hnsw_slot_vector(const HnswDataView& view, std::uint32_t slot) {
  return view.data.subspan(static_cast<std::size_t>(slot) * view.dimension, view.dimension);
}

HnswQueryDistance hnsw_slot_query(std::uint8_t metric, const HnswDataView& view,
                                  std::uint32_t slot) {
  return HnswQueryDistance{metric, &view, hnsw_slot_vector(view, slot), view.norms[slot]};
}

// The visited marks of one layer search: a tag per slot, so starting a search is O(1). Tags are
// two bytes so the marks of a large index stay in the processor's caches; they are cleared when
// the search number wraps.
struct HnswVisited {
  std::vector<std::uint16_t> tags;
  std::uint16_t epoch = 0;

  void start(std::size_t slots) {
    if (tags.size() < slots) tags.resize(slots, 0);
    if (++epoch == 0) {
      std::fill(tags.begin(), tags.end(), 0);
      epoch = 1;
    }
  }
  // True when the slot was not visited yet (it is now).
  bool visit(std::uint32_t slot) {
    if (slot >= tags.size()) [[unlikely]] tags.resize(static_cast<std::size_t>(slot) + 1, 0);
    if (tags[slot] == epoch) return false;
    tags[slot] = epoch;
    return true;
  }
};

// The working memory of the layer searches of one thread, kept between searches (one
// thread-local object, as each thread-local access from a shared library costs a call).
struct HnswScratch {
  HnswVisited visited;
  std::vector<HnswPair> candidates;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint32_t> links;
  std::vector<HnswPair> found;
};
thread_local HnswScratch hnsw_tl_scratch;

// The calling thread's working memory. Not inlined on purpose: the address then stays in a
// register or on the stack, where an inlined thread-local access was recomputed (a call into the
// dynamic loader) at every use inside the search loops.
[[gnu::noinline]] HnswScratch& hnsw_scratch() noexcept { return hnsw_tl_scratch; }

// How many neighbours' vectors are asked for ahead of the one being scored.
constexpr std::size_t kHnswPrefetchAhead = 10;

template <class Links>
constexpr bool hnsw_prefetch_on_admit = requires { requires Links::kPrefetchOnAdmit; };

// The layer search into `results` (a max-heap by distance, unordered as a list). `links` gives a
// slot's list on a layer (`get`: false when the slot has none there) and can ask for a slot's
// list ahead of its use (`prefetch`).
template <class Links>
void hnsw_search_layer_into(const HnswQueryDistance& dist, std::span<const std::uint32_t> entries,
                            std::size_t ef, std::uint64_t layer, std::uint64_t node_count,
                            Links& links, std::vector<HnswPair>& results) {
  HnswScratch& scratch = hnsw_scratch();
  HnswVisited& visited = scratch.visited;
  visited.start(node_count);
  std::vector<HnswPair>& candidates = scratch.candidates;
  std::vector<std::uint32_t>& fresh = scratch.fresh;
  candidates.clear();
  results.clear();
  // std::*_heap keeps the greatest in front: the farthest result, the nearest candidate.
  const HnswNearer farther_first{};
  const HnswFarther nearer_first{};
  auto push_result = [&](float d, std::uint32_t s) {
    results.emplace_back(d, s);
    std::push_heap(results.begin(), results.end(), farther_first);
  };
  auto pop_result = [&] {
    std::pop_heap(results.begin(), results.end(), farther_first);
    results.pop_back();
  };
  auto push_candidate = [&](float d, std::uint32_t s) {
    candidates.emplace_back(d, s);
    std::push_heap(candidates.begin(), candidates.end(), nearer_first);
  };
  for (std::uint32_t e : entries) {
    if (!visited.visit(e)) continue;
    const float d = dist(e);
    push_candidate(d, e);
    push_result(d, e);
  }
  while (results.size() > ef) pop_result();
  std::span<const std::uint32_t> list;
  while (!candidates.empty()) {
    const HnswPair c = candidates.front();
    const float farthest = results.empty() ? kHnswInfinity : results.front().first;
    if (c.first > farthest && results.size() >= ef) break;
    std::pop_heap(candidates.begin(), candidates.end(), nearer_first);
    candidates.pop_back();
    if (c.second >= node_count) continue;
    if (!links.get(c.second, layer, list)) continue;
    // The next candidate's list is likely read next: ask for it while this one is scored.
    if (!candidates.empty()) links.prefetch(candidates.front().second);
    // The unvisited neighbours first; their vectors are then asked for a few ahead of the one
    // being scored, as the search spends most of its time waiting for vectors from memory.
    // The marks are read for the whole list at once: asked for first, then tested.
    std::uint16_t* tags = visited.tags.data();
    std::size_t tag_count = visited.tags.size();
    for (std::uint32_t n : list) {
      if (n < tag_count) __builtin_prefetch(tags + n);
    }
    if (fresh.size() < list.size()) fresh.resize(list.size());
    std::uint32_t* fresh_out = fresh.data();
    std::size_t count = 0;
    const std::uint16_t epoch = visited.epoch;
    for (std::uint32_t n : list) {
      if (n >= tag_count) [[unlikely]] {
        if (visited.visit(n)) fresh_out[count++] = n;
        tags = visited.tags.data();
        tag_count = visited.tags.size();
        continue;
      }
      // A neighbour is as likely marked as not: written without a branch on its mark.
      fresh_out[count] = n;
      count += tags[n] != epoch;
      tags[n] = epoch;
    }
    for (std::size_t j = 0; j < count && j < kHnswPrefetchAhead; ++j) dist.prefetch(fresh[j]);
    // Scored four at a time (see HnswQueryDistance::ways), then offered one by one in list order.
    auto offer = [&](float d, std::uint32_t n) __attribute__((always_inline)) {
      if (results.size() < ef || d < results.front().first) {
        if constexpr (hnsw_prefetch_on_admit<Links>) links.prefetch(n);
        push_candidate(d, n);
        push_result(d, n);
        if (results.size() > ef) pop_result();
      }
    };
    std::size_t j = 0;
    for (; j + 3 < count; j += 4) {
      for (std::size_t w = j + kHnswPrefetchAhead; w < j + 4 + kHnswPrefetchAhead && w < count; ++w)
        dist.prefetch(fresh[w]);
      float d[4];
      dist.ways<4>(fresh.data() + j, d);
      for (std::size_t w = 0; w < 4; ++w) offer(d[w], fresh[j + w]);
    }
    if (j + 1 < count) {
      float d[2];
      dist.ways<2>(fresh.data() + j, d);
      offer(d[0], fresh[j]);
      offer(d[1], fresh[j + 1]);
      j += 2;
    }
    if (j < count) offer(dist(fresh[j]), fresh[j]);
  }
}

template <class Links>
std::vector<HnswPair> hnsw_search_layer(const HnswQueryDistance& dist,
                                        std::span<const std::uint32_t> entries, std::size_t ef,
                                        std::uint64_t layer, std::uint64_t node_count,
                                        Links& links) {
  std::vector<HnswPair> out;
  out.reserve(ef + 1);
  hnsw_search_layer_into(dist, entries, ef, layer, node_count, links, out);
  return out;
}

// The descent through an upper layer with a one-entry list: from `ep`, move to the nearest
// neighbour while it is strictly nearer (the first found wins among equals), as a layer search
// with ef 1 does.
template <class Links>
std::uint32_t hnsw_greedy(const HnswQueryDistance& dist, std::uint32_t ep, std::uint64_t layer,
                          std::uint64_t node_count, Links& links) {
  if (ep >= node_count) return ep;
  float best = dist(ep);
  std::span<const std::uint32_t> list;
  for (bool moved = true; moved;) {
    moved = false;
    if (!links.get(ep, layer, list)) break;
    std::uint32_t next = ep;
    // As in the layer search, the neighbours' vectors are asked for a few ahead of their use.
    const std::size_t count = list.size();
    for (std::size_t j = 0; j < count && j < kHnswPrefetchAhead; ++j) {
      if (list[j] < node_count) dist.prefetch(list[j]);
    }
    // Scored four at a time where four in a row are in range, then compared in list order, so
    // the first of equally near neighbours still wins.
    auto consider = [&](float d, std::uint32_t n) {
      if (d < best) {
        best = d;
        next = n;
      }
    };
    std::size_t j = 0;
    for (; j + 3 < count; j += 4) {
      for (std::size_t w = j + kHnswPrefetchAhead; w < j + 4 + kHnswPrefetchAhead && w < count;
           ++w) {
        if (list[w] < node_count) dist.prefetch(list[w]);
      }
      const std::uint32_t* four = list.data() + j;
      if (four[0] < node_count && four[1] < node_count && four[2] < node_count &&
          four[3] < node_count) {
        float d[4];
        dist.ways<4>(four, d);
        for (std::size_t w = 0; w < 4; ++w) consider(d[w], four[w]);
        continue;
      }
      for (std::size_t w = 0; w < 4; ++w) {
        if (four[w] < node_count) consider(dist(four[w]), four[w]);
      }
    }
    for (; j < count; ++j) {
      if (list[j] < node_count) consider(dist(list[j]), list[j]);
    }
    if (next != ep) {
      ep = next;
      moved = true;
    }
  }
  return ep;
}

// Lists read straight from `layers` (one thread, or searches under the store's read lock).
struct HnswPlainLinks {
  const std::vector<std::vector<std::vector<std::uint32_t>>>* layers;
  bool get(std::uint32_t node, std::uint64_t layer, std::span<const std::uint32_t>& out) const {
    const auto& lists = (*layers)[node];
    if (layer >= lists.size()) return false;
    out = lists[layer];
    return true;
  }
  void prefetch(std::uint32_t) const noexcept {}
};

// Layer 0 read from the packed copy: per node a count and its neighbours.
struct HnswPackedLinks {
  const std::uint32_t* packed;
  std::size_t stride;
  bool get(std::uint32_t node, std::uint64_t, std::span<const std::uint32_t>& out) const {
    const std::uint32_t* at = packed + static_cast<std::size_t>(node) * stride;
    out = std::span<const std::uint32_t>(at + 1, at[0]);
    return true;
  }
  void prefetch(std::uint32_t node) const noexcept {
    const std::uint32_t* at = packed + static_cast<std::size_t>(node) * stride;
    __builtin_prefetch(at);
    __builtin_prefetch(at + 16);
    __builtin_prefetch(at + stride - 1);
  }
};

// A candidate of the neighbour selection with what an earlier selection for the same base found
// of it: kept, not judged, or turned away by the selected slot named (one nearer to it than the
// base is).
constexpr std::uint32_t kHnswKept = 0xFFFFFFFFU;
constexpr std::uint32_t kHnswUnjudged = 0xFFFFFFFEU;
struct HnswJudged {
  float distance = 0;
  std::uint32_t slot = 0;
  std::uint32_t verdict = kHnswUnjudged;
};

// kHnswKept when the candidate is nearer to the base than to every slot of `slots`, else one of
// those slots that is not farther from it. The distances are taken four at a time (the same
// values one by one would give), up to the first group that turns the candidate away.
std::uint32_t hnsw_turned_away_by(std::uint8_t metric, const HnswDataView& view,
                                  const HnswJudged& c, std::span<const std::uint32_t> slots) {
  if (slots.empty()) return kHnswKept;
  const HnswQueryDistance from_c = hnsw_slot_query(metric, view, c.slot);
  const std::size_t count = slots.size();
  std::size_t j = 0;
  for (; j + 3 < count; j += 4) {
    float d[4];
    from_c.ways<4>(slots.data() + j, d);
    for (std::size_t w = 0; w < 4; ++w)
      if (!(c.distance < d[w])) return slots[j + w];
  }
  if (j + 1 < count) {
    float d[2];
    from_c.ways<2>(slots.data() + j, d);
    for (std::size_t w = 0; w < 2; ++w)
      if (!(c.distance < d[w])) return slots[j + w];
    j += 2;
  }
  if (j < count && !(c.distance < from_c(slots[j]))) return slots[j];
  return kHnswKept;
}

// The neighbour heuristic that keeps pruned connections: candidates nearer to the base than to
// every already selected slot first, then the set-aside ones in distance order. `selected` gets
// the chosen candidates with their verdicts; `candidates` is left sorted.
//
// The verdicts of an earlier selection for the same base (over the same distances) spare most
// distances: whether a candidate is kept depends only on the kept candidates before it, so one
// kept then is kept now unless a slot selected now and not then turns it away, and one turned
// away then by a slot selected now is turned away again. The result is the one judging every
// candidate afresh would give.
void hnsw_select_judged(std::uint8_t metric, const HnswDataView& view, std::uint32_t base,
                        std::vector<HnswJudged>& candidates, std::size_t limit,
                        std::vector<HnswJudged>& selected) {
  std::erase_if(candidates, [base](const HnswJudged& c) { return c.slot == base; });
  std::sort(candidates.begin(), candidates.end(), [](const HnswJudged& a, const HnswJudged& b) {
    return HnswNearer{}(HnswPair{a.distance, a.slot}, HnswPair{b.distance, b.slot});
  });
  selected.clear();
  selected.reserve(limit);
  // The selected slots, and those of them an earlier selection did not keep.
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> fresh;
  slots.reserve(limit);
  std::vector<HnswJudged> aside;
  for (const HnswJudged& c : candidates) {
    if (selected.size() >= limit) break;
    std::uint32_t by = kHnswKept;
    if (c.verdict == kHnswKept) {
      by = hnsw_turned_away_by(metric, view, c, fresh);
    } else if (c.verdict != kHnswUnjudged &&
               std::find(slots.begin(), slots.end(), c.verdict) != slots.end()) {
      by = c.verdict;
    } else {
      by = hnsw_turned_away_by(metric, view, c, slots);
    }
    if (by == kHnswKept) {
      if (c.verdict != kHnswKept) fresh.push_back(c.slot);
      slots.push_back(c.slot);
      selected.push_back(HnswJudged{c.distance, c.slot, kHnswKept});
    } else {
      aside.push_back(HnswJudged{c.distance, c.slot, by});
    }
  }
  for (std::size_t i = 0; i < aside.size() && selected.size() < limit; ++i) {
    selected.push_back(aside[i]);
  }
}

std::vector<std::uint32_t> hnsw_select_neighbours(std::uint8_t metric, const HnswDataView& view,
                                                  std::uint32_t base,
                                                  const std::vector<HnswPair>& candidates,
                                                  std::size_t limit) {
  std::vector<HnswJudged> judged;
  judged.reserve(candidates.size());
  for (const HnswPair& p : candidates) judged.push_back(HnswJudged{p.first, p.second});
  std::vector<HnswJudged> kept;
  hnsw_select_judged(metric, view, base, judged, limit, kept);
  std::vector<std::uint32_t> selected;
  selected.reserve(kept.size());
  for (const HnswJudged& c : kept) selected.push_back(c.slot);
  return selected;
}

// The distances from `owner` to each slot of `list`, in list order.
template <class Scored>
void hnsw_score_list(const HnswQueryDistance& from_owner, std::span<const std::uint32_t> list,
                     std::vector<Scored>& scored) {
  scored.clear();
  scored.reserve(list.size());
  std::size_t j = 0;
  for (; j + 3 < list.size(); j += 4) {
    float d[4];
    from_owner.ways<4>(list.data() + j, d);
    for (std::size_t w = 0; w < 4; ++w) scored.push_back(Scored{d[w], list[j + w]});
  }
  for (; j < list.size(); ++j) scored.push_back(Scored{from_owner(list[j]), list[j]});
}

// Shrinks a neighbour list that grew beyond its cap.
void hnsw_prune(std::uint8_t metric, const HnswDataView& view, std::uint32_t owner,
                std::vector<std::uint32_t>& list, std::size_t cap) {
  if (list.size() <= cap) return;
  std::vector<HnswPair> scored;
  hnsw_score_list(hnsw_slot_query(metric, view, owner), list, scored);
  list = hnsw_select_neighbours(metric, view, owner, scored, cap);
}

bool hnsw_add_link(std::vector<std::uint32_t>& list, std::uint32_t slot) {
  if (std::find(list.begin(), list.end(), slot) != list.end()) return false;
  list.push_back(slot);
  return true;
}

std::vector<std::uint32_t> hnsw_slots_of(const std::vector<HnswPair>& found,
                                         std::uint32_t fallback) {
  std::vector<std::uint32_t> out;
  out.reserve(found.size());
  for (const HnswPair& p : found) out.push_back(p.second);
  if (out.empty()) out.push_back(fallback);
  return out;
}

// The links of a build. When layer 0 is kept here (an m up to 64), each node has a row: the length
// of its layer-0 list, then room for the list (the cap 2*m), so a search reads a node's list from
// one place, which it can ask for ahead of use. Beside each row the distances from the node to
// the slots of its list and the verdicts of the selection that chose them, so a list that
// outgrows its cap is pruned without scoring the slots it holds again, and judging only what the
// new links change. The upper layers, which few nodes have, stay in `layers`, as every layer does for
// a larger m.
struct HnswBuildLinks {
  std::vector<std::vector<std::vector<std::uint32_t>>>* layers;
  const std::vector<std::uint64_t>* level_of;
  std::vector<std::uint32_t> rows;
  // distances[slot * stride + 1 + j]: the distance from the slot to the j-th slot of its row;
  // verdicts[...] likewise, the slot's verdict in the selection that wrote the row.
  std::vector<float> distances;
  std::vector<std::uint32_t> verdicts;
  std::size_t stride = 0;
  bool flat0 = false;

  HnswBuildLinks(std::vector<std::vector<std::vector<std::uint32_t>>>& all,
                 const std::vector<std::uint64_t>& levels, std::size_t m)
      : layers(&all), level_of(&levels) {
    constexpr std::size_t kMaxFlatM = 64;
    flat0 = m <= kMaxFlatM;
    stride = flat0 ? 1 + 2 * m : 0;
    // Searches read rows all over the array: 2 MiB pages spare them most address-translation
    // misses.
    rows.reserve(all.size() * stride);
    prepare_growth_for_fill(rows);
    rows.assign(all.size() * stride, 0);
    distances.reserve(all.size() * stride);
    prepare_growth_for_fill(distances);
    distances.assign(all.size() * stride, 0.0F);
    verdicts.reserve(all.size() * stride);
    prepare_growth_for_fill(verdicts);
    verdicts.assign(all.size() * stride, kHnswUnjudged);
  }

  // Whether the list of a layer keeps its distances and verdicts (judged_list).
  bool keeps_distances(std::uint64_t layer) const noexcept { return flat0 && layer == 0; }
  // The node's layer-0 list with its distances and verdicts, into `out`.
  void judged_list(std::uint32_t slot, std::vector<HnswJudged>& out) const {
    const std::size_t at = static_cast<std::size_t>(slot) * stride;
    const std::uint32_t count = rows[at];
    out.clear();
    for (std::size_t j = 1; j <= count; ++j)
      out.push_back(HnswJudged{distances[at + j], rows[at + j], verdicts[at + j]});
  }

  const std::uint32_t* row(std::uint32_t slot) const noexcept {
    return rows.data() + static_cast<std::size_t>(slot) * stride;
  }
  std::uint32_t* row(std::uint32_t slot) noexcept {
    return rows.data() + static_cast<std::size_t>(slot) * stride;
  }

  std::span<const std::uint32_t> list(std::uint32_t slot, std::uint64_t layer) const noexcept {
    if (flat0 && layer == 0) {
      const std::uint32_t* r = row(slot);
      return {r + 1, r[0]};
    }
    return (*layers)[slot][layer];
  }
  // Replaces the node's list on a layer (at most the layer's cap long) by the slots of `list`,
  // each with its distance from the node and its verdict.
  void write(std::uint32_t slot, std::uint64_t layer, std::span<const HnswJudged> list) {
    if (keeps_distances(layer)) {
      const std::size_t at = static_cast<std::size_t>(slot) * stride;
      rows[at] = static_cast<std::uint32_t>(list.size());
      for (std::size_t j = 0; j < list.size(); ++j) {
        distances[at + 1 + j] = list[j].distance;
        rows[at + 1 + j] = list[j].slot;
        verdicts[at + 1 + j] = list[j].verdict;
      }
    } else {
      std::vector<std::uint32_t>& out = (*layers)[slot][layer];
      out.clear();
      for (const HnswJudged& c : list) out.push_back(c.slot);
    }
  }
  // Layer 0 moved back into `layers` once the build is over.
  void finish() {
    distances = {};
    verdicts = {};
    if (!flat0) return;
    for (std::size_t slot = 0; slot < layers->size(); ++slot) {
      const std::span<const std::uint32_t> l0 = list(static_cast<std::uint32_t>(slot), 0);
      (*layers)[slot][0].assign(l0.begin(), l0.end());
    }
  }
};

// The lists as a batch's searches read them: the links made before the batch, which no one
// changes while the batch searches.
struct HnswSettledLinks {
  // A node admitted as a candidate is likely expanded soon: its row is asked for at once.
  static constexpr bool kPrefetchOnAdmit = true;
  const HnswBuildLinks* links;
  bool get(std::uint32_t slot, std::uint64_t layer, std::span<const std::uint32_t>& out) const {
    // Every node has layer 0; only the upper layers ask for the node's level.
    if (layer != 0 && layer > (*links->level_of)[slot]) return false;
    out = links->list(slot, layer);
    return true;
  }
  void prefetch(std::uint32_t slot) const noexcept {
    if (!links->flat0) return;
    const std::uint32_t* r = links->row(slot);
    __builtin_prefetch(r);
    if (links->stride > 16) __builtin_prefetch(r + 16);
    if (links->stride > 32) __builtin_prefetch(r + links->stride - 1);
  }
};

// How many slots a batch of the build links at once when `linked` slots are linked already: one
// at a time while the graph is small, then a share of the graph up to a bound, so a batch's slots
// miss few of the links a slot-by-slot build would have let them see.
std::size_t hnsw_batch_size(std::size_t linked) {
  constexpr std::size_t kShare = 32;
  constexpr std::size_t kMaxBatch = 256;
  return std::clamp<std::size_t>(linked / kShare, 1, kMaxBatch);
}

bool hnsw_params_valid(std::uint64_t m, std::uint64_t ef_construction, std::uint64_t ef_search) {
  return m >= 2 && ef_construction > 0 && ef_search > 0;
}

bool hnsw_degree_fits(std::uint64_t m) {
  return m <= std::numeric_limits<std::size_t>::max() / 2;
}

}  // namespace

std::uint64_t hnsw_draw_level(std::uint64_t seed, std::uint64_t draw, std::uint64_t m) noexcept {
  std::uint64_t x = (seed ^ (draw * 0x2545F4914F6CDD1DULL)) + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x = x ^ (x >> 31);
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  const double neg_log = u == 0.0 ? kHnswZeroDrawLog : -std::log(u);
  const double level = std::floor(neg_log / std::log(static_cast<double>(std::max<std::uint64_t>(m, 2))));
  if (!(level >= 0.0)) return 0;
  if (level >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(level);
}

float hnsw_distance(std::uint8_t metric, std::span<const float> a, float norm_a,
                    std::span<const float> b, float norm_b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case kHnswDotProduct: return -hnsw_dot(a.data(), b.data(), n);
    case kHnswEuclidean: return std::sqrt(hnsw_squared_distance(a.data(), b.data(), n));
    default: {
      const float product = norm_a * norm_b;
      if (!(product > 0.0F)) return 1.0F;
      return 1.0F - hnsw_dot(a.data(), b.data(), n) / product;
    }
  }
}

bool HnswIndex::operator==(const HnswIndex& o) const {
  return levels == o.levels && layers == o.layers && entry_point == o.entry_point && m == o.m &&
         ef_construction == o.ef_construction && ef_search == o.ef_search &&
         dimension == o.dimension && node_count == o.node_count && max_level == o.max_level &&
         seed == o.seed && draws == o.draws && metric == o.metric;
}

bool HnswIndex::packed_valid() const noexcept {
  return m >= 1 && m <= 1u << 20 && !packed0_.empty() &&
         packed0_.size() == node_count * packed_stride() && layers.size() == node_count;
}

void HnswIndex::pack_layer0() {
  packed0_.clear();
  if (m < 1 || m > 1u << 20 || layers.size() != node_count) return;
  packed0_.assign(node_count * packed_stride(), 0);
  for (std::size_t node = 0; node < node_count; ++node) {
    pack_node(static_cast<std::uint32_t>(node));
    if (packed0_.empty()) return;
  }
}

void HnswIndex::pack_node(std::uint32_t node) {
  if (packed0_.empty()) return;
  const std::size_t stride = packed_stride();
  if (packed0_.size() < (static_cast<std::size_t>(node) + 1) * stride) {
    packed0_.resize((static_cast<std::size_t>(node) + 1) * stride, 0);
  }
  const std::vector<std::uint32_t> none;
  const std::vector<std::uint32_t>& list = layers[node].empty() ? none : layers[node][0];
  if (list.size() > stride - 1) {
    packed0_.clear();
    return;
  }
  std::uint32_t* out = packed0_.data() + static_cast<std::size_t>(node) * stride;
  out[0] = static_cast<std::uint32_t>(list.size());
  std::copy(list.begin(), list.end(), out + 1);
}

HnswIndex HnswIndex::build(const HnswDataView& view, std::uint8_t metric,
                           const HnswParams& params, std::uint64_t seed) {
  HnswIndex index;
  index.m = params.m;
  index.ef_construction = params.ef_construction;
  index.ef_search = params.ef_search;
  index.dimension = view.dimension;
  index.metric = metric;
  index.seed = seed;
  if (view.dimension == 0) return index;
  const std::size_t n = view.data.size() / view.dimension;
  if (n == 0) return index;

  std::vector<std::uint64_t> level_of(n);
  index.levels.resize(n);
  index.layers.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    level_of[j] = hnsw_draw_level(seed, j, params.m);
    index.levels[j] = static_cast<std::uint8_t>(level_of[j] & 0xFF);
    index.layers[j].resize(level_of[j] + 1);
  }
  index.node_count = n;
  index.draws = n;

  const std::uint8_t kind = metric;
  const std::size_t m = params.m;
  const std::size_t ef_c = params.ef_construction;
  HnswBuildLinks links(index.layers, level_of, m);
  const HnswSettledLinks settled{&links};
  std::uint32_t entry = 0;
  std::uint64_t top = level_of[0];

  // The build goes in batches of consecutive slots. Each slot of a batch searches the links made
  // before the batch (no one writes them meanwhile) and meets the batch's other slots by exact
  // distance; each slot's lists are written as chosen, and the lists that gain links back are
  // pruned once the batch has chosen, node by node. Nothing depends on which thread ran what or
  // when, so a build of the same vectors is the same index every time.
  std::size_t begin = 1;
  // chosen[k][l]: the list slot begin + k chose on layer l, with the distance to each.
  std::vector<std::vector<std::vector<HnswJudged>>> chosen;
  auto choose = [&](std::uint32_t i, std::vector<std::vector<HnswJudged>>& out,
                    std::size_t end) {
    const std::uint64_t level = level_of[i];
    const HnswQueryDistance dist = hnsw_slot_query(kind, view, i);
    std::uint32_t ep = entry;
    for (std::uint64_t l = top; l > level; --l) ep = hnsw_greedy(dist, ep, l, begin, settled);
    // The batch's other slots, each scored once for all the layers it shares with this one.
    std::vector<std::uint32_t> others;
    others.reserve(end - begin);
    for (std::size_t j = begin; j < end; ++j)
      if (j != i) others.push_back(static_cast<std::uint32_t>(j));
    std::vector<HnswPair> peers;
    peers.reserve(others.size());
    std::size_t j = 0;
    for (; j + 3 < others.size(); j += 4) {
      float d[4];
      dist.ways<4>(others.data() + j, d);
      for (std::size_t w = 0; w < 4; ++w) peers.emplace_back(d[w], others[j + w]);
    }
    for (; j < others.size(); ++j) peers.emplace_back(dist(others[j]), others[j]);
    std::vector<std::uint32_t> entries{ep};
    std::vector<HnswPair> found;
    std::vector<HnswJudged> judged;
    // No list outgrows the point count, whatever the settings ask.
    found.reserve(std::min<std::size_t>(ef_c, begin) + peers.size() + 1);
    out.assign(level + 1, {});
    for (std::uint64_t l = level + 1; l-- > 0;) {
      found.clear();
      if (l <= top) {
        hnsw_search_layer_into(dist, entries, ef_c, l, begin, settled, found);
        entries = hnsw_slots_of(found, ep);
      }
      for (const HnswPair& p : peers)
        if (level_of[p.second] >= l) found.push_back(p);
      // The selection sees the ef_construction nearest of both, as a search that met the batch's
      // slots in the graph would have handed it (the slots are distinct, so the cut is one set).
      if (found.size() > ef_c) {
        std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(ef_c),
                         found.end(), HnswNearer{});
        found.resize(ef_c);
      }
      judged.clear();
      for (const HnswPair& p : found) judged.push_back(HnswJudged{p.first, p.second});
      hnsw_select_judged(kind, view, i, judged, m, out[l]);
      found.clear();
    }
  };

  // Each batch runs in two phases on the pool: its slots choose their lists and write them (no
  // search of the batch reads a list of the batch's slots), then the lists that gain links back
  // are pruned. After the second, the batch's slots may become the entry point.
  // Ctrl-C (the caller's stop flag) is read before every slot; a stopped build keeps nothing.
  const CancelFlag* stop = current_stop_flag();
  // The second phase's items: the nodes taking links back, shared out by the low bits of their
  // slot, so each item gathers its own links from the batch's choices and no step between the
  // phases (which every task would wait for) sorts them all. Each node's lists come out the
  // same whatever the share, which follows the pool's width: a few items a thread, as prunes
  // differ much in cost (most lists take a link without one).
  const std::size_t shares = std::bit_ceil(std::max<std::size_t>(1, 4 * parallel::pool_size()));
  // A link back is one key, (node << 32) | (layer << 16) | (source - batch start), so a share
  // sorts plain integers into the order of (node, layer, source). A batch holds at most 256
  // slots, and no level reaches 2^16 (a draw's level is at most 708 / ln 2).
  auto link_node = [](std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); };
  auto link_layer = [](std::uint64_t key) {
    return static_cast<std::uint32_t>(key >> 16) & 0xFFFFU;
  };
  auto link_source = [&](std::uint64_t key) {
    return static_cast<std::uint32_t>(begin + (key & 0xFFFFU));
  };
  std::size_t end = begin;
  bool choosing = false;
  auto open = [&]() -> std::optional<std::size_t> {
    if (choosing) {
      choosing = false;
      return shares;
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (level_of[i] > top) {
        entry = static_cast<std::uint32_t>(i);
        top = level_of[i];
      }
    }
    begin = end;
    if (begin >= n) return std::nullopt;
    end = std::min(n, begin + hnsw_batch_size(begin));
    chosen.resize(end - begin);
    choosing = true;
    return end - begin;
  };
  // The distance between a link back's source and the node taking it, as the source's choice
  // scored it (a distance reads the same from either end).
  auto link_distance = [&](std::uint64_t key) {
    const std::uint32_t nb = link_node(key);
    for (const HnswJudged& c : chosen[key & 0xFFFFU][link_layer(key)])
      if (c.slot == nb) return c.distance;
    return kHnswInfinity;
  };
  // Adds the links back to the nodes of one share, node by node and layer by layer, sources in
  // slot order, pruning each list that outgrows its cap.
  auto link_back = [&](std::size_t share) {
    std::vector<std::uint64_t> keys;
    const std::size_t mask = shares - 1;
    for (std::size_t k = 0; k < end - begin; ++k) {
      for (std::size_t l = 0; l < chosen[k].size(); ++l)
        for (const HnswJudged& c : chosen[k][l])
          if (const std::uint32_t nb = c.slot; (nb & mask) == share && l <= level_of[nb])
            keys.push_back((static_cast<std::uint64_t>(nb) << 32) | (l << 16) | k);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint32_t> list;
    std::vector<HnswJudged> scored;
    std::vector<HnswJudged> kept;
    for (std::size_t b = 0; b < keys.size();) {
      const std::uint32_t nb = link_node(keys[b]);
      const std::uint32_t l = link_layer(keys[b]);
      const std::span<const std::uint32_t> current = links.list(nb, l);
      const bool known = links.keeps_distances(l);
      list.assign(current.begin(), current.end());
      if (known) links.judged_list(nb, scored);
      bool grew = false;
      for (; b < keys.size() && link_node(keys[b]) == nb && link_layer(keys[b]) == l; ++b) {
        const std::uint32_t source = link_source(keys[b]);
        if (!hnsw_add_link(list, source)) continue;
        grew = true;
        if (known) scored.push_back(HnswJudged{link_distance(keys[b]), source});
      }
      if (!grew) continue;
      const std::size_t cap = l == 0 ? 2 * m : m;
      if (list.size() > cap) {
        if (!known) hnsw_score_list(hnsw_slot_query(kind, view, nb), list, scored);
        hnsw_select_judged(kind, view, nb, scored, cap, kept);
      } else if (known) {
        kept.swap(scored);
      } else {
        kept.clear();
        for (std::uint32_t s : list) kept.push_back(HnswJudged{0.0F, s});
      }
      links.write(nb, l, kept);
    }
  };
  auto item = [&](std::size_t k) {
    if (choosing) {
      if (stop != nullptr && stop->is_cancelled()) throw EngineError::cancelled();
      const auto i = static_cast<std::uint32_t>(begin + k);
      choose(i, chosen[k], end);
      for (std::size_t l = 0; l < chosen[k].size(); ++l) links.write(i, l, chosen[k][l]);
      return;
    }
    link_back(k);
  };
  hnsw_run_phases(open, item);
  links.finish();

  index.entry_point = entry;
  index.max_level = top;
  index.pack_layer0();
  return index;
}

std::optional<std::string> HnswIndex::check_topology() const {
  if (!hnsw_params_valid(m, ef_construction, ef_search)) {
    return "HNSW tuning parameters are outside their valid range";
  }
  if (!hnsw_degree_fits(m)) return "HNSW layer-zero degree bound overflows usize";
  if (node_count >= (std::uint64_t{1} << 32) || levels.size() != node_count ||
      layers.size() != node_count || draws != node_count) {
    return "HNSW incremental topology cardinalities are inconsistent";
  }
  const bool entry_ok = entry_point ? node_count > 0 && *entry_point < node_count
                                    : node_count == 0 && max_level == 0;
  if (!entry_ok) return "HNSW incremental entry-point state is inconsistent";
  if (entry_point && levels[*entry_point] != max_level) {
    return "HNSW entry point does not participate in the maximum layer";
  }
  return std::nullopt;
}

std::optional<std::string> HnswIndex::incremental_insert_checked(std::uint64_t slot,
                                                                 const HnswDataView& view) {
  if (auto failure = check_topology()) return failure;
  if (view.dimension != dimension) return "dimension mismatch on incremental insert";
  if (dimension == 0) return "incremental insert requires a non-zero dimension";
  if (slot != node_count) return "incremental insert slot must be the next contiguous slot";
  if (view.data.size() % dimension != 0) {
    return "incremental insert vector buffer has a partial vector";
  }
  const std::size_t vectors = view.data.size() / dimension;
  if (view.norms.size() != vectors) {
    return "incremental insert vector and norm cardinalities differ";
  }
  if (vectors <= node_count) return "incremental insert buffers do not contain the new slot";
  insert(slot, view);
  return std::nullopt;
}

std::optional<std::string> HnswIndex::relink_checked(std::uint64_t slot,
                                                     const HnswDataView& view) {
  if (auto failure = check_topology()) return failure;
  if (view.dimension != dimension) return "dimension mismatch on relink";
  if (dimension == 0) return "relink requires a non-zero dimension";
  if (slot >= node_count) return "relink slot is outside the topology";
  if (view.data.size() % dimension != 0) return "relink vector buffer has a partial vector";
  const std::size_t vectors = view.data.size() / dimension;
  if (view.norms.size() != vectors) return "relink vector and norm cardinalities differ";
  if (vectors < node_count) return "relink buffers do not cover the topology";
  if (!entry_point) return "relink on a topology with no entry point";
  const auto s = static_cast<std::uint32_t>(slot);
  // The node's own lists are rebuilt; the links others hold to it stay.
  connect(s, layers[s].size() - 1, *entry_point, view);
  return std::nullopt;
}

void HnswIndex::insert(std::uint64_t slot, const HnswDataView& view) {
  const std::uint64_t level = hnsw_draw_level(seed, draws, m);
  ++draws;
  const bool packed = packed_valid() || node_count == 0;
  levels.push_back(static_cast<std::uint8_t>(level & 0xFF));
  layers.emplace_back(level + 1);
  ++node_count;
  const auto s = static_cast<std::uint32_t>(slot);
  if (packed) {
    if (packed0_.empty()) packed0_.assign(packed_stride(), 0);
    pack_node(s);
  } else {
    packed0_.clear();
  }
  if (entry_point) {
    connect(s, level, *entry_point, view);
    if (level > max_level) {
      entry_point = s;
      max_level = level;
    }
  } else {
    entry_point = s;
    max_level = level;
  }
}

void HnswIndex::connect(std::uint32_t slot, std::uint64_t level, std::uint32_t entry,
                        const HnswDataView& view) {
  HnswPlainLinks plain_links{&layers};
  const HnswQueryDistance dist = hnsw_slot_query(metric, view, slot);
  std::uint32_t ep = entry;
  for (std::uint64_t l = max_level; l > level; --l) {
    ep = hnsw_greedy(dist, ep, l, node_count, plain_links);
  }
  std::vector<std::uint32_t> entries{ep};
  const std::size_t mm = m;
  for (std::uint64_t l = std::min(level, max_level) + 1; l-- > 0;) {
    std::vector<HnswPair> found =
        hnsw_search_layer(dist, entries, ef_construction, l, node_count, plain_links);
    std::vector<std::uint32_t> selected = hnsw_select_neighbours(metric, view, slot, found, mm);
    const std::size_t cap = l == 0 ? 2 * mm : mm;
    layers[slot][l] = selected;
    if (l == 0) pack_node(slot);
    for (std::uint32_t nb : selected) {
      if (l >= layers[nb].size()) continue;
      std::vector<std::uint32_t>& theirs = layers[nb][l];
      if (hnsw_add_link(theirs, slot)) hnsw_prune(metric, view, nb, theirs, cap);
      if (l == 0) pack_node(nb);
    }
    entries = hnsw_slots_of(found, ep);
  }
}

std::vector<HnswHit> HnswIndex::search(std::span<const float> query, float query_norm,
                                       std::uint64_t k, std::optional<std::uint64_t> ef_override,
                                       const HnswDataView& view) const {
  if (k == 0 || node_count == 0 || !entry_point) return {};
  const std::size_t ef = std::max(ef_override.value_or(ef_search), k);
  HnswPlainLinks plain_links{&layers};
  const HnswQueryDistance dist{metric, &view, query, query_norm};
  std::uint32_t ep = *entry_point;
  for (std::uint64_t l = max_level; l >= 1; --l) ep = hnsw_greedy(dist, ep, l, node_count, plain_links);
  const std::uint32_t one[1] = {ep};
  std::vector<HnswPair>& found = hnsw_scratch().found;
  if (packed_valid()) {
    HnswPackedLinks packed_links{packed0_.data(), packed_stride()};
    hnsw_search_layer_into(dist, one, ef, 0, node_count, packed_links, found);
  } else {
    hnsw_search_layer_into(dist, one, ef, 0, node_count, plain_links, found);
  }
  std::sort(found.begin(), found.end(), HnswNearer{});
  if (found.size() > k) found.resize(k);
  std::vector<HnswHit> out;
  out.reserve(found.size());
  for (const HnswPair& p : found) out.push_back(HnswHit{p.second, p.first});
  return out;
}

}  // namespace tovlex
