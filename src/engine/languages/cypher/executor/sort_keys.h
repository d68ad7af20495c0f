// The one sort-key comparison of every ORDER BY, and the bounded heap of ORDER BY ... LIMIT k.
//
// Each row to sort carries a list of key values, one per sort key. compare_order_keys compares
// two such lists under one pair of flags per key: the direction, and where Null goes. Null's
// place does not turn around with the direction, so DESC alone puts nulls first and DESC NULLS
// LAST is expressible.
//
// TopKHeap keeps only the first k candidates of a stream in that order, ties broken by arrival
// (the earlier candidate wins), without sorting everything: memory is bounded by k, and a
// candidate that does not beat the current k-th costs one comparison and no copy. The first k
// candidates are kept as they come and made a heap once, when the k-th arrives. When the
// first key is a number on both sides, the comparison is one float comparison of a precomputed
// score; it orders exactly as the full comparison would, so it never changes the outcome.
#pragma once

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// Orders [begin, end) by `before` past its first `skip` entries and returns where they end: the
// skipped entries are told apart by a selection and left unsorted before it.
template <class It, class Before>
It sort_after_skip(It begin, It end, std::uint64_t skip, Before before) {
  It first = begin;
  if (skip >= static_cast<std::uint64_t>(end - begin)) {
    first = end;
  } else if (skip > 0) {
    first += static_cast<std::ptrdiff_t>(skip);
    std::nth_element(begin, first, end, before);
  }
  std::sort(first, end, before);
  return first;
}

// Direction and null placement of one sort key.
struct SortFlag {
  bool ascending = true;
  // Null sorts after every non-null value (else before), whatever the direction.
  bool nulls_last = true;

  bool operator==(const SortFlag&) const = default;
};

// Unspecified null placement follows the direction: ascending puts nulls last, descending first.
constexpr SortFlag resolve_sort_flag(bool ascending, std::optional<NullsOrder> nulls) noexcept {
  return SortFlag{ascending, nulls ? *nulls == NullsOrder::Last : ascending};
}
std::vector<SortFlag> sort_flags(const std::vector<OrderItem>& items);
// Fused sort keys carry the pair already resolved by the planner.
std::vector<SortFlag> sort_flags(const std::vector<FusedSortKey>& keys);

// Compares two key lists position by position while there are flags; a missing key counts as
// Null, keys beyond the flags are ignored. Two Int64 or two Float64 keys compare as numbers
// (NaN above every number and equal to NaN), two strings by bytes, anything else by the query
// order of values.
std::weak_ordering compare_order_keys(std::span<const Value> a, std::span<const Value> b,
                                      std::span<const SortFlag> flags) noexcept;

// The first key as a float (UniqueId exactly, Int64 to the nearest float, Float64 as is) times
// `sign`; NaN when there is no key or the first key is not a number.
double primary_score(std::span<const Value> keys, double sign) noexcept;

template <class Payload>
class TopKHeap {
 public:
  struct SortedEntry {
    std::vector<Value> keys;
    Payload payload;
  };

  // Keeps at most `k` entries (none for k = 0). Room for min(k, 1024) is reserved up front, so
  // a huge LIMIT over a small input allocates for the input only.
  TopKHeap(std::uint64_t k, std::vector<SortFlag> flags)
      : k_(k),
        sign_(flags.empty() ? std::numeric_limits<double>::quiet_NaN()
                            : (flags.front().ascending ? 1.0 : -1.0)),
        flags_(std::move(flags)) {
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k_, kMaxReserve)));
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::uint64_t limit() const noexcept { return k_; }
  const std::vector<SortFlag>& flags() const noexcept { return flags_; }

  // Whether a candidate whose first key is `first` is dropped whatever its other keys are: the
  // heap is full and that key's score sorts strictly after the last kept entry's. Lets a scan
  // skip computing the other keys.
  bool drops_by_first_key(const Value& first) const noexcept {
    if (k_ == 0) return true;
    if (entries_.size() < k_) return false;
    const double score = primary_score(std::span<const Value>(&first, 1), sign_);
    const double last = entries_.front().score;
    return !std::isnan(score) && !std::isnan(last) && score > last;
  }

  // Whether a candidate whose first keys are `prefix` is dropped whatever its other keys are:
  // the heap is full and that prefix sorts strictly after the same keys of the last kept entry.
  bool drops_by_prefix(std::span<const Value> prefix) const noexcept {
    if (k_ == 0) return true;
    if (entries_.size() < k_ || prefix.empty()) return false;
    const std::size_t n = std::min(prefix.size(), flags_.size());
    const std::vector<Value>& last = entries_.front().keys;
    return compare_order_keys(prefix.first(n), std::span<const Value>(last),
                              std::span<const SortFlag>(flags_).first(n)) > 0;
  }

  // Offers a candidate; `seq` is its arrival rank, unique within the heap (among equal keys the
  // smaller wins, whatever order the candidates are offered in). The keys are copied only when
  // the candidate is kept; a discarded payload is released at once.
  void push(std::span<const Value> keys, std::uint64_t seq, Payload payload) {
    offer(
        keys, seq, [&](Payload& slot) { slot = std::move(payload); },
        [&](std::vector<Value>& slot) { slot.assign(keys.begin(), keys.end()); });
  }
  // The same, taking the keys over when the candidate is kept.
  void push(std::vector<Value>&& keys, std::uint64_t seq, Payload payload) {
    std::span<const Value> view(keys);
    offer(
        view, seq, [&](Payload& slot) { slot = std::move(payload); },
        [&](std::vector<Value>& slot) { slot = std::move(keys); });
  }
  // The same, the payload made only when the candidate is kept: `make(slot)` writes it into the
  // slot (which may hold an evicted payload to reuse or overwrite).
  template <class MakePayload>
  void push_made(std::span<const Value> keys, std::uint64_t seq, MakePayload&& make) {
    offer(keys, seq, make,
          [&](std::vector<Value>& slot) { slot.assign(keys.begin(), keys.end()); });
  }

  // The kept entries in order (keys by compare_order_keys, ties by arrival).
  std::vector<SortedEntry> into_sorted() && { return std::move(*this).into_sorted_after(0); }

  // The kept entries from the `skip`-th on, in order: the first `skip` (a SKIP's) are told apart
  // from the rest by a selection and dropped unsorted. Positions are sorted rather than the
  // entries themselves, so each entry (its keys and payload) moves once; entries that compare
  // equal keep the order they are held in, as a stable sort would.
  std::vector<SortedEntry> into_sorted_after(std::uint64_t skip) && {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto before = [this](std::size_t a, std::size_t b) {
      if (less(entries_[a], entries_[b])) return true;
      if (less(entries_[b], entries_[a])) return false;
      return a < b;
    };
    const auto first = sort_after_skip(order.begin(), order.end(), skip, before);
    std::vector<SortedEntry> out;
    out.reserve(static_cast<std::size_t>(order.end() - first));
    for (auto it = first; it != order.end(); ++it) {
      Entry& e = entries_[*it];
      out.push_back(SortedEntry{std::move(e.keys), std::move(e.payload)});
    }
    entries_.clear();
    return out;
  }

 private:
  static constexpr std::uint64_t kMaxReserve = 1024;

  struct Entry {
    std::vector<Value> keys;
    std::uint64_t seq = 0;
    double score = 0.0;
    Payload payload;
  };

  // Whether (ka, seqa) sorts before (kb, seqb): by score when both are numbers and differ,
  // otherwise by the keys, then by arrival.
  bool less(std::span<const Value> ka, std::uint64_t seqa, double sa, std::span<const Value> kb,
            std::uint64_t seqb, double sb) const noexcept {
    if (!std::isnan(sa) && !std::isnan(sb) && sa != sb) return sa < sb;
    auto c = compare_order_keys(ka, kb, flags_);
    if (c != 0) return c < 0;
    return seqa < seqb;
  }
  bool less(const Entry& a, const Entry& b) const noexcept {
    return less(a.keys, a.seq, a.score, b.keys, b.seq, b.score);
  }

  template <class StorePayload, class StoreKeys>
  void offer(std::span<const Value> keys, std::uint64_t seq, StorePayload&& store_payload,
             StoreKeys&& store_keys) {
    if (k_ == 0) return;
    const double score = primary_score(keys, sign_);
    if (entries_.size() < k_) {
      // Until k entries are held every candidate is kept and none is compared: the heap is
      // built once, when the k-th arrives (a stream of fewer than k never builds it).
      Entry& e = entries_.emplace_back();
      store_keys(e.keys);
      e.seq = seq;
      e.score = score;
      store_payload(e.payload);
      if (entries_.size() == k_) make_heap();
      return;
    }
    Entry& root = entries_.front();
    if (!less(keys, seq, score, root.keys, root.seq, root.score)) return;
    store_keys(root.keys);
    root.seq = seq;
    root.score = score;
    store_payload(root.payload);
    sift_down(0);
  }

  // The heap keeps the entry that sorts last at the root.
  void make_heap() {
    for (std::size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
  }

  void sift_down(std::size_t i) {
    const std::size_t n = entries_.size();
    for (;;) {
      std::size_t left = 2 * i + 1;
      if (left >= n) break;
      std::size_t bigger = left;
      if (left + 1 < n && less(entries_[left], entries_[left + 1])) bigger = left + 1;
      if (!less(entries_[i], entries_[bigger])) break;
      std::swap(entries_[i], entries_[bigger]);
      i = bigger;
    }
  }

  std::uint64_t k_;
  double sign_;
  std::vector<SortFlag> flags_;
  std::vector<Entry> entries_;
};

// What the streaming ORDER BY ... LIMIT needs from the executor: constant folding of a key
// expression (once per query) and its evaluation against a row. A failing evaluation throws
// EngineError.
struct SortKeyEvaluation {
  std::function<Expression(const Expression&)> fold;
  std::function<Value(const Expression&, const ResultRow&)> evaluate;
};

// ORDER BY `items` LIMIT `limit` over a row stream: the first `limit` rows in order, earlier rows
// first among equal keys. A key whose evaluation fails ends the operation with its error, as in
// the full ORDER BY.
// A failure of the incoming stream (thrown by its `next`) ends the operation; with limit 0 the
// stream is still drained so that such a failure is reported. The result has the incoming
// column names.
RowStream order_by_limit_stream(RowStream input, const std::vector<OrderItem>& items,
                                std::uint64_t limit, const SortKeyEvaluation& eval);

}  // namespace tovlex::cypher
