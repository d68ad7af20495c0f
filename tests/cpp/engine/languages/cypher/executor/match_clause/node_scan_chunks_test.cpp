/*
 * Tests that a node scan gives the same answer however it is cut up or shortcut. One fixture scans
 * 10,000 nodes through scan_node_chunks and scan_node_chunk, varying the chunk size, deadline and
 * cancel flag. The other writes four nodes to a column store, runs column_filter_scan on their
 * rows directly, then hands the same filter to a full scan and compares it with an unfiltered one.
 * The last test feeds raw bytes to string_condition_matches without any graph. Fixtures keep the
 * graph and pass its address through the scan context.
 */
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/type_index.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using tovlex::testing::add_node;

class NodeScanChunksTest : public ::testing::Test {
 protected:
  DirGraph g;
  NodeScanContext ctx;
  std::vector<std::uint32_t> nodes;
  PropertyMatcher starts_a = PropertyMatcher::StartsWith{"a"};

  NodeScanChunksTest() {
    // 10,000 nodes alternating Item/Other, names "a<i>" for even i, "b<i>" otherwise.
    for (int i = 0; i < 10000; ++i) {
      // Labels repeat every 2 nodes and first letters every 4: Item a0, Other a1, Item b2, Other
      // b3, then Item a4. Label and prefix therefore meet only where i is a multiple of 4, which
      // is 2,500 nodes.
      nodes.push_back(add_node(g, i % 2 == 0 ? "Item" : "Other", Value::int64(i),
                               {{"name", Value::string(fmt::format("{}{}", i % 4 < 2 ? 'a' : 'b', i))}}));
    }
    ctx.graph = &g;
  }

  // The predicate holds the address of starts_a, so a request must not outlive the fixture. The
  // label and the prefix must both hold for a node to be accepted.
  NodeScanRequest request(std::uint64_t chunk) const {
    NodeScanRequest r;
    r.candidates = nodes;
    r.chunk_size = chunk;
    r.label_keys = {InternedKey::from_name("Item")};
    r.predicates = {{"name", &starts_a}};
    return r;
  }
};

TEST_F(NodeScanChunksTest, AcceptedNodesKeepCandidateOrderWhateverTheChunking) {
  std::vector<std::uint32_t> expected;
  for (int i = 0; i < 10000; i += 4) expected.push_back(nodes[i]);  // Item and a name starting with a
  // The sizes cover one candidate per chunk, an uneven split (7 leaves a last chunk of 4), an
  // exact split into 4 chunks, an uneven one of 4096, 4096 and 1808, a single full chunk, and a
  // chunk larger than the whole list.
  for (std::uint64_t chunk : {1ull, 7ull, 2500ull, 4096ull, 10000ull, 20000ull}) {
    NodeScanChunksResult r = scan_node_chunks(ctx, request(chunk));
    ASSERT_TRUE(r.ok()) << *r.failure;
    EXPECT_EQ(r.nodes, expected) << chunk;
  }
}

TEST_F(NodeScanChunksTest, ChunkBoundariesAndFailures) {
  // One chunk's own range: only its candidates, in order.
  ScanFailureSlot slot;
  NodeScanRequest r = request(4);
  // The end of the range is exclusive: 0 to 4 covers indices 0 to 3, where only index 0 matches.
  // Were the end included, nodes[4] would show up here as well as in the next call.
  EXPECT_EQ(scan_node_chunk(ctx, r, 0, 4, slot), std::vector<std::uint32_t>{nodes[0]});
  EXPECT_EQ(scan_node_chunk(ctx, r, 4, 8, slot), std::vector<std::uint32_t>{nodes[4]});

  // A passed deadline fails with the node-scan text, a raised cancel flag with its own.
  NodeScanRequest late = request(1000);
  const auto past = Deadline::Clock::now() - std::chrono::seconds(1);
  // Both instants lie a second back, so the deadline has expired before the scan starts and the
  // outcome does not depend on how fast the machine is.
  late.deadline = Deadline::at(past, past);
  NodeScanChunksResult timed_out = scan_node_chunks(ctx, late);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(*timed_out.failure,
            "Query timed out during node scan. Hint: add an index on a predicate property (create_index), "
            "anchor with MATCH (n {id: ...}), or raise timeout_ms.");

  CancelFlag flag;
  flag.cancel();
  NodeScanRequest cancelled = request(1000);
  // The request refers to the flag by address, so the flag has to live until the scan returns.
  cancelled.cancel = &flag;
  NodeScanChunksResult c = scan_node_chunks(ctx, cancelled);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(*c.failure, "Query cancelled");

  // A chunk size of zero is a caller error and throws, while a timeout or cancellation comes back
  // in the result's failure.
  EXPECT_THROW(scan_node_chunks(ctx, request(0)), InternalError);
}

// Nodes whose properties live in their type's column store.
class ColumnFilterTest : public ::testing::Test {
 protected:
  DirGraph g;
  NodeScanContext ctx;
  std::vector<std::uint32_t> docs;

  ColumnFilterTest() {
    const struct {
      Value id;
      Value name;
      std::int64_t score;
    } rows[] = {
        {Value::int64(1), Value::string("alpha"), 5},
        {Value::int64(2), Value::string(""), 7},
        {Value::int64(3), Value::null(), 9},  // a null name cell
        {Value::null(), Value::string("alps"), 5},
    };
    for (const auto& r : rows) {
      NodeWriteProperties props{{"score", Value::int64(r.score)}};
      // The null name is left out of the properties instead of being written, so the third node
      // has no name value while its row still exists.
      if (!r.name.is_null()) props.emplace("name", r.name);
      docs.push_back(g.write_node(r.id, Value::string("t"), "Doc", std::move(props)));
      type_index_entry(g.type_indices, "Doc").push_back(docs.back());
    }
    ctx.graph = &g;
  }

  NodeView view(std::uint32_t n) const { return *g.backend.node_view(n); }

  // Builds a one-entry filter from the store of docs[0]. The entry keeps raw pointers to the
  // column and to the condition, so the graph and the matcher must both outlive the filter; don't
  // pass a temporary matcher.
  ColumnFilter filter_on(std::string_view property, const PropertyMatcher& condition, ColumnFilterMode mode) const {
    const NodeView v = view(docs[0]);
    ColumnFilter f;
    f.store = v.store;
    const auto slot = v.store->key_map->slot_of(InternedKey::from_name(property));
    EXPECT_TRUE(slot.has_value()) << property;
    f.entries.push_back({v.store->columns.at(*slot).get(), &condition, false, mode});
    return f;
  }

  std::vector<ColumnFilterOutcome> outcomes(const ColumnFilter& f) const {
    std::vector<ColumnFilterOutcome> out;
    // Only the row number comes from each node, while the store comes from the filter. The results
    // are meaningful because the four nodes share a type and its store, and they follow the order
    // of docs.
    for (std::uint32_t n : docs) out.push_back(column_filter_scan(ctx, f, view(n).row));
    return out;
  }
};

TEST_F(ColumnFilterTest, CellsDecideWithoutBuildingNodes) {
  // This must stop the test, since filter_on dereferences the store pointer.
  ASSERT_NE(view(docs[0]).store, nullptr) << "written nodes are expected to be columnar";
  using O = ColumnFilterOutcome;
  const PropertyMatcher empty_prefix = PropertyMatcher::StartsWith{""};
  const PropertyMatcher empty_suffix = PropertyMatcher::EndsWith{""};
  const PropertyMatcher alp = PropertyMatcher::StartsWith{"alp"};
  const PropertyMatcher equals_alpha = PropertyMatcher::Equals{Value::string("alpha")};
  const PropertyMatcher score_gt = PropertyMatcher::GreaterThan{Value::int64(6)};
  // Each expected list follows the rows alpha, empty text, null, alps. For scores 5, 7, 9, 5 and
  // the condition greater than 6, that gives Fail, Pass, Pass, Fail.
  struct Case {
    std::string_view property;
    const PropertyMatcher* condition;
    ColumnFilterMode mode;
    std::vector<O> expected;
  };
  const Case cases[] = {
      // An empty prefix or suffix accepts every string cell, the empty text included; a null
      // cell fails every filter.
      {"name", &empty_prefix, ColumnFilterMode::StringFastPath, {O::Pass, O::Pass, O::Fail, O::Pass}},
      {"name", &empty_suffix, ColumnFilterMode::StringCellRead, {O::Pass, O::Pass, O::Fail, O::Pass}},
      {"name", &alp, ColumnFilterMode::StringFastPath, {O::Pass, O::Fail, O::Fail, O::Pass}},
      {"name", &equals_alpha, ColumnFilterMode::General, {O::Pass, O::Fail, O::Fail, O::Fail}},
      {"score", &score_gt, ColumnFilterMode::General, {O::Fail, O::Pass, O::Pass, O::Fail}},
      // A string test on a column of numbers fails.
      {"score", &alp, ColumnFilterMode::StringFastPath, {O::Fail, O::Fail, O::Fail, O::Fail}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomes(filter_on(c.property, *c.condition, c.mode)), c.expected) << c.property;
  }

  // A filter that needs the id leaves a node whose id the store does not hold undecided.
  ColumnFilter identity = filter_on("name", alp, ColumnFilterMode::StringFastPath);
  identity.needs_identity = true;
  // docs[3] was written with a null id. Its name alps satisfies the prefix, so without
  // needs_identity the outcome would be Pass.
  EXPECT_EQ(column_filter_scan(ctx, identity, view(docs[3]).row), O::Undecided);

  // Rows past the store are marked: they fail unless the entry allows marked rows.
  EXPECT_EQ(column_filter_scan(ctx, filter_on("name", empty_prefix, ColumnFilterMode::StringFastPath), 1000), O::Fail);
}

TEST_F(ColumnFilterTest, ScanWithAndWithoutTheColumnFilterAgree) {
  const PropertyMatcher alp = PropertyMatcher::StartsWith{"alp"};
  NodeScanRequest r;
  r.candidates = docs;
  // Four candidates in chunks of 3 make two chunks, so the two matches, docs[0] and docs[3], come
  // from different chunks and must be joined in order.
  r.chunk_size = 3;
  r.label_keys = {InternedKey::from_name("Doc")};
  r.predicates = {{"name", &alp}};
  NodeScanChunksResult plain = scan_node_chunks(ctx, r);
  r.column_filter = filter_on("name", alp, ColumnFilterMode::StringFastPath);
  // This makes docs[3] undecided for the filter. It must still be in the result, so an undecided
  // node has to be settled by the ordinary predicate, not dropped.
  r.column_filter->needs_identity = true;
  NodeScanChunksResult filtered = scan_node_chunks(ctx, r);
  ASSERT_TRUE(plain.ok() && filtered.ok());
  // Spelling out the expected nodes keeps the comparison below from succeeding on two equally
  // wrong lists.
  EXPECT_EQ(plain.nodes, (std::vector<std::uint32_t>{docs[0], docs[3]}));
  EXPECT_EQ(filtered.nodes, plain.nodes);
}

TEST(StringConditionTest, RawBytesAgainstStringConditions) {
  struct Case {
    PropertyMatcher condition;
    std::string_view bytes;
    bool expected;
  };
  const Case cases[] = {
      {PropertyMatcher::Equals{Value::string("abc")}, "abc", true},
      {PropertyMatcher::Equals{Value::string("abc")}, "abcd", false},
      {PropertyMatcher::StartsWith{""}, "", true},
      {PropertyMatcher::StartsWith{"ab"}, "abc", true},
      {PropertyMatcher::StartsWith{"bc"}, "abc", false},
      {PropertyMatcher::EndsWith{""}, "abc", true},
      {PropertyMatcher::EndsWith{"bc"}, "abc", true},
      {PropertyMatcher::Contains{"b"}, "abc", true},
      {PropertyMatcher::Contains{"x"}, "abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(string_condition_matches(c.condition, c.bytes), c.expected) << c.bytes;
  // The integer 1 is not converted to match the text 1: an Equals condition on a non-string value
  // throws instead of returning false, as does an ordering condition.
  EXPECT_THROW(string_condition_matches(PropertyMatcher::Equals{Value::int64(1)}, "1"), InternalError);
  EXPECT_THROW(string_condition_matches(PropertyMatcher::GreaterThan{Value::int64(1)}, "1"), InternalError);
}

}  // namespace
}  // namespace tovlex::cypher
