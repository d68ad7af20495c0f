// Result rows as text: cell cutting and quoting, the terminal width cap, and the three layouts.
#include "cli/result_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cli {
namespace {

TEST(CliResultText, TruncateCellCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  // Width is counted in characters and includes the ellipsis, so "abcdef" at 4 keeps three letters
  // and adds one mark. At width 1 the mark would take the whole cell, so the first letter is kept
  // instead. "éèêë" takes eight bytes in UTF-8 yet fits width 4 uncut, which a byte count would
  // get wrong.
  const std::vector<Case> cases = {
      {"abcdef", 4, "abc\u2026"}, {"abcdef", 6, "abcdef"}, {"abcdef", 1, "a"},
      {"abcdef", 0, ""},          {"éèêë", 3, "éè\u2026"},    {"éèêë", 4, "éèêë"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_cell(c.text, c.width), c.want) << c.text << " @" << c.width;
  }
}

TEST(CliResultText, CsvFieldQuotesOnlyWhatNeedsIt) {
  // A comma, a double quote, a line feed or a carriage return forces quotes, and an inner quote is
  // doubled. Tabs and outer blanks pass through unquoted and untrimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},         {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nfeed", "\"line\nfeed\""}, {"cr\r", "\"cr\r\""}, {"tab\there", "tab\there"},
      {" spaced ", " spaced "},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_field(in), want) << in;
}

TEST(CliResultText, TerminalWidthFromColumns) {
  using W = std::optional<std::size_t>;
  // A readable number is held between 20 and 60: "10" rises to 20, "200" drops to 60 and "45"
  // stays. Outer blanks and one plus sign are accepted. Text that gives no usable number (unset,
  // empty, negative, too large for the type, not a digit) falls back to 60 rather than to no cap.
  const std::vector<std::pair<std::optional<std::string_view>, W>> cases = {
      {std::nullopt, W(60)}, {" +35 ", W(35)}, {"10", W(20)}, {"200", W(60)},
      {"abc", W(60)},       {"-30", W(60)},   {"", W(60)},    {"+", W(60)},
      {"99999999999999999999999", W(60)},    {"\xff", W(60)}, {"45", W(45)},
  };
  for (const auto& [columns, want] : cases) {
    EXPECT_EQ(terminal_width_for(true, columns), want) << columns.value_or("<unset>");
  }
  // With false as the first argument there is no cap at all, even when the columns text is a valid
  // number.
  EXPECT_EQ(terminal_width_for(false, "35"), W());
  EXPECT_EQ(terminal_width_for(false, std::nullopt), W());
}

// Row lengths are not checked against the column count, which lets the cases below build short,
// long and empty rows.
cypher::QueryResult table(std::vector<std::string> columns,
                          std::vector<std::vector<Value>> rows) {
  cypher::QueryResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

TEST(CliResultText, TableLayout) {
  const auto s = [](std::string_view t) { return Value::string(t); };
  struct Case {
    const char* what;
    cypher::QueryResult result;
    std::optional<std::size_t> cap;
    std::string want;
  };
  const std::string long_cell(80, 'x');
  const std::string long_name(70, 'n');
  // Widths are measured on the escaped text. In the control character case "New\nYork" shows as
  // nine characters, so the rule is nine dashes and the six characters of the last cell get three
  // blanks. That cell is built with an explicit length because its NUL would otherwise end the
  // literal.
  std::vector<Case> cases;
  // Each column is as wide as its widest entry: "Alice" makes the first 5 and NULL makes the
  // second 4. The last column is padded too, hence the blanks after 30, and no line feed follows
  // the row count.
  cases.push_back({"worked example",
                   table({"name", "age"}, {{s("Alice"), Value::int64(30)}, {s("Bob"), Value::null()}}),
                   std::nullopt,
                   "name  | age \n----- | ----\nAlice | 30  \nBob   | NULL\n(2 rows)"});
  cases.push_back({"capped cell", table({"c"}, {{s(long_cell)}}), 60,
                   "c" + std::string(59, ' ') + "\n" + std::string(60, '-') + "\n" +
                       std::string(59, 'x') + "\u2026\n(1 row)"});
  cases.push_back({"long name, no cap", table({long_name}, {{s("a")}}), std::nullopt,
                   long_name + "\n" + std::string(70, '-') + "\na" + std::string(69, ' ') +
                       "\n(1 row)"});
  // Name and cap are the same as in the next case; only the row differs. With one row the column
  // shrinks to 60 and the name is cut to 59 letters and the mark, while with no rows it keeps all
  // 70.
  cases.push_back({"long name cut by the cap once a cell reaches it",
                   table({long_name}, {{s("a")}}), 60,
                   std::string(59, 'n') + "\u2026\n" + std::string(60, '-') + "\na" +
                       std::string(59, ' ') + "\n(1 row)"});
  cases.push_back({"long name kept when no cell reaches it", table({long_name}, {}), 60,
                   long_name + "\n" + std::string(70, '-') + "\n(0 rows)"});
  cases.push_back({"no columns", table({}, {{}, {}}), std::nullopt, "(2 rows)"});
  // A short row ends after its last cell, without separators for the missing ones. A cell beyond
  // the last column has width 0, so its text vanishes but its separator stays, and an empty row
  // still takes a line and counts.
  cases.push_back({"short and long rows", table({"a", "b"}, {{s("1")}, {s("1"), s("2"), s("3")}, {}}),
                   std::nullopt, "a | b\n- | -\n1\n1 | 2 | \n\n(3 rows)"});
  cases.push_back({"characters, not bytes", table({"w"}, {{s("éé")}, {s("abcd")}}), std::nullopt,
                   "w   \n----\néé  \nabcd\n(2 rows)"});
  // Control characters would break a line or its alignment: they show escaped, in names too.
  cases.push_back({"control characters",
                   table({"a\nb"}, {{s("New\nYork")}, {s("\x1b[1m")}, {s(std::string("\t\r\0", 3))}}),
                   std::nullopt,
                   "a\\nb     \n---------\nNew\\nYork\n\\u{1b}[1m\n\\t\\r\\0   \n(3 rows)"});
  for (const Case& c : cases) {
    EXPECT_EQ(render_result(TextFormat::Table, c.result, c.cap), c.want) << c.what;
  }
}

TEST(CliResultText, CsvAndJsonLayouts) {
  const auto s = [](std::string_view t) { return Value::string(t); };
  const auto people =
      table({"name", "age"}, {{s("Alice"), Value::int64(30)}, {s("Bob"), Value::null()}});
  // Null is an empty field in CSV, so Bob's row ends in a bare comma, while the table shows NULL
  // and JSON writes null.
  EXPECT_EQ(render_result(TextFormat::Csv, people, std::nullopt), "name,age\nAlice,30\nBob,");
  EXPECT_EQ(render_result(TextFormat::Csv, table({"a,b"}, {}), std::nullopt), "\"a,b\"");
  // CSV writes a cell that has no column in full, unlike the table layout, which prints it as
  // nothing.
  EXPECT_EQ(render_result(TextFormat::Csv, table({"a"}, {{s("x"), s("y")}}), std::nullopt),
            "a\nx,y");
  EXPECT_EQ(render_result(TextFormat::Json, people, std::nullopt),
            "[\n  {\n    \"name\": \"Alice\",\n    \"age\": 30\n  },\n  {\n    \"name\": \"Bob\",\n"
            "    \"age\": null\n  }\n]");
  EXPECT_EQ(render_result(TextFormat::Json, table({"a"}, {}), std::nullopt), "[]");
  // Column order is kept; a repeated name keeps its first place and the last value; a missing
  // cell is null.
  EXPECT_EQ(render_result(TextFormat::Json,
                          table({"z", "n", "a", "n"},
                                {{Value::int64(1), Value::int64(2), Value::int64(3), Value::int64(4)},
                                 {Value::int64(5)}}),
                          std::nullopt),
            "[\n  {\n    \"z\": 1,\n    \"n\": 4,\n    \"a\": 3\n  },\n  {\n    \"z\": 5,\n"
            "    \"n\": null,\n    \"a\": null\n  }\n]");
  // A row without columns still yields one object, so the array length matches the row count.
  EXPECT_EQ(render_result(TextFormat::Json, table({}, {{}}), std::nullopt), "[\n  {}\n]");
}

}  // namespace
}  // namespace tovlex::cli
