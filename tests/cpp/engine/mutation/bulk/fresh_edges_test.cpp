// A load of a new relationship type writes its rows in one pass; the same rows loaded through
// the batch that looks up stored relationships must leave exactly the same graph and report.
#include <gtest/gtest.h>

#include <random>

#include "bulk_fixture.h"
#include "engine/graph/storage/edge_iter.h"

namespace tovlex {
namespace {

using namespace testing;

// Everything a later read can tell apart: each relationship slot in order with its endpoints and
// property list (order and value types included), every node's walks in both directions, and the
// load's report and registered property types.
struct Outcome {
  std::vector<std::string> edges;
  std::vector<std::string> walks;
  std::vector<std::uint64_t> counts;
  std::map<std::string, std::string> property_types;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const auto& e : o.edges) os << e << "\n";
  for (const auto& w : o.walks) os << w << "\n";
  for (auto c : o.counts) os << c << " ";
  for (const auto& [k, v] : o.property_types) os << k << ":" << v << " ";
  return os;
}

Outcome load(DataFrame rows, std::optional<std::string_view> policy, bool look_up_stored) {
  DirGraph g;
  std::vector<Row> people;
  for (int i = 1; i <= 40; ++i) people.push_back({I(i)});
  load_nodes(g, frame_of({"id"}, people), "Person");
  ConnectionOperationReport r = expect_report(bulk::add_connections(
      g, std::move(rows), "R", "Person", "src", "Person", "dst", std::nullopt, std::nullopt,
      policy, look_up_stored ? std::optional<bool>(false) : std::nullopt));
  Outcome out;
  out.counts = {r.connections_created, r.connections_updated, r.connections_skipped,
                r.property_fields_tracked, r.stubs_vivified};
  PinGuard pin = g.backend.pin_reads();
  EdgeIndexIter edges = g.backend.edge_indices();
  while (auto e = edges.next()) {
    const EdgeData* d = g.backend.edge_record(*e);
    auto ends = g.backend.edge_endpoints(*e);
    std::string line = std::to_string(*e) + ": " + std::to_string(ends->first) + "->" +
                       std::to_string(ends->second) + " " + *g.interner.find(d->connection_type);
    for (const auto& [k, v] : d->properties)
      line += " " + *g.interner.find(k) + "=" + std::string(v.type_name()) + ":" + text(v);
    out.edges.push_back(std::move(line));
  }
  NodeIndexIter nodes = g.backend.node_indices();
  while (auto n = nodes.next()) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
      std::string line = std::to_string(*n) + (d == Direction::Outgoing ? " out:" : " in:");
      EdgeCursor cursor = g.backend.edges_directed(*n, d);
      while (auto e = cursor.next()) line += " " + std::to_string(e->edge);
      out.walks.push_back(std::move(line));
    }
  }
  out.property_types = g.connection_type_metadata->at("R").property_types;
  return out;
}

void expect_same_as_batch(const DataFrame& rows) {
  for (std::optional<std::string_view> policy :
       {std::optional<std::string_view>(), std::optional<std::string_view>("update"),
        std::optional<std::string_view>("preserve"), std::optional<std::string_view>("sum"),
        std::optional<std::string_view>("skip"), std::optional<std::string_view>("replace")}) {
    SCOPED_TRACE(std::string(policy.value_or("(absent)")));
    const Outcome batch = load(rows, policy, true);
    EXPECT_EQ(load(rows, policy, false), batch);
  }
}

TEST(FreshEdges, SameGraphAsTheBatch) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases{
      {"no properties, parallel rows and self-loops",
       {"src", "dst"},
       {{I(3), I(1)}, {I(1), I(2)}, {I(2), I(2)}, {I(3), I(1)}, {I(1), I(1)}, {I(1), I(2)}}},
      {"repeats merge under the policy, Nulls are no values",
       {"src", "dst", "w", "note"},
       {{I(2), I(5), I(1), N()},
        {I(1), I(5), N(), S("x")},
        {I(2), I(5), F(2.5), S("later")},
        {I(2), I(6), I(7), N()},
        {I(2), I(5), I(4), N()},
        {I(1), I(5), I(9), S("y")}}},
      {"a key only a repeated row holds, types noted from the first value",
       {"src", "dst", "w", "late"},
       {{I(4), I(4), N(), N()}, {I(4), I(4), S("text"), B(true)}, {I(1), I(4), I(3), N()}}},
      {"a list column goes through the batch",
       {"src", "dst", "tags"},
       {{I(1), I(2), Value::list({I(1), I(2)})}, {I(1), I(2), Value::list({S("a")})}}},
      {"missing endpoints become stubs first",
       {"src", "dst", "w"},
       {{I(1), I(99)}, {I(98), I(2)}, {I(1), I(99)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows = c.rows;
    for (Row& r : rows) r.resize(c.names.size(), N());
    expect_same_as_batch(frame_of(c.names, rows));
  }
}

TEST(FreshEdges, LongRunsAndStreamedLoadsMatchTheBatch) {
  // Sources with runs long enough to be sorted by target, and a load past the batch's streaming
  // size so the batch writes it in several flushes.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> node(1, 40);
  std::uniform_int_distribution<int> heavy(1, 3);
  std::bernoulli_distribution null_weight(0.2);
  std::vector<Row> rows;
  for (int i = 0; i < 2600; ++i) {
    const int src = i % 4 == 0 ? node(rng) : heavy(rng);
    rows.push_back({I(src), I(node(rng)), null_weight(rng) ? N() : I(i % 11), F(i * 0.5)});
  }
  expect_same_as_batch(frame_of({"src", "dst", "w", "x"}, rows));
}

TEST(FreshEdges, SparseSourcesGoInBySourceThenRow) {
  // Far more nodes than rows, so the rows are put in source order digit by digit; whether the
  // stored relationships are looked up or not, they go in by source node, then by row.
  constexpr std::int64_t kPeople = 60'000;
  constexpr std::size_t kRows = 9'000;
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int64_t> person(0, kPeople - 1);
  for (const bool look_up_stored : {false, true}) {
    SCOPED_TRACE(look_up_stored ? "looked up" : "fresh");
    DirGraph g;
    CellsOf<ColumnKind::Int64> ids(kPeople);
    for (std::int64_t i = 0; i < kPeople; ++i) ids[static_cast<std::size_t>(i)] = i;
    DataFrame nodes = DataFrame::from_columns({});
    ASSERT_FALSE(nodes.add_column("id", ColumnKind::Int64, std::move(ids)));
    load_nodes(g, std::move(nodes), "Person");
    CellsOf<ColumnKind::Int64> src(kRows), dst(kRows), row(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      src[i] = person(rng);
      dst[i] = person(rng);
      row[i] = static_cast<std::int64_t>(i);
    }
    DataFrame frame = DataFrame::from_columns({});
    ASSERT_FALSE(frame.add_column("src", ColumnKind::Int64, std::move(src)));
    ASSERT_FALSE(frame.add_column("dst", ColumnKind::Int64, std::move(dst)));
    ASSERT_FALSE(frame.add_column("row", ColumnKind::Int64, std::move(row)));
    expect_report(bulk::add_connections(g, std::move(frame), "R", "Person", "src", "Person", "dst",
                                        std::nullopt, std::nullopt, std::nullopt,
                                        look_up_stored ? std::optional<bool>(false)
                                                       : std::nullopt));
    PinGuard pin = g.backend.pin_reads();
    std::pair<std::uint32_t, std::int64_t> last{0, -1};
    std::size_t seen = 0;
    EdgeIndexIter edges = g.backend.edge_indices();
    while (auto e = edges.next()) {
      const std::pair<std::uint32_t, std::int64_t> at{
          g.backend.edge_endpoints(*e)->first,
          g.backend.edge_record(*e)->properties[0].second.as_int64()};
      ASSERT_LT(last, at) << "relationship " << *e;
      last = at;
      ++seen;
    }
    EXPECT_GE(seen, kRows - 5);  // a repeated pair merges into one relationship
  }
}

TEST(FreshEdges, ALargeLoadMergesRepeatsBeforeItsScratchIsGivenBack) {
  // Enough rows that the scratch of each written step is given back; every 50,000th row repeats
  // the pair of the row before it, so its merge must still read its own cell.
  constexpr std::int64_t kSources = 1500;
  constexpr std::int64_t kPerSource = 1600;
  constexpr std::size_t kRows = kSources * kPerSource;
  DirGraph g;
  std::vector<Row> people;
  for (std::int64_t i = 0; i < kPerSource; ++i) people.push_back({I(i)});
  load_nodes(g, frame_of({"id"}, people), "Person");
  CellsOf<ColumnKind::Int64> src(kRows), dst(kRows), weight(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    src[i] = static_cast<std::int64_t>(i) / kPerSource;
    dst[i] = static_cast<std::int64_t>(i) % kPerSource;
    if (i % 50'000 == 1) dst[i] = *dst[i - 1];
    weight[i] = static_cast<std::int64_t>(i) + 1;
  }
  DataFrame frame = DataFrame::from_columns({});
  ASSERT_FALSE(frame.add_column("src", ColumnKind::Int64, std::move(src)));
  ASSERT_FALSE(frame.add_column("dst", ColumnKind::Int64, std::move(dst)));
  ASSERT_FALSE(frame.add_column("w", ColumnKind::Int64, std::move(weight)));
  ConnectionOperationReport r = expect_report(
      bulk::add_connections(g, std::move(frame), "R", "Person", "src", "Person", "dst",
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const std::uint64_t repeats = (kRows + 49'999) / 50'000;
  EXPECT_EQ(r.connections_created, kRows - repeats);
  EXPECT_EQ(r.connections_updated, repeats);
  EXPECT_EQ(r.stubs_vivified, 0u);

  // Written in source order: relationship k is row k, or row k + 1 past a repeat, whose value
  // the relationship of the row before it took.
  PinGuard pin = g.backend.pin_reads();
  const InternedKey w = g.interner.intern("w");
  std::size_t row = 0;
  std::size_t checked = 0;
  EdgeIndexIter edges = g.backend.edge_indices();
  while (auto e = edges.next()) {
    if (row % 50'000 == 1) ++row;
    const EdgeData* d = g.backend.edge_record(*e);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->properties.size(), 1u);
    ASSERT_EQ(d->properties[0].first, w);
    const std::int64_t want = row % 50'000 == 0 && row + 1 < kRows ? row + 2 : row + 1;
    ASSERT_EQ(d->properties[0].second, I(want)) << "relationship " << *e << ", row " << row;
    ++row;
    ++checked;
  }
  EXPECT_EQ(checked, kRows - repeats);
}

}  // namespace
}  // namespace tovlex
