/*
 * Checks IdMap, which maps ids to nodes with compact integer ids in an array of slots and the
 * other ids in a hash part, and then the graph lookups built on it. The IdMap tests replay
 * operations on the map and on a slow reference list, or compare one bulk constructor with another
 * given the same pairs. The IdMapGraph tests take a scan over the nodes, or the rows loaded, as
 * the truth. Those that extend a map do a lookup first, since that is what builds it.
 */
#include "engine/graph/dir_graph/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dir_graph_fixture.h"
#include "engine/datatypes/value_compare.h"
#include "../../mutation/bulk/bulk_fixture.h"

namespace tovlex {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The number that marks an empty slot. A node with this number could not be told from a hole, so
// the cases below expect an id that gets it to live in the hash part.
constexpr std::uint32_t kNoNode = IdMap::kNoNode;

// The behaviour the map must keep: a list of keys, each with its nodes in the order they were
// added, where Value equality decides; a lookup names the key's first node (or all of them) and
// an erase takes a node away from its key only.
class ReferenceMap {
 public:
  // The front node is the oldest one still held, and it exists because erase_if_node drops a key
  // together with its last node.
  std::optional<std::uint32_t> find(const Value& id) const {
    for (const auto& [k, nodes] : keys_)
      if (k == id) return nodes.front();
    return std::nullopt;
  }
  std::vector<std::uint32_t> find_all(const Value& id) const {
    for (const auto& [k, nodes] : keys_)
      if (k == id) return nodes;
    return {};
  }
  // Returns true only for a new key. A further node is appended and a pair already present is
  // ignored, both with false. The key keeps the kind it was first added with: U(5) added to a key
  // I(5) is listed under I(5).
  bool add(const Value& id, std::uint32_t node) {
    for (auto& [k, nodes] : keys_) {
      if (!(k == id)) continue;
      if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
      return false;
    }
    keys_.emplace_back(id, std::vector<std::uint32_t>{node});
    return true;
  }
  // Returns false and changes nothing if the key is unknown or does not hold this node. Erasing
  // the front node makes the next oldest one the answer of find.
  bool erase_if_node(const Value& id, std::uint32_t node) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (!(it->first == id)) continue;
      auto at = std::find(it->second.begin(), it->second.end(), node);
      if (at == it->second.end()) return false;
      it->second.erase(at);
      // Erasing the key invalidates the iterator, which is why the function returns right after
      // it.
      if (it->second.empty()) keys_.erase(it);
      return true;
    }
    return false;
  }
  // Gives one pair per node and not per key, so its size is what IdMap::size must report when ids
  // repeat.
  std::vector<std::pair<Value, std::uint32_t>> entries() const {
    std::vector<std::pair<Value, std::uint32_t>> out;
    for (const auto& [k, nodes] : keys_)
      for (std::uint32_t n : nodes) out.emplace_back(k, n);
    return out;
  }

 private:
  // No two keys are equal, no node list is empty, and no node is listed twice under one key.
  std::vector<std::pair<Value, std::vector<std::uint32_t>>> keys_;
};

struct Op {
  enum Kind { Insert, Erase } kind;
  Value id;
  std::uint32_t node;
};

Op ins(Value id, std::uint32_t node) { return {Op::Insert, std::move(id), node}; }
Op del(Value id, std::uint32_t node) { return {Op::Erase, std::move(id), node}; }
Value I(std::int64_t v) { return Value::int64(v); }
Value U(std::uint32_t v) { return Value::unique_id(v); }

// Both ends are included if the steps hit them: run(0, 398, 4) stops at 396 and has 100 ids. A
// negative step counts down; a step of zero would never end.
std::vector<std::int64_t> run(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; step > 0 ? i <= to : i >= to; i += step) out.push_back(i);
  return out;
}

// Where the ids ended up after a case: in slots only, in the hash map only, or both.
enum class Form { Dense, General, Both, Any };

// One scenario: an optional bulk build, then single operations, then the form expected at the end.
// As bulk nodes count from 100, del(I(3), 103) after run(0, 9) takes away the node that id 3 was
// built with.
struct MapCase {
  const char* name;
  // A bulk run the map starts from (nodes 100, 101, ... in order); none: an empty map.
  std::optional<ValueTag> bulk_tag;
  std::vector<std::int64_t> bulk_ids;
  // Applied in order to the map and to the reference.
  std::vector<Op> ops;
  Form form;
};

// Every key worth probing: the ids themselves, their neighbours and their twins of other kinds.
std::vector<Value> probes_of(const MapCase& c) {
  // Numbers from the bulk run and from the operations get the same treatment below, whichever
  // integer kind they came as.
  std::vector<std::int64_t> numbers = c.bulk_ids;
  std::vector<Value> out;
  for (const Op& op : c.ops) {
    out.push_back(op.id);
    if (op.id.is_int64()) numbers.push_back(op.id.as_int64());
    if (op.id.is_unique_id()) numbers.push_back(op.id.as_unique_id());
  }
  for (std::int64_t n : numbers) {
    // The neighbours catch slips by one at the ends of the slot range and answers out of holes.
    for (std::int64_t d : {-1, 0, 1}) {
      // Checked before adding, because signed overflow is undefined and some cases hold the very
      // ends of the range.
      if ((d < 0 && n == kMin) || (d > 0 && n == kMax)) continue;
      const std::int64_t x = n + d;
      out.push_back(I(x));
      out.push_back(Value::float64(static_cast<double>(x)));
      if (x >= 0 && x <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        out.push_back(U(static_cast<std::uint32_t>(x)));
    }
  }
  // A text that reads like a number must not match that number.
  out.push_back(Value::string("1"));
  return out;
}

// Compares each way of reading the map with the reference: single and full lookups, sizes,
// iteration, and the raw slots where they can answer alone.
void expect_same(const IdMap& m, const ReferenceMap& ref, const std::vector<Value>& probes) {
  for (const Value& p : probes) {
    EXPECT_EQ(m.find(p), ref.find(p)) << value_type_name(p.tag()) << " " << testing::text(p);
    std::vector<std::uint32_t> all;
    m.find_all(p, all);
    // The order counts here: nodes must come back in the order they were added.
    EXPECT_EQ(all, ref.find_all(p)) << value_type_name(p.tag()) << " " << testing::text(p);
  }
  // Sizes count nodes, so an id with three nodes adds three.
  EXPECT_EQ(m.size(), ref.entries().size());
  EXPECT_EQ(m.empty(), ref.entries().empty());

  // The order of the visit is left open, but each pair must turn up exactly once. The tag is
  // compared too, since Value equality takes U(5) and I(5) as one and would hide a key reported
  // under the wrong kind.
  std::vector<std::pair<Value, std::uint32_t>> visited;
  m.for_each([&](const Value& id, std::uint32_t node) { visited.emplace_back(id, node); });
  ASSERT_EQ(visited.size(), ref.entries().size());
  for (const auto& [id, node] : ref.entries()) {
    std::size_t seen = 0;
    for (const auto& [vid, vnode] : visited) seen += vid == id && vid.tag() == id.tag() && vnode == node;
    EXPECT_EQ(seen, 1u) << testing::text(id);
  }

  // With nothing in the hash part and no repeated id, the slots alone answer every id of the
  // dense kind.
  EXPECT_EQ(m.has_repeats(), ref.entries().size() != m.dense_size() + m.general_size());
  // dense_size and general_size count keys, so has_repeats is expected exactly when there are more
  // nodes than keys. A map that never had slots has no dense tag and is passed over.
  if (m.general_size() == 0 && !m.has_repeats() && m.dense_tag()) {
    for (const Value& p : probes) {
      // find_number takes a bare number without its kind, so it is compared for probes of the
      // slots' own kind.
      if (p.tag() != *m.dense_tag()) continue;
      const std::int64_t number = p.is_int64() ? p.as_int64() : p.as_unique_id();
      EXPECT_EQ(m.find_number(number), ref.find(p)) << testing::text(p);
      if (std::optional<std::uint32_t> node = m.find_number(number)) {
        // The subtraction is done unsigned, as the distance from a base near the lowest integer
        // may not fit a signed one. With a base of -51, id 50 is in slot 101.
        const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(number) -
                                                   static_cast<std::uint64_t>(m.dense_base()));
        ASSERT_LT(slot, m.dense_slots().size());
        // A slot holds the node number itself, so callers may read the array directly.
        EXPECT_EQ(m.dense_slots()[slot], *node);
      }
    }
  }
}

TEST(IdMap, AnswersAsAPlainMapInEveryForm) {
  // The operations are meant to be followed by hand. Where int and unique id are one key, id 3
  // starts with node 103, gains 1 and 4, loses 103 and gains 6, so find gives 1 and find_all gives
  // 1, 4, 6. Id 11 enters as an Int64 into a map whose slots hold unique ids, and still U(11) adds
  // to it and erases from it.
  const std::vector<MapCase> cases = {
      {"dense ids", ValueTag::Int64, run(0, 99), {}, Form::Dense},
      {"ids with holes", ValueTag::Int64, run(0, 398, 4), {ins(I(2), 7), ins(I(400), 8)},
       Form::Dense},
      {"negative ids", ValueTag::Int64, run(-50, 49), {ins(I(-51), 1), ins(I(50), 2)}, Form::Dense},
      {"sparse ids stay hashed", ValueTag::Int64, {0, 1'000'000, 1'000'000'000'000, -7},
       {ins(I(-7), 5), ins(Value::string("x"), 6)}, Form::General},
      {"ids at the ends of the integer range", ValueTag::Int64, {kMax - 1, kMax},
       {ins(I(kMin), 1), ins(I(kMax - 2), 2), ins(I(0), 3)}, Form::Both},
      {"unique ids", ValueTag::UniqueId, run(0, 49), {ins(U(4'294'967'295u), 1)}, Form::Both},
      {"int and unique id of one number are one key", ValueTag::UniqueId, run(0, 9),
       {ins(I(3), 1), ins(I(11), 2), ins(U(10), 3), ins(I(3), 4), ins(U(11), 5), del(U(11), 2),
        del(I(3), 103), ins(U(3), 6)},
       Form::Both},
      {"a unique id meets the int key of its number wherever that key sits", ValueTag::Int64,
       run(0, 9),
       {ins(U(5), 1), ins(U(5000), 2), ins(I(5000), 3), ins(U(20), 4), ins(I(20), 5),
        del(I(5), 105), del(U(20), 4), ins(Value::float64(20.0), 6)},
       Form::Both},
      {"float keys are their own", ValueTag::Int64, run(0, 9),
       {ins(Value::float64(3.0), 1), ins(Value::float64(3.5), 2), ins(Value::float64(3.0), 3)},
       Form::Both},
      {"an id inserted twice keeps both nodes, the first one first", ValueTag::Int64,
       {5, 6, 5, 7, 6}, {ins(I(7), 9), ins(I(8), 1), ins(I(8), 2), ins(I(8), 1)}, Form::Dense},
      {"the oldest further node of an id takes the erased first one's place", ValueTag::Int64,
       run(0, 9),
       {ins(I(3), 7), ins(I(3), 8), del(I(3), 103), del(I(3), 8), ins(I(3), 103), del(I(3), 9),
        ins(Value::string("s"), 1), ins(Value::string("s"), 2), del(Value::string("s"), 1),
        ins(I(5000), 1), ins(I(5000), 2), del(I(5000), 2), ins(I(5000), 3)},
       Form::Both},
      {"a repeated sparse id keeps every node", ValueTag::Int64, {0, 1'000'000, 0, 1'000'000, 0},
       {del(I(0), 100), ins(I(0), 1)}, Form::General},
      {"the empty-slot mark behind a dense key moves it to the hash map", ValueTag::Int64,
       run(0, 9), {ins(I(4), kNoNode), del(I(4), 104), ins(I(4), 5), del(I(4), kNoNode)},
       Form::Both},
      {"inserts just outside the range widen it", ValueTag::Int64, run(10, 19),
       {ins(I(20), 1), ins(I(9), 2), ins(I(8), 3), ins(I(1045), 4), ins(I(5000), 5)}, Form::Both},
      {"the range grows over an id held in the hash map", ValueTag::Int64, run(0, 9),
       [] {
         // Id 1500 comes first and lies far above 0 to 9, so it waits in the hash part while the
         // ids from 10 upwards widen the slots towards it.
         std::vector<Op> ops = {ins(I(1500), 1)};
         // The loop adds id 1500 a second time with node 1500, giving it the nodes 1 and 1500.
         for (std::int64_t i = 10; i < 1600; ++i) ops.push_back(ins(I(i), static_cast<std::uint32_t>(i)));
         // Takes away the further node, so id 1500 must still answer with node 1.
         ops.push_back(del(I(1500), 1500));
         ops.push_back(ins(I(1600), 7));
         return ops;
       }(),
       Form::Both},
      {"a falling run from empty", std::nullopt, {},
       [] {
         std::vector<Op> ops;
         // Each id lies just below the ones before it, so the range has to grow downwards again
         // and again and still end with nothing in the hash part.
         for (std::int64_t i = 1200; i >= 0; --i) ops.push_back(ins(I(i), static_cast<std::uint32_t>(i)));
         return ops;
       }(),
       Form::Dense},
      {"erase takes an id only from its own node", ValueTag::Int64, run(0, 9),
       {del(I(3), 103), del(I(4), 999), del(I(3), 103), ins(I(5000), 1), del(I(5000), 2),
        del(I(5000), 1), ins(Value::string("s"), 2), del(Value::string("s"), 2), del(U(5), 105),
        ins(I(3), 42)},
       Form::Dense},
      {"an emptied dense part starts again", ValueTag::Int64, {1, 2},
       {del(I(1), 100), del(I(2), 101), ins(U(70'000), 1), ins(U(70'001), 2), ins(I(1), 3)},
       Form::Both},
      {"the empty-slot mark as a node", ValueTag::Int64, run(0, 9),
       {ins(I(20), kNoNode), ins(I(3), kNoNode), ins(I(20), 1), ins(I(11), 2), del(I(20), kNoNode),
        ins(I(20), 3)},
       // Id 20 keeps its place in the hash map when a further node takes over from the mark.
       Form::Both},
      {"mixed keys from empty", std::nullopt, {},
       {ins(Value::string("a"), 1), ins(I(4), 2), ins(U(4), 3), ins(Value::float64(4.0), 4),
        ins(Value::boolean(true), 5), ins(I(5), 6), ins(Value::string("a"), 7)},
       Form::Both},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start empty and receive the same pairs in the same order; the comparison has no meaning
    // otherwise.
    ReferenceMap ref;
    IdMap m;
    if (c.bulk_tag) {
      std::vector<std::uint32_t> nodes;
      // Ids and nodes are parallel lists here, so a repeated bulk id gets several nodes: 5, 6, 5,
      // 7, 6 gives id 5 the nodes 100 and 102.
      for (std::size_t i = 0; i < c.bulk_ids.size(); ++i) {
        nodes.push_back(static_cast<std::uint32_t>(100 + i));
        const Value id = *c.bulk_tag == ValueTag::UniqueId
                             ? U(static_cast<std::uint32_t>(c.bulk_ids[i]))
                             : I(c.bulk_ids[i]);
        ref.add(id, nodes.back());
      }
      // The ids are passed as plain numbers for both kinds; the tag tells which kind of key they
      // are.
      m = IdMap::from_integer_ids(*c.bulk_tag, c.bulk_ids, nodes);
    }
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      if (op.kind == Op::Insert) {
        // The results are compared at each step and a mismatch ends the test, since the operations
        // after it would work on maps that already differ.
        ASSERT_EQ(m.add(op.id, op.node), ref.add(op.id, op.node)) << "op " << i;
      } else {
        ASSERT_EQ(m.erase_if_node(op.id, op.node), ref.erase_if_node(op.id, op.node)) << "op " << i;
      }
    }
    expect_same(m, ref, probes_of(c));
    // The answers alone would not show where an id is kept, so the form is checked through the two
    // sizes.
    switch (c.form) {
      case Form::Dense: EXPECT_EQ(m.general_size(), 0u); break;
      case Form::General: EXPECT_EQ(m.dense_size(), 0u); break;
      case Form::Both:
        EXPECT_GT(m.dense_size(), 0u);
        EXPECT_GT(m.general_size(), 0u);
        break;
      case Form::Any: break;
    }
    // A copy answers alike and changes alone.
    IdMap copy = m;
    expect_same(copy, ref, probes_of(c));
    // No case uses this id. If the copy shared storage with the map, the map would find it too.
    copy.add(I(123'456'789), 1);
    EXPECT_EQ(m.find(I(123'456'789)), ref.find(I(123'456'789)));
  }
}

TEST(IdMap, BulkBuildIsDenseExactlyWhileTheRangeIsCompact) {
  struct Case {
    std::int64_t low;
    std::uint64_t count;  // ids low, then the rest packed at the top of the range
    std::uint64_t span;   // highest id - lowest id + 1
    bool dense;
  };
  // The limit is a span of 2 * count + 1024, with each count tried at the limit and one past it: 2
  // * 1000 + 1024 = 3024 is still dense, 3025 is not.
  const Case cases[] = {
      {0, 1, 1, true},
      {0, 2, 1028, true},   // 2 * 2 + 1024
      {0, 2, 1029, false},
      {-600, 1000, 3024, true},
      {-600, 1000, 3025, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " ids over " + std::to_string(c.span));
    std::vector<std::int64_t> ids = {c.low};
    const std::int64_t high = c.low + static_cast<std::int64_t>(c.span) - 1;
    // The remaining ids fall from the top, so both ends of the range are taken and no id repeats.
    // With -600, 1000 and 3024 the top is 2423 and the ids run down to 1425.
    for (std::uint64_t i = 1; i < c.count; ++i) ids.push_back(high - static_cast<std::int64_t>(i - 1));
    std::vector<std::uint32_t> nodes(ids.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<std::uint32_t>(i);
    const IdMap m = IdMap::from_integer_ids(ValueTag::Int64, ids, nodes);
    // The rule and the bulk build must agree, so the expected value is checked against both.
    EXPECT_EQ(IdMap::compact_range(c.low, high, c.count), c.dense);
    EXPECT_EQ(m.dense_size(), c.dense ? ids.size() : 0u);
    EXPECT_EQ(m.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(m.find(I(ids[i])), nodes[i]);
  }
  // The full range holds 2^64 ids, one more than a 64-bit count can express; a span that wrapped
  // to 0 must not pass as compact.
  EXPECT_FALSE(IdMap::compact_range(kMin, kMax, 1'000'000));
  // A lowest id above the highest is no range, whatever the count.
  EXPECT_FALSE(IdMap::compact_range(5, 4, 10));
}

TEST(IdMap, BulkBuildFromCellsSkipsMissingOnes) {
  const std::vector<std::optional<std::int64_t>> ints = {7, std::nullopt, 5, 7, std::nullopt, 6};
  // A missing cell uses up no node: the present ids 7, 5, 7, 6 take 10, 11, 12, 13.
  const std::vector<std::uint32_t> nodes = {10, 11, 12, 13};
  const IdMap a = IdMap::from_integer_ids(std::span<const std::optional<std::int64_t>>(ints), nodes);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.find(I(7)), 10u);
  std::vector<std::uint32_t> sevens;
  a.find_all(I(7), sevens);
  EXPECT_EQ(sevens, (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(a.find(I(5)), 11u);
  EXPECT_EQ(a.find(I(6)), 13u);
  // A unique id is the integer of its number: one key with it.
  EXPECT_EQ(a.find(U(7)), 10u);
  // IdMap keeps a float key apart from the integer of the same value.
  EXPECT_EQ(a.find(Value::float64(7.0)), std::nullopt);

  // 4'000'000'000 is above the largest signed 32-bit number and must not turn negative on the way
  // into the map.
  const std::vector<std::optional<std::uint32_t>> uids = {std::nullopt, 4'000'000'000u, 3};
  const IdMap b = IdMap::from_integer_ids(std::span<const std::optional<std::uint32_t>>(uids),
                                          std::span<const std::uint32_t>(nodes).first(2));
  EXPECT_EQ(b.find(U(4'000'000'000u)), 10u);
  EXPECT_EQ(b.find(U(3)), 11u);
  EXPECT_EQ(b.find(I(3)), 11u);
  EXPECT_EQ(b.find(I(-3)), std::nullopt);
  EXPECT_EQ(b.find(Value::string("3")), std::nullopt);

  // One node per present cell, or the map would pair ids with the wrong nodes.
  EXPECT_THROW(IdMap::from_integer_ids(std::span<const std::optional<std::int64_t>>(ints),
                                       std::span<const std::uint32_t>(nodes).first(3)),
               InternalError);
}

// Ids read in place from little-endian words answer as the same pairs handed over as numbers:
// ids past 2^31 stay positive, an unaligned start reads the same words, sparse ids go general.
TEST(IdMap, BuildFromUniqueIdWordsMatchesTheNumbers) {
  const std::vector<std::vector<std::uint32_t>> id_lists = {
      {},
      {0, 1, 2, 3},
      {4'000'000'000u, 4'000'000'001u, 2'147'483'648u},
      {5, 1'000'000, 3},
      {9, 9},
  };
  for (const std::vector<std::uint32_t>& ids : id_lists) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    std::vector<std::uint32_t> nodes(ids.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<std::uint32_t>(10 + i);
    std::vector<std::uint8_t> words(1);  // one byte first: the words start unaligned
    const std::vector<std::uint32_t>* lists[] = {&ids, &nodes};
    // The buffer holds all ids and then all nodes, so the nodes start 4 * ids.size() bytes after
    // the ids. The id 4'000'000'000 is stored as 00 28 6B EE in hexadecimal.
    for (const std::vector<std::uint32_t>* list : lists)
      for (std::uint32_t v : *list)
        for (int b = 0; b < 4; ++b) words.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    // For the empty list both pointers are one past the single filler byte, which is valid as long
    // as nothing is read.
    const IdMap got =
        IdMap::from_unique_id_words(words.data() + 1, words.data() + 1 + 4 * ids.size(), ids.size());
    std::vector<std::int64_t> numbers(ids.begin(), ids.end());
    const IdMap want = IdMap::from_integer_ids(ValueTag::UniqueId, numbers, nodes);
    // Equal dense sizes show that both builds chose the same form, which equal answers would not.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got.dense_size(), want.dense_size());
    EXPECT_EQ(got.highest_small_id(), want.highest_small_id());
    // The list 9, 9 is the one with a repeat: both maps must give the nodes 10 and 11 in that
    // order.
    for (std::uint32_t id : ids) {
      std::vector<std::uint32_t> a, b;
      got.find_all(U(id), a);
      want.find_all(U(id), b);
      EXPECT_EQ(a, b) << id;
      std::vector<std::uint32_t> as_int;
      got.find_all(I(id), as_int);
      EXPECT_EQ(as_int, b) << id;
    }
  }
}

// Ids handed over in runs build the map one call over the runs joined would: repeats across
// runs keep the earlier run's node first, empty runs count for nothing, a sparse spread goes
// general, and runs whose lengths disagree are refused.
TEST(IdMap, BuildFromRunsMatchesTheJoinedRuns) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> runs;
  };
  const Case cases[] = {
      {"no runs", {}},
      {"empty runs", {{}, {}}},
      {"dense in order", {{0, 1, 2}, {3, 4}, {5}}},
      {"dense out of order", {{5, 3}, {}, {4, 0, 1, 2}}},
      {"repeat across runs", {{7, 8}, {7, 9}, {8}}},
      {"sparse", {{1, 1'000'000'000}, {-5}}},
  };
  for (const ValueTag tag : {ValueTag::Int64, ValueTag::UniqueId}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // That case contains -5, which no unique id can hold.
      if (tag == ValueTag::UniqueId && std::string_view(c.name) == "sparse") continue;
      std::vector<std::vector<std::uint32_t>> node_runs;
      std::vector<std::int64_t> joined_ids;
      std::vector<std::uint32_t> joined_nodes;
      // The nodes are numbered on across the runs, so the runs and the joined lists hold the same
      // pairs. In the case with a repeat, id 7 gets 100 and 102 and id 8 gets 101 and 104.
      std::uint32_t next = 100;
      for (const auto& run : c.runs) {
        node_runs.emplace_back();
        for (std::int64_t id : run) {
          node_runs.back().push_back(next);
          joined_ids.push_back(id);
          joined_nodes.push_back(next++);
        }
      }
      // The spans only point into the vectors, so they are taken once the node runs are complete;
      // a later push_back could leave them dangling.
      std::vector<std::span<const std::int64_t>> ids(c.runs.begin(), c.runs.end());
      std::vector<std::span<const std::uint32_t>> nodes(node_runs.begin(), node_runs.end());
      const IdMap got = IdMap::from_integer_id_runs(tag, ids, nodes);
      const IdMap want = IdMap::from_integer_ids(tag, joined_ids, joined_nodes);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(got.dense_size(), want.dense_size());
      EXPECT_EQ(got.has_repeats(), want.has_repeats());
      EXPECT_EQ(got.highest_small_id(), want.highest_small_id());
      for (std::int64_t id : joined_ids) {
        const Value key = tag == ValueTag::Int64 ? I(id) : U(static_cast<std::uint32_t>(id));
        std::vector<std::uint32_t> a, b;
        got.find_all(key, a);
        want.find_all(key, b);
        EXPECT_EQ(a, b) << id;
      }
    }
  }
  // Two ids against one node must be refused, and so must one run of ids against no run of nodes
  // at all.
  const std::vector<std::int64_t> two = {1, 2};
  const std::vector<std::uint32_t> one = {10};
  const std::span<const std::int64_t> id_runs[] = {two};
  const std::span<const std::uint32_t> node_runs[] = {one};
  EXPECT_THROW(IdMap::from_integer_id_runs(ValueTag::Int64, id_runs, node_runs), InternalError);
  EXPECT_THROW(IdMap::from_integer_id_runs(ValueTag::Int64, id_runs, {}), InternalError);
}

// ---- the graph's id lookups over the map ----

struct GraphCase {
  const char* name;
  // The graph starts empty, so the position in this list is also the order of the nodes.
  std::vector<Value> ids;  // one node per id, in this order (Null: a node without id)
  bool dense;              // whether the built map keeps its ids in slots alone
};

// The answer a lookup must give, found by reading every node: the nodes whose id is equal under
// the conditions' rules, in node order.
std::vector<std::uint32_t> scan_for(const DirGraph& g, std::string_view type, const Value& id) {
  // Reads the stored id of each node and uses no id map, so an error in the map cannot hide in the
  // expected answer.
  std::vector<std::uint32_t> out;
  g.nodes_of_type(type)->for_each([&](std::uint32_t n) {
    const Value stored = g.backend.node_view(n)->id();
    // Nodes without an id match nothing. The comparison is the coercing one and not Value's own
    // ==, because the graph lookups are held to the conditions' rules.
    if (!stored.is_null() && value_equals_coerced(stored, id)) out.push_back(n);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// lookup_by_id names one node of the id, lookup_all_by_id all of them; both as a scan does.
void expect_lookups_match_a_scan(const DirGraph& g, std::string_view type,
                                 const std::vector<Value>& probes) {
  for (const Value& p : probes) {
    // The probes begin as a copy of the case's ids, which may include Null; that probe is left
    // out.
    if (p.is_null()) continue;
    const std::vector<std::uint32_t> want = scan_for(g, type, p);
    EXPECT_EQ(g.lookup_all_by_id(type, p), want) << testing::text(p);
    const std::optional<std::uint32_t> one = g.lookup_by_id(type, p);
    // Any node of the id will do for lookup_by_id, but it must find one exactly when the scan
    // does.
    EXPECT_EQ(one.has_value(), !want.empty()) << testing::text(p);
    if (one) {
      EXPECT_NE(std::find(want.begin(), want.end(), *one), want.end()) << testing::text(p);
    }
  }
}

TEST(IdMapGraph, LookupByIdAgreesWithAScanForEveryKindOfIds) {
  std::vector<Value> dense, sparse, strings, unique;
  for (std::int64_t i = 0; i < 300; ++i) dense.push_back(I(i));
  // 300 ids spread over some 299 million numbers are far beyond the compact limit of 2 * 300 +
  // 1024.
  for (std::int64_t i = 0; i < 300; ++i) sparse.push_back(I(i * 1'000'003 - 5));
  for (std::int64_t i = 0; i < 50; ++i) strings.push_back(Value::string("s" + std::to_string(i)));
  for (std::uint32_t i = 0; i < 50; ++i) unique.push_back(U(i * 3));
  const std::vector<GraphCase> cases = {
      {"dense integers", dense, true},
      {"dense negative integers", {I(-3), I(-1), I(-2), I(0)}, true},
      {"dense integers with a repeat and a missing id",
       {I(4), I(2), Value::null(), I(4), I(3)}, true},
      {"sparse integers", sparse, false},
      {"unique ids", unique, true},
      {"strings", strings, false},
      {"integers and strings", {I(1), Value::string("1"), I(2), Value::float64(2.5)}, false},
      {"one id held by several nodes, also as numeric twins",
       {I(1), I(2), I(1), U(1), Value::float64(1.0), I(1), Value::string("a"), Value::string("a")},
       false},
  };
  for (const GraphCase& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    for (const Value& id : c.ids) testing::add_node(g, "T", id);
    std::vector<Value> probes = c.ids;
    for (const Value& id : c.ids) {
      if (id.is_int64()) {
        probes.push_back(I(id.as_int64() + 1));
        // Each integer is also asked for as a float and, unless negative, as a unique id, so that
        // lookups across kinds are held to the scan as well.
        probes.push_back(Value::float64(static_cast<double>(id.as_int64())));
        if (id.as_int64() >= 0) probes.push_back(U(static_cast<std::uint32_t>(id.as_int64())));
      }
      if (id.is_unique_id()) probes.push_back(I(id.as_unique_id()));
    }
    probes.push_back(Value::string("s7"));
    probes.push_back(Value::float64(1.0));
    // Integers no unique id equals, and one past the exact range of a float.
    for (std::int64_t far :
         {std::int64_t{-1}, std::int64_t{1} << 40, (std::int64_t{1} << 53) + 1, kMax}) {
      probes.push_back(I(far));
    }
    probes.push_back(U(std::numeric_limits<std::uint32_t>::max()));
    expect_lookups_match_a_scan(g, "T", probes);
    // Read after the lookups, since the first of them builds the map.
    Arc<IdIndexSet::IdMap> map = g.id_indices.find("T");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->general_size() == 0 && map->dense_size() > 0, c.dense);
  }
}

TEST(IdMapGraph, AddedNodesJoinABuiltMapInPlace) {
  DirGraph g;
  for (std::int64_t i = 0; i < 20; ++i) testing::add_node(g, "T", I(i));
  // This lookup builds the map; without it there would be nothing for the added nodes to join.
  ASSERT_EQ(g.lookup_by_id("T", I(3)), 3u);
  // Adds a node by hand: the node itself, its place in the type index, then the note to the built
  // map. All three are needed for the map and the type's nodes to stay in step.
  auto add = [&](Value id) {
    const std::uint32_t n = g.backend.add_node(
        NodeData::inline_node(id, Value::null(), g.interner.intern("T")));
    type_index_entry(g.type_indices, "T").push_back(n);
    g.id_indices.note_added_node("T", id, n);
    return n;
  };
  const std::uint32_t next = add(I(20));
  // Far outside the slots, this id must join the map without a rebuild, as must the text id after
  // it.
  const std::uint32_t far = add(I(1'000'000));
  const std::uint32_t text = add(Value::string("x"));
  const std::uint32_t repeat = add(I(3));
  EXPECT_EQ(g.lookup_by_id("T", I(20)), next);
  EXPECT_EQ(g.lookup_by_id("T", I(1'000'000)), far);
  EXPECT_EQ(g.lookup_by_id("T", Value::string("x")), text);
  // A further node of an id does not displace the first one.
  EXPECT_EQ(g.lookup_by_id("T", I(3)), 3u);
  EXPECT_EQ(g.lookup_all_by_id("T", I(3)), (std::vector<std::uint32_t>{3, repeat}));
  // The count covers nodes and not distinct ids: 20 at the start and 4 added, the repeat of id 3
  // included.
  EXPECT_EQ(g.id_indices.find("T")->node_count, 24u);
}

// A map kept current write by write answers as one built afresh from the nodes, and as a scan,
// however the nodes of a repeated id come and go.
TEST(IdMapGraph, KeptMapAnswersAsARebuiltOneWithRepeatedIds) {
  DirGraph g;
  std::vector<std::uint32_t> nodes;
  // Each of the ids 0 to 3 gets three nodes; id 2 has those at positions 2, 6 and 10 of the list,
  // id 0 those at 0, 4 and 8.
  for (std::int64_t i = 0; i < 12; ++i) nodes.push_back(testing::add_node(g, "T", I(i % 4)));
  auto add = [&](Value id) {
    const std::uint32_t n = g.backend.add_node(
        NodeData::inline_node(id, Value::null(), g.interner.intern("T")));
    type_index_entry(g.type_indices, "T").push_back(n);
    g.id_indices.note_added_node("T", id, n);
    nodes.push_back(n);
  };
  std::vector<Value> probes;
  for (std::int64_t i = -1; i < 6; ++i) probes.push_back(I(i));
  // Asks for id 2 through its other kind; the loop above does the reverse for U(5), which is added
  // below.
  probes.push_back(U(2));
  probes.push_back(Value::string("x"));
  ASSERT_EQ(g.lookup_all_by_id("T", I(2)).size(), 3u);  // the map is built here
  add(I(2));
  add(Value::string("x"));
  add(U(5));
  add(Value::string("x"));
  // The first node of id 2 goes, then one of id 0 that is not its first.
  g.remove_nodes({nodes[2]});
  // Id 0 keeps its first node here, while for id 2 the node at position 6 has to take over.
  g.remove_nodes({nodes[8]});
  // The removals must have left the map standing. Had they dropped it, the next lookup would build
  // a new one and the kept map would go untested.
  ASSERT_TRUE(g.id_indices.find("T"));
  {
    SCOPED_TRACE("kept map");
    expect_lookups_match_a_scan(g, "T", probes);
  }
  // Forces the next lookup to build the map from the nodes that are left.
  g.id_indices.clear();
  {
    SCOPED_TRACE("rebuilt map");
    expect_lookups_match_a_scan(g, "T", probes);
  }
}

// The bound covers ids whose value a unique id can equal: whole numbers from 0 to 4'294'967'295,
// floats such as 9.0 included. Thus 3, 7, 9.0 and 8 give 9, while -5, 5'000'000'000, 7.5, the text
// "9" and true give none.
TEST(IdMap, HighestSmallIdBoundsTheIdsEqualToAUniqueId) {
  struct Case {
    const char* name;
    std::vector<Value> ids;
    std::optional<std::uint32_t> highest;
  };
  const std::vector<Case> cases = {
      {"no ids", {}, std::nullopt},
      {"ids no UniqueId equals",
       {I(-5), I(5'000'000'000), Value::float64(7.5), Value::float64(-1.0), Value::string("9"),
        Value::boolean(true)},
       std::nullopt},
      {"each numeric kind", {I(3), U(7), Value::float64(9.0), I(8)}, 9},
      {"the ends of the range", {I(0), Value::float64(4294967295.0)}, 4'294'967'295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdMap m;
    for (std::size_t i = 0; i < c.ids.size(); ++i) m.add(c.ids[i], static_cast<std::uint32_t>(i));
    EXPECT_EQ(m.highest_small_id(), c.highest);
    // Taking the ids away again leaves the bound: it is an upper bound, never too low.
    for (std::size_t i = 0; i < c.ids.size(); ++i) m.erase_if_node(c.ids[i], static_cast<std::uint32_t>(i));
    EXPECT_EQ(m.highest_small_id(), c.highest);
  }
  // Bulk builds note it as well, dense or not.
  const std::vector<std::int64_t> run_ids = run(-10, 99);
  // Different ids may belong to the same node, so one node number serves for the whole run.
  std::vector<std::uint32_t> owners(run_ids.size(), 1);
  EXPECT_EQ(IdMap::from_integer_ids(ValueTag::Int64, run_ids, owners).highest_small_id(), 99u);
  // 9'000'000'000 does not fit a unique id, so the bound is the id below it.
  const std::vector<std::int64_t> sparse = {5, 4'000'000'000, 9'000'000'000};
  EXPECT_EQ(IdMap::from_integer_ids(ValueTag::Int64, sparse, std::vector<std::uint32_t>(3, 1))
                .highest_small_id(),
            4'000'000'000u);
}

// Loads into a new type decide up front whether every id is distinct; a repeat anywhere in the
// range, compact or not, must send the load the row-by-row way so it merges into one node.
TEST(IdMapGraph, NewTypeLoadsMergeRepeatedIdsAtAnyDistance) {
  using testing::frame_of;
  using testing::load_nodes;
  // The created count is the number of distinct ids; the remaining rows have to show up as
  // updates.
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::uint64_t created;
  };
  const Case cases[] = {
      {"compact, distinct", {3, 1, 2, 0}, 4},
      {"compact, repeated", {3, 1, 2, 1}, 3},
      {"sparse, distinct", {kMin, 0, kMax, 1'000'000'000'000}, 4},
      {"sparse, repeated", {kMin, 1'000'000'000'000, kMax, 1'000'000'000'000}, 3},
      {"repeat at both ends of a wide range", {kMax, -4, 7, kMax}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testing::Row> rows;
    // The value of v is the row's own number, so the stored value tells which row was written
    // last.
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      rows.push_back({I(c.ids[i]), I(static_cast<std::int64_t>(i))});
    DirGraph g;
    const NodeOperationReport r = load_nodes(g, frame_of({"id", "v"}, rows), "T");
    EXPECT_EQ(r.nodes_created, c.created);
    // Each row must be counted once, as created or as updated: four rows with one repeat give 3 +
    // 1.
    EXPECT_EQ(r.nodes_created + r.nodes_updated, c.ids.size());
    // The last row of a repeated id wins; every id is found.
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      std::optional<std::uint32_t> n = g.lookup_by_id("T", I(c.ids[i]));
      ASSERT_TRUE(n.has_value()) << c.ids[i];
      // Finds the last row with this id. For the ids 3, 1, 2, 1 the rows 1 and 3 share id 1, so
      // both must read 3 in v.
      std::size_t last = i;
      for (std::size_t j = i; j < c.ids.size(); ++j)
        if (c.ids[j] == c.ids[i]) last = j;
      EXPECT_EQ(testing::field_of(g, *n, "v"), I(static_cast<std::int64_t>(last)));
    }
  }
}

}  // namespace
}  // namespace tovlex
