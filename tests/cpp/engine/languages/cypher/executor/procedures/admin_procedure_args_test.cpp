/*
 * Checks both ends of an administrative procedure call: reading its arguments and shaping its
 * one-row answer. The readers turn a parameter map into a string or a mode, or raise an error that
 * names the procedure and the key. The answer builders match named columns against the YIELD items
 * and differ in which of the two lists they walk.
 */
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"

#include <gtest/gtest.h>

#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace admin_procedure_args_test {

using test_support::engine_error;

TEST(AdminProcedureArgs, StringAndModeReaders) {
  // An empty string counts as present, while a Null under the key is refused by type and not
  // reported as missing.
  const ProcedureParams args = {{"s", Value::string("")},      {"n", Value::null()},
                                {"i", Value::int64(1)},         {"mode", Value::string("ALL")}};
  EXPECT_EQ(read_required_string(args, "s", "p"), "");
  const std::pair<const char*, const char*> refusals[] = {
      {"absent", "CALL p: missing parameter 'absent'"},
      {"n", "CALL p: 'n' must be a string, got Null"},
      {"i", "CALL p: 'i' must be a string, got Int64"},
  };
  for (const auto& [key, message] : refusals)
    EXPECT_EQ(engine_error([&] { read_required_string(args, key, "p"); }).message(), message);

  EXPECT_EQ(engine_error([&] { read_mode(args, "p"); }).message(),
            "CALL p: unknown mode 'ALL'; use missing, changed, or all");
  // An absent mode and a Null mode both fall back to Missing. Mode names match by exact case, so
  // "all" is accepted where "ALL" was refused.
  EXPECT_EQ(read_mode({}, "p"), GenerationMode::Missing);
  EXPECT_EQ(read_mode({{"mode", Value::null()}}, "p"), GenerationMode::Missing);
  EXPECT_EQ(read_mode({{"mode", Value::string("changed")}}, "p"), GenerationMode::Changed);
  EXPECT_EQ(read_mode({{"mode", Value::string("all")}}, "p"), GenerationMode::All);
}

TEST(AdminProcedureArgs, TheTwoRowForms) {
  // YIELD rows AS a, rows AS b, action
  const std::vector<YieldItem> items = {{"rows", "a"}, {"rows", "b"}, {"action", {}}};
  const std::vector<AnswerColumn> columns = {{"action", Value::string("inserted")},
                                             {"removed", Value::int64(0)},
                                             {"rows", Value::int64(3)}};
  EXPECT_EQ(yield_output_name(items, "rows"), "a");
  EXPECT_EQ(yield_output_name(items, "removed"), std::nullopt);

  // Walks the answer columns in their own order: action, then rows under its first alias a. The
  // column removed is not yielded and drops out, which leaves two entries.
  const ResultRow per_column = answer_row_per_column(items, columns);
  ASSERT_EQ(per_column.projected.size(), 2u);
  EXPECT_EQ(per_column.projected[0].name, "action");
  EXPECT_EQ(per_column.projected[1].name, "a");

  // Walks the YIELD items instead, so yielding rows twice gives two entries with the same value,
  // in YIELD order.
  const ResultRow per_item = answer_row_per_item(items, columns);
  ASSERT_EQ(per_item.projected.size(), 3u);
  EXPECT_EQ(per_item.projected[0].name, "a");
  EXPECT_EQ(per_item.projected[1].name, "b");
  EXPECT_EQ(per_item.projected[2].name, "action");
  EXPECT_EQ(per_item.projected[1].value, Value::int64(3));
}

}  // namespace admin_procedure_args_test
}  // namespace tovlex::cypher
