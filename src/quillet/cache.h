// The element cache of `github_issues` and its drill-down: for each fetched issue, pull
// request or discussion the element store of its last fetch, from which later calls read one
// element by id, with a line range, a pattern search or a summary.
//
// The cache is bounded (least recently used first out, by item count and by estimated bytes):
// an item that was evicted is simply fetched again on its next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}

namespace tovlex::quillet {

using Json = nlohmann::json;

// --- the drill-down helpers, pure functions over the stored values ---

// Match groups of the lines that `pattern` hits, with `context` lines around each hit.
Json grep_lines_with_context(const std::vector<std::string_view>& lines, const re2::RE2& pattern,
                             std::size_t context);
// Every string inside `value`, searched and labelled with its path (and, for a comment, with
// its author and element id).
std::vector<Json> search_element_value(const Json& value, const re2::RE2& pattern,
                                       std::size_t context, const std::string& path);
// One short row per comment.
std::vector<Json> comment_index_rows(const Json& items);

inline constexpr std::size_t kOverflowThreshold = 100000;
inline constexpr std::size_t kOverflowPreviewBytes = 40000;
inline constexpr std::size_t kDefaultGrepContext = 3;

// What a fetch hands the cache: the rendered text and, optionally, the element store as JSON
// object text. A failure is a text.
struct FetchedElement {
  std::string text;
  std::optional<std::string> elements;
};
using FetchOutcome = std::variant<FetchedElement, std::string>;
using ElementFetcher = std::function<FetchOutcome(const std::string& repo, std::uint64_t number)>;

class ElementCache {
 public:
  struct Limits {
    std::size_t max_items = 64;
    std::size_t max_bytes = std::size_t{64} << 20;
  };
  ElementCache() : ElementCache(Limits{}) {}
  explicit ElementCache(Limits limits) : limits_(limits) {}

  // The whole `github_issues` call with `number`: takes the cache's lock for the call, the
  // fetch included, so item requests of all sessions are served one after another.
  std::string drill_down(const std::string& repo, std::uint64_t number,
                         const std::optional<std::string>& element_id,
                         const std::optional<std::string>& lines,
                         const std::optional<std::string>& grep, std::size_t context, bool refresh,
                         const ElementFetcher& fetch);

  // The parts below expect the caller to hold `mutex()` (drill_down does).
  std::string read_element(const std::string& repo, std::uint64_t number,
                           const std::string& element_id, const std::optional<std::string>& lines,
                           const std::optional<std::string>& grep, std::size_t context);
  // The item's element ids in ascending byte order; empty when the item is not cached.
  std::vector<std::string> cached_element_ids(const std::string& repo, std::uint64_t number) const;
  // Replaces the item's elements with the members of `elements` whose names do not begin
  // with "_".
  void store_elements(const std::string& repo, std::uint64_t number, const Json& elements);
  void merge_elements(const std::string& repo, std::uint64_t number, const Json& elements);

  std::mutex& mutex() { return mutex_; }
  std::size_t item_count() const { return items_.size(); }
  std::size_t byte_count() const { return bytes_; }

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  struct Item {
    std::map<std::string, Json> elements;
    std::size_t bytes = 0;
    std::list<Key>::iterator use;
  };
  Item& item_for(const Key& key);
  Item* find(const Key& key);
  void touch(Item& item);
  void reaccount(Item& item);
  void evict(const Key& keep);

  Limits limits_;
  std::mutex mutex_;
  std::map<Key, Item> items_;
  std::list<Key> use_order_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace tovlex::quillet
