/*
 * Pins the exact CSV text of query results, from single fields up to whole tables. The field
 * writer and its quoting check are tested on their own first; the table tests then render small
 * results, so a cell passes through value formatting and then through quoting. The date-time and
 * keyed-list helpers are compared directly, without a table around them.
 */
#include "engine/languages/cypher/executor/csv_output.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Sets nothing but columns and rows, leaving the other members at their defaults. Row lengths are
// not checked against the columns, which lets a test pass a row with no cells.
QueryResult table(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  QueryResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

TEST(CsvOutputTest, FieldQuoting) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"   ", "   "},
      {" tab\there ", " tab\there "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},
      // Long fields take the word-at-a-time scan; the trigger may sit in any byte or the tail.
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(17, 'x') + ",", "\"" + std::string(17, 'x') + ",\""},
      {std::string(8, 'x') + "\"" + std::string(10, 'y'),
       "\"" + std::string(8, 'x') + "\"\"" + std::string(10, 'y') + "\""},
      {"\xc3\xa9\xe2\x80\x94" + std::string(20, '\xff'), "\xc3\xa9\xe2\x80\x94" + std::string(20, '\xff')},
  };
  for (const Case& c : cases) {
    // The prefix proves that the writer appends: for the field a,b the buffer must become
    // pre|"a,b", with the earlier text kept and left outside the quotes.
    std::string out = "pre|";
    csv_write_field(out, c.field);
    EXPECT_EQ(out, "pre|" + c.written) << c.field;
  }
  // Every position of every trigger byte in a 24-byte field is found.
  for (char trigger : {',', '"', '\n', '\r'}) {
    for (std::size_t pos = 0; pos < 24; ++pos) {
      std::string f(24, 'a');
      f[pos] = trigger;
      // The trigger is printed as a number because a raw line break would garble the failure
      // message; a line feed shows as 10.
      EXPECT_TRUE(csv_field_needs_quoting(f)) << int(trigger) << " at " << pos;
    }
  }
  // Bytes next to the triggers in value do not trigger.
  EXPECT_FALSE(csv_field_needs_quoting(std::string(24, '+') + std::string(24, '#') + "\x0b\x0c\x2d\x21"));
}

TEST(CsvOutputTest, HeaderAndRows) {
  EXPECT_EQ(result::render_csv(table({"a", "b"}, {})), "a,b\n");
  // The header's line end is written even when there are no columns.
  EXPECT_EQ(result::render_csv(table({}, {})), "\n");
  // Null becomes an empty cell, hence the two commas in 1,,x. The float 2.0 is written as 2, and
  // the row without cells still ends its line, which gives the blank last line.
  EXPECT_EQ(result::render_csv(table({"a", "b", "c"},
                                     {{Value::int64(1), Value::null(), Value::string("x")},
                                      {Value::string("a,b"), Value::boolean(true),
                                       Value::float64(2.0)},
                                      {}})),
            "a,b,c\n1,,x\n\"a,b\",true,2\n\n");
  // Column names go through the same quoting as cells, so q" is written as "q""".
  EXPECT_EQ(result::render_csv(table({"col,1", "q\""}, {})), "\"col,1\",\"q\"\"\"\n");
}

TEST(CsvOutputTest, CellTexts) {
  Date d = *Date::from_civil(2024, 3, 1);
  struct Case {
    Value v;
    std::string cell;
  };
  // The expected cell is the written form, with any CSV quotes included. Point takes latitude
  // first but prints longitude first, and has no comma, so it stays unquoted. The map is given as
  // b, a and printed in key order. A timestamp shows its fraction when there is one: 250'000'000
  // ns gives .250.
  const Case cases[] = {
      {Value::int64(-42), "-42"},
      {Value::unique_id(4294967295u), "4294967295"},
      {Value::float64(2.0), "2"},
      {Value::float64(0.5), "0.5"},
      {Value::float64(1e21), "1000000000000000000000"},
      {Value::float64(std::nan("")), "NaN"},
      {Value::float64(-INFINITY), "-inf"},
      {Value::boolean(false), "false"},
      {Value::date_time(d), "2024-03-01"},
      {Value::timestamp(d, 3600, 0), "2024-03-01T01:00:00"},
      {Value::timestamp(d, 3600, 250'000'000), "2024-03-01T01:00:00.250"},
      {Value::point(52.5, 13.4), "POINT(13.4 52.5)"},
      {Value::duration(1, 2, 3), "\"duration(M=1, D=2, S=3)\""},
      {Value::node(NodeValue(7, {"Person", "Admin"}, PropMap::empty_shared())),
       "(:Person:Admin node#7)"},
      {Value::node(NodeValue(7, {"S"}, PropMap::from_entries({PropEntry{"id", Value::string("s-1")}}))),
       "\"(:S {id: \"\"s-1\"\"})\""},
      {Value::relationship(RelValue(3, 1, 2, "KNOWS", PropMap::empty_shared())),
       "\"[:KNOWS rel#3 {start: node#1, end: node#2}]\""},
      // Strings inside lists are quoted, so the field is quoted and those quotes doubled.
      {Value::list({Value::string("a"), Value::string("b")}), "\"[\"\"a\"\", \"\"b\"\"]\""},
      {Value::list({Value::null(), Value::int64(1), Value::date_time(d)}),
       "\"[NULL, 1, \"\"2024-03-01\"\"]\""},
      {Value::map(std::vector<PropEntry>{{"b", Value::int64(2)}, {"a", Value::string("x")}}),
       "\"{a: \"\"x\"\", b: 2}\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result::render_csv(table({"v"}, {{c.v}})), "v\n" + c.cell + "\n") << c.cell;
  }
}

TEST(CsvOutputTest, DeferredRowsAreNotRenderedAsAnEmptyTable) {
  QueryResult r = table({"x"}, {});
  r.lazy.emplace();
  EXPECT_EQ(result::render_csv(r), "x\n");  // no deferred rows: nothing lost
  // A single deferred row is enough to make rendering throw, since printing just the header would
  // silently lose that row.
  r.lazy->rows.emplace_back();
  EXPECT_THROW(result::render_csv(r), InternalError);
}

TEST(CsvOutputTest, DateTimeIso) {
  Date d = *Date::from_civil(1999, 12, 31);
  // Here the fraction is cut, not rounded: second 86399 is 23:59:59, and the 999'999'999 ns do not
  // carry into the next year.
  EXPECT_EQ(format_datetime_iso(Timestamp{d, 86399, 999'999'999}), "1999-12-31T23:59:59");
  EXPECT_EQ(format_datetime_iso(Timestamp{d, 0, 0}), "1999-12-31T00:00:00");
  std::string out = "at ";
  // A five-digit year gets a plus sign, second 61 becomes 00:01:01, and the text lands after what
  // the buffer already holds.
  append_datetime_iso(out, Timestamp{*Date::from_civil(12345, 1, 2), 61, 5});
  EXPECT_EQ(out, "at +12345-01-02T00:01:01");
}

TEST(CsvOutputTest, KeyedLists) {
  // No keys at all gives no text, which differs from a key with an empty list: that one is kept as
  // c: [].
  EXPECT_EQ(format_keyed_lists({}), std::nullopt);
  // Keys come out sorted, while the values under a key keep their given order.
  EXPECT_EQ(format_keyed_lists({{"b", {"x"}}, {"a", {"p", "q"}}, {"c", {}}}),
            "a: [p, q]; b: [x]; c: []");
}

}  // namespace
}  // namespace tovlex::cypher
