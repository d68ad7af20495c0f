// Whether the candidates of a MATCH can be scored straight from a text index.
#include "engine/languages/cypher/executor/fused/text_candidates.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/text_index/inverted_index.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace text_candidates_test {

using Kind = CandidateRestriction::Kind;
using Nodes = std::vector<std::uint32_t>;

// Doc nodes 0..9 (every one indexed except 8), a Note at 10 that the index also holds, and a
// removed Doc at 11; on a memory graph or after conversion to disk.
struct CandidateFixture {
  DirGraph g;
  ParamMap params;
  InvertedIndex index;
  explicit CandidateFixture(bool disk = false) {
    for (int i = 0; i < 10; ++i) testing::add_node(g, "Doc", Value::int64(i));
    testing::add_node(g, "Note", Value::int64(10));
    const std::uint32_t removed = testing::add_node(g, "Doc", Value::int64(11));
    for (std::uint32_t n = 0; n <= 11; ++n)
      if (n != 8) index.upsert_document(n, "graph text");
    g.remove_nodes({removed});
    if (disk && g.enable_disk_mode_scratch()) ADD_FAILURE() << "no disk conversion";
  }
  CandidateRestriction check(const CypherExecutor& exec, const TextCandidateSet& set) {
    return text_retrieval_candidates(exec, "d", "Doc", set, index);
  }
  CandidateRestriction check(const TextCandidateSet& set) {
    CypherExecutor exec(g, params);
    return check(exec, set);
  }
};

TEST(TextCandidates, NodeListForms) {
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    CandidateFixture f(disk);
    const struct {
      Nodes nodes;
      Kind kind;
    } cases[] = {
        {{3, 7, 9}, Kind::All},
        {{}, Kind::All},
        {{3, 9, 7}, Kind::None},  // not ascending
        {{3, 3}, Kind::None},     // a repeat
        {{3, 10}, Kind::None},    // another node type
        {{3, 8}, Kind::None},     // not indexed
        {{3, 11}, Kind::None},    // removed
        {{3, 400}, Kind::None},   // never a node
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.nodes));
      EXPECT_EQ(f.check(std::span<const std::uint32_t>(c.nodes)).kind, c.kind);
      std::vector<std::byte> packed(c.nodes.size() * 4 + 3, std::byte{0xFF});  // + a remainder
      // An empty list's data() may be null, which memcpy must not be given even for 0 bytes.
      if (!c.nodes.empty()) std::memcpy(packed.data(), c.nodes.data(), c.nodes.size() * 4);
      EXPECT_EQ(f.check(PackedNodeIndices{packed}).kind, c.kind);
      // Split into chunks around an empty one: read as one list.
      std::vector<Nodes> chunks(3);
      for (std::size_t i = 0; i < c.nodes.size(); ++i) chunks[i == 0 ? 0 : 2].push_back(c.nodes[i]);
      EXPECT_EQ(f.check(ChunkedNodeIndices{chunks}).kind, c.kind);
    }
    EXPECT_EQ(f.check(UnrestrictedCandidates{}).kind, Kind::None);
    // An index without documents holds no candidate.
    InvertedIndex empty;
    CypherExecutor exec(f.g, f.params);
    const Nodes one = {3};
    EXPECT_EQ(text_retrieval_candidates(exec, "d", "Doc", std::span<const std::uint32_t>(one), empty).kind,
              Kind::None);
  }
}

TEST(TextCandidates, BindingRows) {
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    CandidateFixture f(disk);
    auto rows_of = [](const Nodes& nodes, const char* variable = "d") {
      std::vector<ResultRow> rows(nodes.size());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        rows[i].bind_node("other", 10);
        rows[i].bind_node(variable, nodes[i]);
      }
      return rows;
    };
    const std::vector<ResultRow> good = rows_of({2, 5, 9});
    CandidateRestriction r = f.check(BindingRowCandidates{good});
    EXPECT_EQ(r.kind, Kind::List);
    EXPECT_EQ(r.nodes, (Nodes{2, 5, 9}));

    const std::vector<ResultRow> none;
    r = f.check(BindingRowCandidates{none});
    EXPECT_EQ(r.kind, Kind::List);
    EXPECT_TRUE(r.nodes.empty());

    for (const std::vector<ResultRow>& bad :
         {rows_of({5, 2}), rows_of({2, 2}), rows_of({2, 8}), rows_of({2}, "x")}) {
      r = f.check(BindingRowCandidates{bad});
      EXPECT_EQ(r.kind, Kind::None);
      EXPECT_TRUE(r.nodes.empty());
    }
  }
}

TEST(TextCandidates, DeadlineThenCancelAtTheFirstCandidate) {
  CandidateFixture f;
  const Nodes failing = {8};  // would give none
  const std::vector<ResultRow> rows(1);
  const auto past = Deadline::Clock::now() - std::chrono::seconds(1);
  auto message = [&](const CypherExecutor& exec, const TextCandidateSet& set) -> std::string {
    try {
      f.check(exec, set);
    } catch (const EngineError& e) {
      return e.message();
    }
    return "no failure";
  };
  for (const TextCandidateSet& set :
       {TextCandidateSet(std::span<const std::uint32_t>(failing)), TextCandidateSet(BindingRowCandidates{rows})}) {
    CypherExecutor late(f.g, f.params, Deadline::at(past - std::chrono::seconds(1), past));
    late.cancel.emplace();
    late.cancel->cancel();
    EXPECT_EQ(message(late, set), kQueryTimedOutHintText);  // the deadline is looked at first
    CypherExecutor cancelled(f.g, f.params);
    cancelled.cancel.emplace();
    cancelled.cancel->cancel();
    EXPECT_EQ(message(cancelled, set), "Query cancelled");
  }
}

}  // namespace text_candidates_test
}  // namespace tovlex::cypher
