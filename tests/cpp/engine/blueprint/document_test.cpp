/*
 * Checks how blueprint JSON becomes a Blueprint, and which message comes back when it cannot.
 * Parsing either yields the whole document or throws an EngineError, so the failure tests go
 * through a helper that turns the exception into text. The other tests pin down the lenient side:
 * defaults, alternative field names, list forms of objects, repeated keys, and unknown keys that
 * are kept in `extra`. The last two cover how input and output paths are put together and how an
 * unreadable file is reported.
 */
#include "engine/blueprint/document/blueprint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::blueprint {
namespace {

// Gives the error text, or "<read>" if the text was accepted, so that acceptance and refusal can
// be compared in the same way. Exceptions of other types pass through and fail the test.
std::string read_failure(const std::string& text) {
  try {
    Blueprint::parse_text(text);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "<read>";
}

// Builds that many arrays inside each other, the innermost one empty. As the value of an object's
// key it lies one level deeper, so nested(127) there reaches level 128.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Alternative names fill one field, so "root" next to "input_root" counts as a duplicate and the
// message uses the main name. Null is refused for maps, sequences and flags, though optional
// fields accept it. In the list form of a step the lengths leave out the step's name: ["derive",
// "A"] has 1 of 2 elements, and the filter list has 4 where at most 3 fit.
TEST(BlueprintDocumentTest, ReadingErrors) {
  // (document, message before " at line"): one case per rule of the reader.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"settings": {"root": "a", "input_root": "b"}})", "duplicate field `input_root`"},
      {R"({"settings": {"output_file": "a", "output": "b"}})", "duplicate field `output_file`"},
      {R"({"settings": {"auto_purge": "yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"settings": {"auto_purge": null}})", "invalid type: null, expected a boolean"},
      {"[]", "invalid type: sequence, expected struct Blueprint"},
      {"5", "invalid type: integer `5`, expected struct Blueprint"},
      {R"({"settings": null})", "invalid type: null, expected struct Settings"},
      {R"({"files": null})", "invalid type: null, expected a map"},
      {R"({"nodes": null})", "invalid type: null, expected a map"},
      {R"({"compute": null})", "invalid type: null, expected a sequence"},
      {R"({"files": {"a": {"format": null}}})", "invalid type: null, expected a string"},
      {R"({"files": {"a": []}})", "invalid type: sequence, expected struct FileSpec"},
      {R"({"nodes": {"A": []}})", "invalid type: sequence, expected struct NodeSpec"},
      {R"({"nodes": {"A": {"labels": "x"}}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"nodes": {"A": {"labels": [1]}}})", "invalid type: integer `1`, expected a string"},
      {R"({"nodes": {"A": {"properties": {"a": 1.5}}}})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"nodes": {"A": {"filter": []}}})", "invalid type: sequence, expected a map"},
      {R"({"nodes": {"A": {"pk": "a", "pk": "b"}}})", "duplicate field `pk`"},
      {R"({"nodes": {"A": {"connections": 3}}})",
       "invalid type: integer `3`, expected struct Connections"},
      {R"({"nodes": {"A": {"timeseries": {}}}})", "missing field `time_key`"},
      {R"({"nodes": {"A": {"timeseries": []}}})",
       "invalid length 0, expected struct TimeseriesSpec with 4 elements"},
      {R"({"nodes": {"A": {"timeseries": {"time_key": {"year": 5}}}}})",
       "data did not match any variant of untagged enum TimeKey"},
      {R"({"nodes": {"A": {"timeseries": {"time_key": null}}}})",
       "data did not match any variant of untagged enum TimeKey"},
      {R"({"nodes": {"A": {"connections": {"fk_edges": {"E": {}}}}}})", "missing field `target`"},
      {R"({"nodes": {"A": {"connections": {"fk_edges": {"E": {"target": "B"}}}}}})",
       "missing field `fk`"},
      {R"({"nodes": {"A": {"connections": {"junction_edges": {"R": []}}}}})",
       "invalid type: sequence, expected struct JunctionEdge"},
      {R"({"nodes": {"A": {"connections": {"junction_edges": {"R": {"target": "B"}}}}}})",
       "missing field `source_fk`"},
      {R"({"nodes": {"A": {"connections": {"junction_edges": {"R": {"source_fk": "s", "target": 5, "target_fk": "t"}}}}}})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"nodes": {"A": {"connections": {"junction_edges": {"R": {"source_fk": "s", "target": ["B", 1], "target_fk": "t"}}}}}})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"compute": [{"op": "Derive"}]})",
       "unknown variant `Derive`, expected one of `derive`, `filter`, `chain`, `calendar`, "
       "`aggregate`"},
      {R"({"compute": [{"op": 5}]})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"compute": [{"from": "A"}]})", "missing field `op`"},
      {R"({"compute": [[]]})", "missing field `op`"},
      {R"({"compute": [{"op": "filter", "from": "A", "op": "filter"}]})", "duplicate field `op`"},
      {R"({"compute": [5]})", "invalid type: integer `5`, expected internally tagged enum ComputeOp"},
      {R"({"compute": [{"op": "chain", "from": "A", "group_by": ["g"], "edge": "E"}]})",
       "missing field `order_by`"},
      {R"({"compute": [{"op": "derive", "set": {}, "from": "A", "from": "B"}]})",
       "duplicate field `from`"},
      {R"({"compute": [{"op": "derive", "from": "A", "set": []}]})",
       "invalid type: sequence, expected a map"},
      {R"({"compute": [{"op": "chain", "from": "A", "group_by": "g", "order_by": "o", "edge": "E"}]})",
       "invalid type: string \"g\", expected a sequence"},
      {R"({"compute": [["derive", "A"]]})",
       "invalid length 1, expected struct variant ComputeOp::Derive with 2 elements"},
      {R"({"compute": [["filter", "A", "x", null, 1]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"compute": [{"op": "calendar", "start": "2024-01-01"}]})", "missing field `end`"},
      {R"({"compute": [{"op": "calendar", "start": "a", "end": "b", "links": [[]]}]})",
       "invalid length 0, expected struct CalendarLink with 3 elements"},
      {R"({"compute": [{"op": "calendar", "start": "a", "end": "b", "links": [{"edge": "E"}]}]})",
       "missing field `from`"},
      {R"({"compute": [{"op": "aggregate", "from": "A", "group_by": [], "into": "B", "agg": {}, "edges": [{}]}]})",
       "missing field `to`"},
      // Syntax comes first: the shape error before the bad bytes is not what is reported.
      {R"({"settings": null, "x": })", "expected value"},
      {"{} x", "trailing characters"},
      {R"({"x": )" + nested(127) + "}", "recursion limit exceeded"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const std::string got = read_failure(text);
    // Only the text up to " at line " is compared, so the cases need not spell out positions. The
    // full message is shown on failure.
    const std::string prefix = "Invalid blueprint JSON: " + message + " at line ";
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
  }
  // 127 levels are allowed, the 128th is not.
  EXPECT_EQ(read_failure(R"({"x": )" + nested(126) + "}"), "<read>");
  // The first 127 brackets are accepted and the 128th is where reading stops, hence column 128.
  EXPECT_EQ(read_failure(nested(128)),
            "Invalid blueprint JSON: recursion limit exceeded at line 1 column 128");
}

TEST(BlueprintDocumentTest, EmptyDocumentAndDefaults) {
  // White space around the document is allowed, unlike the "x" after "{}" that is refused above.
  Blueprint bp = Blueprint::parse_text(" {} \n");
  EXPECT_FALSE(bp.settings.input_root || bp.settings.output_file || bp.settings.output_path);
  // The flag is a plain boolean that is off by default, whereas the paths are optional and can be
  // absent.
  EXPECT_FALSE(bp.settings.auto_purge);
  EXPECT_TRUE(bp.files.empty() && bp.nodes.empty() && bp.compute.empty() && bp.extra.empty());
  EXPECT_FALSE(bp.ontology);

  // Uses the alternative names "root" and "output", an input defined twice, and keys the reader
  // does not know.
  bp = Blueprint::parse_text(
      R"({"settings": {"root": "in", "output": "g.tvx", "auto_purge": true, "note": 1},
          "files": {"a": {"path": "x.csv"}, "b": {"format": "frame", "path": null, "sheet": 2},
                    "a": {"path": "y.csv", "delimiter": ";"}},
          "version": 3, "ontology": null})");
  EXPECT_EQ(bp.settings.input_root, "in");
  EXPECT_EQ(bp.settings.output_file, "g.tvx");
  EXPECT_TRUE(bp.settings.auto_purge);
  // Only "note" is unknown here; a key read under its alternative name does not also end up in
  // `extra`.
  ASSERT_EQ(bp.settings.extra.size(), 1u);
  EXPECT_EQ(bp.settings.extra.begin()->first, "note");
  // A repeated input keeps its first place and its last definition.
  ASSERT_EQ(bp.files.size(), 2u);
  EXPECT_EQ(bp.files.begin()->first, "a");
  EXPECT_EQ(bp.files.begin()->second.path, "y.csv");
  // The default applies when no format is given. The second definition of "a" replaces the first
  // as a whole; the two are not merged.
  EXPECT_EQ(bp.files.begin()->second.format, "csv");
  EXPECT_EQ(*bp.files.begin()->second.extra.find("delimiter")->get(), ";");
  EXPECT_EQ(bp.files.find("b")->format, "frame");
  // A null path counts as no path.
  EXPECT_FALSE(bp.files.find("b")->path);
  ASSERT_TRUE(bp.extra.contains("version"));
  EXPECT_FALSE(bp.ontology);
}

TEST(BlueprintDocumentTest, NodeSpecs) {
  // Repeats a key at several depths: a property, a part of the time key and an edge. Unlike a
  // repeated field such as "pk", a repeated name in a map is not an error.
  Blueprint bp = Blueprint::parse_text(R"({"nodes": {
    "P": {"csv": "p.csv", "properties": {"age": "int", "name": "string", "age": "float"},
          "filter": {"age": {">=": 18, "<": 5}, "x": 1},
          "timeseries": {"time_key": {"year": "y", "month": "m", "year": "yy"},
                         "channels": {"v": "value"}, "extra_key": 1},
          "connections": {"fk_edges": {"E": {"target": "C", "fk": "c", "note": "n"},
                                       "E": {"target": "D", "fk": "d"}},
                          "junction_edges": {"R": {"source_fk": "s", "target": "B",
                                                   "target_fk": "t"},
                                             "S": {"file": "j", "source_fk": "s",
                                                   "target": [], "target_fk": "t"}}},
          "sub_nodes": {"Q": {"sub_nodes": {"Z": {"title": "t"}}}},
          "colour": "red"},
    "T": {"timeseries": null, "connections": [{}, {}]}}})");
  const NodeSpec& p = *bp.nodes.find("P");
  // With no "file" given, the older-style "csv" entry serves as the input key.
  EXPECT_EQ(p.input_key(), "p.csv");
  ASSERT_EQ(p.properties.size(), 2u);
  // "age" keeps its first place, ahead of "name", but has the type from its last mention.
  EXPECT_EQ(p.properties.begin()->first, "age");
  EXPECT_EQ(p.properties.begin()->second, "float");
  // Generic values hold their objects' keys in byte order.
  EXPECT_EQ(p.filter.find("age")->get()->dump(), R"({"<":5,">=":18})");
  // The time key can take more than one form; std::get throws if it was not read as the map of
  // parts.
  const auto& parts = std::get<TextOrderedMap>(p.timeseries->time_key.form);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts.begin()->first, "year");
  EXPECT_EQ(parts.begin()->second, "yy");
  const auto& fk = p.connections.fk_edges;
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(fk.find("E")->target, "D");
  // The later E replaces the earlier one completely, so the "note" of the first does not survive.
  EXPECT_TRUE(fk.find("E")->extra.empty());
  // A single target given as a string becomes a list of one, so later code handles lists only. An
  // empty list is accepted and stays empty.
  EXPECT_EQ(p.connections.junction_edges.find("R")->target, std::vector<std::string>{"B"});
  EXPECT_TRUE(p.connections.junction_edges.find("S")->target.empty());
  EXPECT_EQ(p.sub_nodes.find("Q")->sub_nodes.find("Z")->title, "t");
  // The unknown key inside "timeseries" is not counted among the node's own extras.
  ASSERT_EQ(p.extra.size(), 1u);
  EXPECT_EQ(p.extra.begin()->first, "colour");
  const NodeSpec& t = *bp.nodes.find("T");
  // A null time series is the same as none, and the connections of T show that a list of two parts
  // is read like an object.
  EXPECT_FALSE(t.timeseries);
  EXPECT_FALSE(t.input_key());
}

TEST(BlueprintDocumentTest, ComputeSteps) {
  // The raw string needs the delimiter J because the text contains `count(*)"`, whose last two
  // characters would end a plain raw string.
  Blueprint bp = Blueprint::parse_text(R"J({"compute": [
    {"op": "calendar", "start": "2024-01-01", "end": "2024-01-31"},
    {"from": "A", "op": "filter", "where": "x > 1", "into": null, "comment": "skipped"},
    ["derive", "A", {"t": "a + 1", "u": "2", "t": "a * 2"}],
    {"op": "derive", "from": "A", "set": {"t": "a * 2", "u": "2"}},
    {"op": "aggregate", "from": "A", "group_by": ["g"], "into": "G", "agg": {"n": "count(*)"},
     "edges": [{"to": "B"}, ["C", "c", "E"]]}]})J");
  ASSERT_EQ(bp.compute.size(), 5u);
  // Only the dates were given; the type and the edge between days take their defaults, while the
  // month, quarter and year edges stay off unless they are named.
  const auto& cal = std::get<ComputeOp::Calendar>(bp.compute[0].op);
  EXPECT_EQ(cal.type, "Date");
  EXPECT_EQ(cal.next_edge, "NEXT_DAY");
  EXPECT_FALSE(cal.in_month_edge || cal.in_quarter_edge || cal.in_year_edge);
  EXPECT_TRUE(cal.links.empty());
  // "op" may stand after other fields, and the unknown "comment" is ignored.
  EXPECT_EQ(bp.compute[1].op_name(), "filter");
  EXPECT_FALSE(std::get<ComputeOp::Filter>(bp.compute[1].op).into);
  // The list form reads as the object form; a repeated `set` column keeps its first place.
  EXPECT_EQ(bp.compute[2], bp.compute[3]);
  const auto& agg = std::get<ComputeOp::Aggregate>(bp.compute[4].op);
  ASSERT_EQ(agg.edges.size(), 2u);
  // Fields left out of the object form are nullopt, not empty strings. The list form below fills
  // them by position.
  EXPECT_EQ(agg.edges[0], (AggregateEdge{"B", std::nullopt, std::nullopt}));
  EXPECT_EQ(agg.edges[1], (AggregateEdge{"C", "c", "E"}));
}

TEST(BlueprintDocumentTest, Paths) {
  // The checks build on each other: each one changes the settings left by the one before, so their
  // order matters.
  Blueprint bp;
  EXPECT_FALSE(output_path(bp, "/x"));
  bp.settings.output_path = "out";
  EXPECT_FALSE(output_path(bp, "/x"));  // no output_file, no output
  bp.settings.output_file = "g.tvx";
  // An explicit output folder is used as written and is not joined to "/x". Only without one does
  // the given base folder apply.
  EXPECT_EQ(output_path(bp, "/x"), "out/g.tvx");
  bp.settings.output_path.reset();
  EXPECT_EQ(output_path(bp, "/x"), "/x/g.tvx");
  // An empty base adds no slash, which would turn the name into a path from the root.
  EXPECT_EQ(output_path(bp, ""), "g.tvx");
  bp.settings.output_file = "/abs/g.tvx";
  // An absolute file name overrides the base folder altogether.
  EXPECT_EQ(output_path(bp, "/x"), "/abs/g.tvx");

  EXPECT_EQ(input_root(bp, "/x"), "/x");
  bp.settings.input_root = "in";
  // In contrast to the output folder, a relative input root is joined to the base folder; an
  // absolute one replaces it.
  EXPECT_EQ(input_root(bp, "/x"), "/x/in");
  EXPECT_EQ(join_path(input_root(bp, "/x"), "data/a.csv"), "/x/in/data/a.csv");
  bp.settings.input_root = "/srv/in";
  EXPECT_EQ(input_root(bp, "/x"), "/srv/in");
  // A trailing slash on the folder is not doubled.
  EXPECT_EQ(join_path("/x/", "a.csv"), "/x/a.csv");
}

TEST(BlueprintDocumentTest, FileReadFailures) {
  const TempDir scratch("blueprint_read_");
  // The folder is missing as well as the file; the system reports both with the same text.
  const std::string missing = scratch.child("missing/bp.json");
  try {
    Blueprint::read_file(missing);
    // Without this the test would pass if nothing were thrown.
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "Blueprint file not found: " + missing + ": No such file or directory");
  }
  try {
    // A folder exists but cannot be read as a file. The message starts in the same way, and only
    // the system's reason at the end tells the two cases apart.
    Blueprint::read_file("/tmp");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "Blueprint file not found: /tmp: Is a directory");
  }
}

}  // namespace
}  // namespace tovlex::blueprint
