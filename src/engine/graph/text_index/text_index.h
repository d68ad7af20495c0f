// TextIndex: the BM25 index of one (node type, property) or (relationship type, property).
//
// The graph object keeps two maps of them (node and relationship indexes), keyed by the type
// name and the property as the caller gave it. Every version of a graph (a copy, a session, a
// transaction, a frozen view) has TextIndex objects of its own, each with its own freshness
// record (the delta: which of that version's elements its postings have taken in), and they share
// the postings until one of them changes its own: a refresh of postings another version still
// holds works on a copy (copy on write), so no version's refresh or write is seen by another.
// Each TextIndex guards its postings with its own reader-writer lock, so a reader may refresh an
// index in place while others score from it. Scoring, listing and saving take the read lock;
// every change of the postings takes the write lock. `generation` and the delta's counts are read
// without it.
//
// Lock order: the index's lock, then its delta's mutex.
//
// The stored form of a list of indexes (a graph file section) is
//   magic (8 bytes: "TVXTIDX1" for node indexes, "TVXRTIDX" for relationship indexes),
//   format version (u32 little-endian, 1),
//   payload (compact encoding): the record count, then per record type, property,
//   resolved_property, skipped (u64), indexed_bound (u32), auto_refresh_limit (u64), the changed
//   slots ascending, the live terms sorted by text with their postings, and the slots of the
//   documents of length 0 ascending.
// Term ids, the free ids, the forward view and the total length are rebuilt on load.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/text_index/inverted_index.h"
#include "engine/graph/schema/index_delta.h"
#include "engine/util/arc.h"

namespace tovlex {

class TextIndex {
 public:
  TextIndex(std::string resolved_property, InvertedIndex index, std::uint64_t auto_refresh_limit,
            std::uint32_t indexed_bound, std::uint64_t skipped);
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // The index of another version of the graph: the same postings (shared until either changes
  // them) and a copy of this version's freshness record, taken under the read lock so that it
  // matches the postings.
  Arc<TextIndex> fork_for_version() const;

  const std::string& resolved_property() const noexcept { return resolved_property_; }
  // The postings, for a holder of lock() (shared for reading, exclusive for changing). Changing
  // them first gives this version a copy of its own when another version shares them.
  const InvertedIndex& index() const noexcept { return *postings_; }
  InvertedIndex& index_mut() { return postings_.make_mut(); }
  // Replaces the postings (a rebuild), for a holder of the exclusive lock.
  void replace_index(InvertedIndex index) { postings_ = Arc<InvertedIndex>::make(std::move(index)); }
  // Whether another version holds the same postings (read under the lock).
  bool postings_shared() const noexcept { return !postings_.is_unique(); }
  IndexSlotLock& lock() const noexcept { return lock_; }
  IndexDelta& delta() noexcept { return delta_; }
  const IndexDelta& delta() const noexcept { return delta_; }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  void bump_generation() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t skipped() const noexcept { return skipped_.load(std::memory_order_acquire); }
  void set_skipped(std::uint64_t n) noexcept { skipped_.store(n, std::memory_order_release); }

  // Made only by fork_for_version (the tag is private).
  struct ForkTag {
   private:
    friend class TextIndex;
    ForkTag() = default;
  };
  TextIndex(ForkTag, const TextIndex& source);

 private:
  std::string resolved_property_;
  mutable IndexSlotLock lock_;
  Arc<InvertedIndex> postings_;
  std::atomic<std::uint64_t> generation_{0};
  IndexDelta delta_;
  std::atomic<std::uint64_t> skipped_{0};
};

// (type name, property as given). std::string orders bytes as unsigned values, a shorter text
// first on a common prefix, which is the order listings and files use.
using TextIndexKey = std::pair<std::string, std::string>;
using TextIndexKeyView = std::pair<std::string_view, std::string_view>;
struct TextIndexKeyLess {
  using is_transparent = void;
  static TextIndexKeyView view(const TextIndexKey& k) noexcept { return {k.first, k.second}; }
  static TextIndexKeyView view(const TextIndexKeyView& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) < view(b);
  }
};
using TextIndexMap = std::map<TextIndexKey, Arc<TextIndex>, TextIndexKeyLess>;

// Gives every index of `map` to another version of the graph (TextIndex::fork_for_version).
TextIndexMap fork_text_indexes(const TextIndexMap& map);

struct TextIndexEntry {
  std::string type;
  std::string property;
  Arc<TextIndex> index;
};

inline constexpr std::string_view kNodeTextIndexMagic = "TVXTIDX1";
inline constexpr std::string_view kEdgeTextIndexMagic = "TVXRTIDX";
inline constexpr std::uint32_t kTextIndexFormatVersion = 1;

// One record of a text-index section as read back.
struct StoredTextIndex {
  std::string type;
  std::string property;
  std::string resolved_property;
  std::uint64_t skipped = 0;
  std::uint32_t indexed_bound = 0;
  std::uint64_t auto_refresh_limit = 0;
  std::vector<std::uint32_t> changed;
  std::vector<StoredTerm> terms;
  std::vector<std::uint32_t> empty_docs;
  bool operator==(const StoredTextIndex&) const = default;
};

// The entries of a map in key order.
std::vector<TextIndexEntry> text_index_entries(const TextIndexMap& map);

// The section bytes of `entries` (in the given order) under `magic`; none for an empty list.
// Throws binary_codec::BinaryCodecError (payload size) when the payload passes 2 GiB.
std::optional<std::vector<std::uint8_t>> encode_text_index_section(
    const std::vector<TextIndexEntry>& entries, std::string_view magic);

// The records of a section. Throws EngineError (invalid data) for a wrong magic or version or a
// malformed payload.
std::vector<StoredTextIndex> decode_text_index_section(std::span<const std::uint8_t> bytes,
                                                       std::string_view magic);

// The index of a record, or the reason it cannot be installed (its postings fail the
// consistency check, or a changed slot lies at or above its bound). The loader adds its own
// checks (the type exists; for relationships the property is unresolved and the graph is not
// disk-backed) and drops a record that fails any of them.
struct RestoredTextIndex {
  Arc<TextIndex> index;
  std::optional<std::string> refusal;
};
RestoredTextIndex text_index_from_record(StoredTextIndex record);

// A copy of a (type, property) pair of borrowed strings.
TextIndexKey text_index_key_clone(std::string_view type, std::string_view property);

}  // namespace tovlex
