#include "engine/graph/dir_graph/id_index_warnings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace id_index_warnings_test {

// A node appended the way a bulk write appends it: the built id map is left alone.
std::uint32_t append_node(DirGraph& g, const std::string& type, Value id) {
  const std::uint32_t n = g.backend.add_node(
      NodeData::inline_node(std::move(id), Value::null(), g.interner.intern(type)));
  type_index_entry(g.type_indices, type).push_back(n);
  return n;
}

// What one build that met duplicates may print: the warning while the process has printed
// fewer than five, then the notice once, then nothing (other tests of this process may have
// used the budget).
bool one_duplicate_report(const std::string& err, const std::string& warning_start) {
  return err.empty() || err == "warning: further duplicate-id warnings suppressed.\n" ||
         (err.rfind(warning_start, 0) == 0 && err.back() == '\n' &&
          err.find("ids must be unique; use MERGE or dedupe the input.") != std::string::npos);
}

TEST(IdIndexWarnings, UpsertedNodesExtendTheBuiltMapCountingRepeatedIds) {
  DirGraph g;
  testing::add_node(g, "T", Value::int64(1));
  testing::add_node(g, "T", Value::int64(2));
  // No built map: nothing to extend.
  const std::uint32_t first = append_node(g, "T", Value::int64(9));
  EXPECT_FALSE(IdIndexSet::build_with_warnings(g, "T", 1));
  ASSERT_EQ(g.lookup_by_id("T", Value::int64(9)), first);

  const std::uint32_t again = append_node(g, "T", Value::int64(2));
  const std::uint32_t b = append_node(g, "T", Value::int64(3));
  const std::uint32_t c = append_node(g, "T", Value::int64(3));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(IdIndexSet::build_with_warnings(g, "T", 3));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One id met in the map, one repeated within the batch.
  EXPECT_TRUE(one_duplicate_report(err, "warning: 2 duplicate id(s) on type 'T' \xe2\x80\x94 "))
      << err;
  EXPECT_EQ(g.lookup_all_by_id("T", Value::int64(3)), (std::vector<std::uint32_t>{b, c}));
  EXPECT_EQ(g.lookup_all_by_id("T", Value::int64(2)), (std::vector<std::uint32_t>{1, again}));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(IdIndexSet::build_with_warnings(g, "T", 0));
  const std::uint32_t d = append_node(g, "T", Value::int64(4));
  EXPECT_TRUE(IdIndexSet::build_with_warnings(g, "T", 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // More nodes than the type has, or nodes of another type: nothing changes.
  EXPECT_FALSE(IdIndexSet::build_with_warnings(g, "T", 100));
  EXPECT_EQ(g.lookup_by_id("T", Value::int64(4)), d);
}

}  // namespace id_index_warnings_test
}  // namespace tovlex
