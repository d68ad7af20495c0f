// Grouping keys of an aggregating RETURN or WITH, shared by the materialised and the streaming
// aggregation.
//
// A key has one part per grouping item. A key item of the form v.p or v over a row that binds v
// as a node is first keyed by the node's index (GroupKeyPart::node) rather than by its value:
// comparing two integers per row is far cheaper than reading a property or building the node's
// value (labels and every property) and hashing it, and that value is then read once per
// distinct node (NodePartResolver) before groups whose resolved keys are equal are merged.
// Every other key item is keyed by its value.
//
// Key equality is exact value equality (Value ==: Int64 1 and Float64 1.0 are two keys, NaN
// equals NaN, Null is an ordinary key); a node part never equals a value part. Hashes only pick
// buckets, equality decides. Groups are numbered in the order of their first row, which is the
// order of the output; nothing depends on hash-table iteration order.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/hashing.h"
#include "engine/util/alloc.h"
#include "engine/util/error.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/group_key_hash.h"
#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// One part of a key: a value, or a node standing for its key property until resolved.
class GroupKeyPart {
 public:
  static GroupKeyPart of_node(std::uint32_t node) {
    GroupKeyPart p;
    p.is_node_ = true;
    p.node_ = node;
    return p;
  }
  static GroupKeyPart of_value(Value v) {
    GroupKeyPart p;
    p.value_ = std::move(v);
    return p;
  }
  bool is_node() const noexcept { return is_node_; }
  std::uint32_t node() const noexcept { return node_; }
  const Value& value() const noexcept { return value_; }
  // The value, moved out: for a key that is read no more.
  Value take_value() noexcept { return std::move(value_); }

  friend bool operator==(const GroupKeyPart& a, const GroupKeyPart& b) noexcept {
    if (a.is_node_ != b.is_node_) return false;
    return a.is_node_ ? a.node_ == b.node_ : a.value_ == b.value_;
  }

 private:
  bool is_node_ = false;
  std::uint32_t node_ = 0;
  Value value_;
};

// A grouping keeps a key per group, millions of them: the keys and the tables over them come
// from mimalloc, where what one phase lets go is what the next one's rows are made from.
using GroupKey = std::vector<GroupKeyPart, MiAllocator<GroupKeyPart>>;
using ResolvedKey = std::vector<Value>;

void hash_group_key(const GroupKey& key, SipHasher13& h) noexcept;
void hash_group_key(const ResolvedKey& key, SipHasher13& h) noexcept;

// Whether every part of `key` is a node part, a Null or a Boolean. Such a key is hashed with the
// unkeyed word hasher: node indexes are numbered by the engine and the two Booleans and Null are
// three words, so no outside text can choose keys that crowd one bucket. Keys that hold any
// other value (numbers and text come from the data) keep the keyed SipHash. Equal keys have
// parts of equal kinds and tags, so they take the same road and hash alike.
bool group_key_has_engine_words(const GroupKey& key) noexcept;

// Charges a key that makes a new group, held while the groups are built, to the step's `kept`
// items by what its values hold that no other copy shares (held_by_this_copy): a text built per
// row and kept as a key.
void charge_new_group_key(AggregateEnvironment& env, KeptItems& kept, const GroupKey& key);
std::uint64_t hash_group_key_words(const GroupKey& key) noexcept;

// The hash a FirstSeenKeys table gives `key` under its random key `sip`: the word hash of
// plain scalar keys (group_key_hash.h), SipHash for the rest.
inline std::uint64_t group_key_hash(const GroupKey& key, SipKey sip) noexcept {
  if (group_key_has_engine_words(key)) return hash_group_key_words(key);
  const auto feed = [](ScalarKeyHasher& h, const GroupKeyPart& part) noexcept {
    if (!part.is_node()) return h.value(part.value());
    h.node(part.node());
    return true;
  };
  if (std::optional<std::uint64_t> words = scalar_key_hash(key, sip, feed)) return *words;
  SipHasher13 h(sip);
  hash_group_key(key, h);
  return h.finish();
}
inline std::uint64_t group_key_hash(const ResolvedKey& key, SipKey sip) noexcept {
  const auto feed = [](ScalarKeyHasher& h, const Value& v) noexcept { return h.value(v); };
  if (std::optional<std::uint64_t> words = scalar_key_hash(key, sip, feed)) return *words;
  SipHasher13 h(sip);
  hash_group_key(key, h);
  return h.finish();
}

// Keys numbered in first-seen order, found again by equality. The keys live once, in a vector;
// the hash set holds their positions. Hashing is keyed per instance where keys hold user data
// (group_key_hash).
template <class Key>
class FirstSeenKeys {
 public:
  FirstSeenKeys()
      : keys_(std::make_unique<std::vector<Key, MiAllocator<Key>>>()),
        set_(0, Hash{keys_.get(), SipKey::random()}, Eq{keys_.get()}) {}

  std::optional<std::size_t> find(const Key& key) const {
    auto it = set_.find(key);
    if (it == set_.end()) return std::nullopt;
    return static_cast<std::size_t>(*it);
  }
  // Appends a key known to be new; returns its position.
  std::size_t append(Key key) {
    TOVLEX_CHECK(keys_->size() < std::numeric_limits<std::uint32_t>::max(), "too many groups");
    keys_->push_back(std::move(key));
    const std::size_t pos = keys_->size() - 1;
    set_.insert(static_cast<std::uint32_t>(pos));
    return pos;
  }
  // Appends a key that no find() will ever be asked for (the caller keys such keys its own
  // way and never builds an equal one to look up); it keeps its position in the order.
  std::size_t append_unindexed(Key key) {
    keys_->push_back(std::move(key));
    return keys_->size() - 1;
  }
  // The position of an equal key, appending `key` when there is none; true when appended.
  std::pair<std::size_t, bool> find_or_append(Key key) {
    if (auto pos = find(key)) return {*pos, false};
    return {append(std::move(key)), true};
  }
  std::size_t size() const noexcept { return keys_->size(); }
  // Lets the index over the keys go, for a caller that looks no key up any more (the keys
  // stay, in their order).
  void drop_index() { set_ = decltype(set_)(0, set_.hash_function(), set_.key_eq()); }
  const Key& operator[](std::size_t i) const noexcept { return (*keys_)[i]; }
  std::vector<Key, MiAllocator<Key>>& keys() noexcept { return *keys_; }

 private:
  struct Hash {
    using is_transparent = void;
    const std::vector<Key, MiAllocator<Key>>* keys;
    SipKey sip;
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(group_key_hash(k, sip));
    }
    std::size_t operator()(std::size_t pos) const noexcept { return (*this)((*keys)[pos]); }
  };
  struct Eq {
    using is_transparent = void;
    const std::vector<Key, MiAllocator<Key>>* keys;
    bool operator()(std::size_t a, std::size_t b) const noexcept { return a == b; }
    bool operator()(std::size_t a, const Key& b) const noexcept { return (*keys)[a] == b; }
    bool operator()(const Key& a, std::size_t b) const noexcept { return a == (*keys)[b]; }
  };

  std::unique_ptr<std::vector<Key, MiAllocator<Key>>> keys_;
  absl::flat_hash_set<std::uint32_t, Hash, Eq, MiAllocator<std::uint32_t>> set_;
};

// The grouping items of a projection, ready to key rows.
struct GroupKeyPlan {
  // Item positions of the grouping items, in item order.
  std::vector<std::size_t> positions;
  // Each key item's expression after constant folding.
  std::vector<Expression> expressions;
  // v when the folded expression is the property access v.p or the variable v itself.
  std::vector<std::optional<std::string>> node_bases;
  // Variables the unfolded key expressions read: their node, relationship and path bindings are
  // carried into the group's output row.
  NameSet binding_variables;
  // Of those variables, the ones an ORDER BY right after a RETURN reads: their projected values
  // (UNWIND, WITH and CALL outputs) are carried from the group's first row into its output row
  // too, so the sort sees the value the grouping key was computed from.
  std::vector<std::string> carried_values;

  // Keys the bare variables by value again: for a grouping that stops at a number of groups,
  // which only keys that never merge later may count.
  void drop_variable_bases() noexcept;

  bool empty() const noexcept { return positions.empty(); }
  bool any_node_base() const noexcept;
  bool all_node_bases() const noexcept;
};

// Plans the keys of `items` at `positions` (folding each expression once).
GroupKeyPlan plan_group_keys(AggregationContext& ctx, const std::vector<ReturnItem>& items,
                             std::vector<std::size_t> positions);

// Sets `plan.carried_values` to the names of `carry` (may be null) that the keys read.
void plan_carried_values(GroupKeyPlan& plan, const std::vector<std::string>* carry);

// Carries the group's key variables from its first row into its output row: their bindings,
// and the projected values of `plan.carried_values`.
void carry_key_variables(const GroupKeyPlan& plan, const ResultRow& first, ResultRow& out);

// The key of `row`: a node part where the key has a node base bound as a node on the row,
// else the value of the folded key expression. Evaluation failures are thrown unchanged.
// `memos` (may be null), one per key expression, evaluates the values with their property
// reads once per node.
GroupKey evaluate_group_key_parts(AggregationContext& ctx, const GroupKeyPlan& plan,
                                  const ResultRow& row,
                                  std::vector<std::optional<NodeReadMemo>>* memos = nullptr);

// The same key written into `key` (its old parts dropped, its storage kept), for loops that key
// every row. `hints` (may be null), one per key item, is where each node base sat in the row
// before.
void evaluate_group_key_parts_into(AggregationContext& ctx, const GroupKeyPlan& plan,
                                   const ResultRow& row,
                                   std::vector<std::optional<NodeReadMemo>>* memos,
                                   std::size_t* hints, GroupKey& key);

// Resolves node parts to property values, evaluating each (node, key position) pair once.
class NodePartResolver {
 public:
  NodePartResolver(AggregationContext& ctx, const GroupKeyPlan& plan);
  ~NodePartResolver();
  // The key with every node part replaced by the key property of that node. A property that
  // fails to evaluate reads as Null: the group still exists, under a Null key.
  ResolvedKey resolve(const GroupKey& key);
  // Keys by identity the parts at the positions `by_identity` marks, where every key holds a
  // node part: such a part resolves to the node's index as an integer, which two keys share
  // exactly when they are the same node, and the node's value is not built. Their values are
  // then not the key's values (the caller passes those nodes on as bindings).
  void key_by_identity(std::vector<bool> by_identity) { by_identity_ = std::move(by_identity); }
  // Whether distinct keys resolved so far stay distinct, so that merging them would find
  // nothing: each node part keyed a bare variable and resolved to that very node, whose value
  // equals no other node's, and no key holds a value where a node may stand.
  bool keys_kept_apart() const noexcept { return kept_apart_; }

 private:
  struct Cache;
  AggregationContext* ctx_;
  const GroupKeyPlan* plan_;
  std::unique_ptr<Cache> cache_;
  std::vector<bool> by_identity_;
  bool kept_apart_ = true;
};

// Per key item: whether every key of `keys` has a node part there and the item is a bare
// variable, so that a WITH whose projection sets key_nodes_bound passes that node on as its
// binding alone. All false where the projection does not allow it (DISTINCT reads the values).
std::vector<bool> identity_key_items(const ReturnClause& clause, const GroupKeyPlan& plan,
                                     std::span<const GroupKey> keys);

// The column name of an item: its alias, else the text of its expression.
std::string item_column_name(const ReturnItem& item);

// Where an aggregate item's value is written in an output row: its column, plus the hidden keys
// (aggregate_value_key) of its expression as written and after constant folding. ORDER BY and
// WHERE fold the expressions they evaluate, HAVING may not, and either must find the value.
// An aggregate whose key is its text needs no extra entry: unaliased, the column is the key;
// aliased, HAVING adds the text (add_aggregate_text_keys), and writing it here would show it
// as a column of a later `*`.
struct AggregateSlot {
  std::string column;
  std::vector<std::string> hidden_keys;
};

AggregateSlot aggregate_slot(AggregationContext& ctx, const ReturnItem& item);

// Writes `value` under the slot's column and each of its hidden keys.
void bind_aggregate_value(ResultRow& row, const AggregateSlot& slot, Value value);

// Keeps the first row of each distinct tuple of `columns`, each read from the row's projected
// values (a missing one reads as Null) and compared by value. Order is kept.
void keep_first_distinct_rows(std::vector<ResultRow>& rows, const std::vector<std::string>& columns);

}  // namespace tovlex::cypher
