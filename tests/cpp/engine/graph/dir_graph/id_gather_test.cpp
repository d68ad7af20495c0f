// Id lookups on types large enough that their id map is gathered in chunks on the pool: the
// answers are those of a scan, for records that keep their ids inline and for records that
// read them from a column store (a graph loaded from a file), over runs of several types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dir_graph_fixture.h"
#include "../../mutation/bulk/bulk_fixture.h"
#include "engine/datatypes/value_compare.h"
#include "engine/datatypes/value_text.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"

namespace tovlex {
namespace {

using testing::add_node;

// More nodes of the looked-up type than the gather's threshold, so several chunks.
constexpr std::int64_t kNodes = 70000;

std::vector<std::uint32_t> scan_for(const DirGraph& g, const Value& id) {
  std::vector<std::uint32_t> out;
  g.nodes_of_type("T")->for_each([&](std::uint32_t n) {
    const Value stored = g.backend.node_view(n)->id();
    if (!stored.is_null() && value_equals_coerced(stored, id)) out.push_back(n);
  });
  std::sort(out.begin(), out.end());
  return out;
}

void expect_scan_answers(const DirGraph& g, const std::vector<Value>& probes) {
  for (const Value& p : probes) EXPECT_EQ(g.lookup_all_by_id("T", p), scan_for(g, p)) << format_collection_value(p, "%Y-%m-%d");
}

TEST(IdGather, LargeTypesAnswerAsAScanInlineAndFromColumns) {
  struct Case {
    const char* what;
    std::function<Value(std::int64_t)> id;  // the id of the i-th node of T
    std::vector<Value> probes;
  };
  const Case cases[] = {
      {"integers with gaps and repeats",
       [](std::int64_t i) { return i % 13 == 0 ? Value::null() : Value::int64(i / 2); },
       {Value::int64(0), Value::int64(6), Value::int64(7), Value::int64(34999),
        Value::int64(35000), Value::float64(10.0), Value::unique_id(8)}},
      {"unique ids",
       [](std::int64_t i) { return Value::unique_id(static_cast<std::uint32_t>(i * 3)); },
       {Value::unique_id(0), Value::unique_id(3), Value::unique_id(4), Value::int64(9)}},
      {"a text id among the last nodes",
       [](std::int64_t i) { return i == kNodes - 5 ? Value::string("x") : Value::int64(i); },
       {Value::string("x"), Value::int64(1), Value::int64(kNodes - 5), Value::int64(kNodes - 4)}},
      {"unique ids first, integers later",
       [](std::int64_t i) {
         return i < kNodes / 2 ? Value::unique_id(static_cast<std::uint32_t>(i)) : Value::int64(i);
       },
       {Value::unique_id(5), Value::int64(5), Value::int64(kNodes - 1), Value::unique_id(kNodes - 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirGraph g;
    for (std::int64_t i = 0; i < kNodes; ++i) {
      add_node(g, "T", c.id(i));
      // Runs of another type between the looked-up ones.
      if (i % 1000 == 999) add_node(g, "U", Value::int64(i));
    }
    expect_scan_answers(g, c.probes);
    Arc<DirGraph> saved = make_arc<DirGraph>(std::move(g));
    Arc<DirGraph> loaded = graph_file::load_from_bytes(graph_file::save_to_bytes(saved), {});
    expect_scan_answers(*loaded, c.probes);
  }
}

// Nodes loaded in bulk keep their ids in a typed id column of their store, which the gather
// reads cell by cell: two runs of the type with another type between, before and after a
// round trip through a file.
TEST(IdGather, BulkLoadedIdColumnsAnswerAsAScan) {
  struct Case {
    const char* what;
    std::function<Value(std::int64_t)> id;
    std::vector<Value> probes;
  };
  const Case cases[] = {
      {"negative and positive integers", [](std::int64_t i) { return Value::int64(i * 7 - 3); },
       {Value::int64(-3), Value::int64(4), Value::int64(5), Value::int64(kNodes * 7 - 10),
        Value::float64(4.0)}},
      {"unique ids", [](std::int64_t i) { return Value::unique_id(static_cast<std::uint32_t>(i * 3)); },
       {Value::unique_id(0), Value::unique_id(3), Value::unique_id(4),
        Value::unique_id(static_cast<std::uint32_t>((kNodes - 1) * 3)), Value::int64(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirGraph g;
    auto rows = [&](std::int64_t from, std::int64_t to) {
      std::vector<testing::Row> out;
      for (std::int64_t i = from; i < to; ++i) out.push_back({c.id(i)});
      return testing::frame_of({"id"}, std::move(out));
    };
    testing::load_nodes(g, rows(0, kNodes / 2), "T");
    testing::load_nodes(g, testing::frame_of({"id"}, {{Value::int64(-1)}, {Value::int64(-2)}}), "U");
    testing::load_nodes(g, rows(kNodes / 2, kNodes), "T");
    expect_scan_answers(g, c.probes);
    Arc<DirGraph> saved = make_arc<DirGraph>(std::move(g));
    Arc<DirGraph> loaded = graph_file::load_from_bytes(graph_file::save_to_bytes(saved), {});
    expect_scan_answers(*loaded, c.probes);
  }
}

}  // namespace
}  // namespace tovlex
