/*
 * Checks how the rows of an edge load are turned into pairs of node indexes, and how title changes
 * for those nodes are accepted or refused before anything is written. Most tests build the small
 * Person and Company graph of the fixture, wrap typed columns in a frame and call the resolver,
 * whose result is either an error text or a resolution paired with a title plan. Two helpers
 * unpack that result, so a test first asserts success and then reads the parts. The bulk tests
 * call the id resolver directly and compare it with a plain row-by-row reference built from single
 * lookups. The last two tests work on title admissions without a frame.
 */
#include "engine/mutation/endpoint_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/index_builders.h"
#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace {

using IntCells = std::vector<std::optional<std::int64_t>>;
using StrCells = std::vector<std::optional<std::string>>;

// The kind is given beside the cells and has to agree with their element type. An empty optional
// in the cells stands for a null cell of the frame.
FrameColumn ints(std::string name, IntCells cells) {
  return FrameColumn{std::move(cells), std::move(name), ColumnKind::Int64};
}
FrameColumn strs(std::string name, StrCells cells) {
  return FrameColumn{std::move(cells), std::move(name), ColumnKind::String};
}

// Persons 1 ("Ann"), 2 and 3 without titles; companies "c1" and "c2".
struct Endpoints {
  // The graph is declared before the node members because their initialisers add to it, and
  // members are initialised in declaration order. Moving it below them would use it before it is
  // constructed.
  DirGraph g;
  std::uint32_t p1 = testing::add_node(g, "Person", Value::int64(1), {}, Value::string("Ann"));
  std::uint32_t p2 = testing::add_node(g, "Person", Value::int64(2));
  std::uint32_t p3 = testing::add_node(g, "Person", Value::int64(3));
  std::uint32_t c1 = testing::add_node(g, "Company", Value::string("c1"));
  std::uint32_t c2 = testing::add_node(g, "Company", Value::string("c2"));
  cypher::ConstraintStores constraints;

  EdgeEndpointSpec spec(std::optional<std::string> source_title = std::nullopt,
                        std::optional<std::string> target_title = std::nullopt) const {
    return EdgeEndpointSpec{"Person", "src", "Company", "dst", std::move(source_title),
                            std::move(target_title)};
  }
  // The index is built from the titles stored at the time of the call, so it has to run after the
  // nodes exist, which the member initialisers guarantee. It is filed under the type together with
  // the property list, here Person and title.
  void unique_on_person_title() {
    const std::vector<std::string> props = {"title"};
    constraints.unique_indexes[{"Person", props}] = build_unique_index(g, "Person", props).set;
  }
  bulk::EndpointResult resolve(const DataFrame& frame, const EdgeEndpointSpec& s) {
    return bulk::resolve_edge_endpoints(g, frame, s, constraints);
  }
  // What a refused load must leave alone.
  std::vector<Value> titles() const {
    std::vector<Value> out;
    // Relies on the five fixture nodes having the indexes 0 to 4. A sixth node in the fixture
    // would need a higher bound here.
    for (std::uint32_t n = 0; n < 5; ++n) out.push_back(testing::prop_of(g, n, "title"));
    return out;
  }
};

// Gives success a text of its own, so that both outcomes can be compared as strings. When a load
// expected to resolve is refused, the failed comparison then prints the refusal message itself.
std::string error_of(const bulk::EndpointResult& r) {
  const std::string* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("<resolved>");
}

// The get throws if the result holds an error, so callers assert on the error text first. The
// reference points into the result, which has to outlive it; binding it to a temporary result
// would leave it dangling.
const EndpointResolution& resolution_of(const bulk::EndpointResult& r) {
  return std::get<0>(r).first;
}

TEST(EndpointResolution, MissingIdColumnsAreReportedSourceFirst) {
  Endpoints f;
  // An empty frame lacks both id columns, yet just the source is named: the source check comes
  // first and ends the call.
  EXPECT_EQ(error_of(f.resolve(DataFrame(), f.spec())), "Source ID column 'src' not found");
  DataFrame only_source = DataFrame::from_columns({ints("src", {1})});
  EXPECT_EQ(error_of(f.resolve(only_source, f.spec())), "Target ID column 'dst' not found");
  DataFrame only_target = DataFrame::from_columns({strs("dst", {"c1"})});
  EXPECT_EQ(error_of(f.resolve(only_target, f.spec())), "Source ID column 'src' not found");
}

TEST(EndpointResolution, IdsResolveThroughThePerTypeIdIndexes) {
  Endpoints f;
  // Rows 0 and 7 resolve on both sides. Row 1 has a null target and row 2 a null source. Rows 3 to
  // 6 each carry at least one id that no node holds: 99, "zz", both of these, and 98.
  DataFrame frame = DataFrame::from_columns(
      {ints("src", {1, 2, std::nullopt, 99, 1, 99, 98, 3}),
       strs("dst", {"c1", std::nullopt, "c1", "c1", "zz", "zz", "c2", "c2"})});
  bulk::EndpointResult r = f.resolve(frame, f.spec());
  ASSERT_EQ(error_of(r), "<resolved>");
  const EndpointResolution& res = resolution_of(r);
  // The first number is the row in the frame, not a position among the resolved pairs, so the
  // second pair says 7 although it directly follows row 0.
  EXPECT_EQ(res.resolved, (std::vector<ResolvedEndpoints>{{0, f.p1, f.c1}, {7, f.p3, f.c2}}));
  // A row with a null id is counted here and appears in neither the resolved nor the unresolved
  // list.
  EXPECT_EQ(res.skipped_source_null, 1u);
  EXPECT_EQ(res.skipped_target_null, 1u);
  // An unresolved row keeps both of its ids, including one that did resolve, such as "c1" in row
  // 3. The number between them is the frame row.
  EXPECT_EQ(res.unresolved,
            (std::vector<UnresolvedEndpoints>{{Value::int64(99), 3, Value::string("c1")},
                                              {Value::int64(1), 4, Value::string("zz")},
                                              {Value::int64(99), 5, Value::string("zz")},
                                              {Value::int64(98), 6, Value::string("c2")}}));
  // Each missing id is listed once, at its first appearance: 99 comes from row 3 and is not
  // repeated for row 5, and 98 follows from row 6.
  EXPECT_EQ(res.missing_source_ids, (std::vector<Value>{Value::int64(99), Value::int64(98)}));
  EXPECT_EQ(res.missing_target_ids, (std::vector<Value>{Value::string("zz")}));
  const TitlePlan& plan = std::get<0>(r).second;
  // The spec named no title fields, so the plan holds no title column for either side.
  EXPECT_FALSE(plan.source_title_column || plan.target_title_column);
}

FrameColumn uids(std::string name, std::vector<std::optional<std::uint32_t>> cells) {
  return FrameColumn{std::move(cells), std::move(name), ColumnKind::UniqueId};
}
FrameColumn floats(std::string name, std::vector<std::optional<double>> cells) {
  return FrameColumn{std::move(cells), std::move(name), ColumnKind::Float64};
}

// Every id kind a frame can carry resolves as single lookups by id would, whether the type's
// ids are compact unique ids (served from a table) or not: a row names every node holding its
// source id and every node holding its target id.
TEST(EndpointResolution, BulkResolutionAgreesWithSingleLookups) {
  struct Graph {
    const char* what;
    std::vector<Value> ids;
  };
  // The id sets vary in density, in kind and in repetition. In the set where unique id 2 is held
  // twice, a row with 2 on both sides must give four pairs, two sources times two targets.
  const Graph graphs[] = {
      {"compact unique ids", {Value::unique_id(0), Value::unique_id(2), Value::unique_id(7)}},
      {"sparse unique ids", {Value::unique_id(3), Value::unique_id(4'000'000'000u)}},
      {"integer ids", {Value::int64(2), Value::int64(-5), Value::int64(7)}},
      {"mixed ids", {Value::unique_id(2), Value::string("7"), Value::float64(0.5)}},
      {"compact unique ids, one held twice",
       {Value::unique_id(0), Value::unique_id(2), Value::unique_id(7), Value::unique_id(2)}},
      {"one number held as several kinds",
       {Value::int64(7), Value::unique_id(7), Value::int64(2), Value::float64(7.0),
        Value::string("7"), Value::string("7")}},
  };
  // One frame per id kind, with ids that some graphs hold and others lack. The source columns also
  // probe the edges: the largest 32-bit and 64-bit values, a fraction, a float far beyond any
  // integer id, negative zero, an empty string and a number written with a leading zero.
  std::vector<DataFrame> frames;
  frames.push_back(DataFrame::from_columns(
      {uids("src", {0, 1, 2, 3, 7, 8, 4'000'000'000u, 4'294'967'295u}),
       uids("dst", {2, 2, 2, 2, 2, 2, 2, 2})}));
  frames.push_back(DataFrame::from_columns(
      {ints("src", {0, 2, 7, -5, -1, 8, 4'000'000'000LL, std::numeric_limits<std::int64_t>::max()}),
       ints("dst", {7, 7, 7, 7, 7, 7, 7, 7})}));
  frames.push_back(DataFrame::from_columns(
      {floats("src", {0.0, 2.0, 7.0, 0.5, -5.0, 1e300, 7.5, -0.0}),
       floats("dst", {2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0})}));
  frames.push_back(DataFrame::from_columns(
      {strs("src", {"7", "2", "x", "0", "", "07", "2", "7"}),
       strs("dst", {"7", "7", "7", "7", "7", "7", "7", "7"})}));
  for (const Graph& spec : graphs) {
    SCOPED_TRACE(spec.what);
    DirGraph g;
    // Nodes are added in list order, so a node's index is its position in the id list.
    for (const Value& id : spec.ids) testing::add_node(g, "P", id);
    for (const DataFrame& frame : frames) {
      // Source and target share the type P, and 0 and 1 are the positions of the source and target
      // columns in the frame.
      EndpointResolution got = bulk::resolve_ids(g, frame, "P", "P", 0, 1);
      EndpointResolution want;
      for (std::size_t r = 0; r < frame.row_count(); ++r) {
        // These frames contain no null cells, so the optional holds a value in every row and can
        // be dereferenced unchecked.
        Value s = *DataFrame::value_at(frame.columns()[0], r);
        Value t = *DataFrame::value_at(frame.columns()[1], r);
        const std::vector<std::uint32_t> sources = g.lookup_all_by_id("P", s);
        const std::vector<std::uint32_t> targets = g.lookup_all_by_id("P", t);
        // A row counts as resolved when both sides have at least one node. If one side is empty
        // the whole row goes to the unresolved list, with no partial pairs.
        if (!sources.empty() && !targets.empty()) {
          // Sources in the outer loop and targets in the inner one fix the order of pairs within a
          // row, and the comparison below depends on that order.
          for (std::uint32_t source : sources)
            for (std::uint32_t target : targets) want.resolved.push_back({r, source, target});
        } else {
          want.unresolved.push_back({s, r, t});
        }
      }
      EXPECT_EQ(got.resolved, want.resolved);
      EXPECT_EQ(got.unresolved, want.unresolved);
    }
  }
}

// A load far longer than one resolution chunk: rows resolved side by side must come back in row
// order, and the missing ids in the order of their first rows, as a row-by-row pass gives them.
TEST(EndpointResolution, LongLoadsResolveInRowOrderAcrossChunks) {
  DirGraph g;
  // Each id equals its node's index, and no id reaches 1000, so the values from 5000 and 9000
  // upward planted below are certain to be missing.
  for (std::int64_t id = 0; id < 1000; ++id) testing::add_node(g, "P", Value::int64(id));
  const std::size_t rows = 700'000;
  IntCells src(rows), dst(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // The multiplier has no common factor with 1000, so any 1000 consecutive rows visit each id
    // once in scattered order. The same holds for the target multiplier, and the products stay far
    // below the 64-bit limit.
    src[r] = static_cast<std::int64_t>((r * 7919) % 1000);
    dst[r] = static_cast<std::int64_t>((r * 104729) % 1000);
    // Missing ids scattered over every chunk, some repeated, on both sides; and null cells.
    if (r % 50'021 == 3) src[r] = static_cast<std::int64_t>(5000 + (rows - r) % 7);
    // Hits ten rows, starting with 9, 70010 and 140011, which get the ids 9000, 9002 and 9001. The
    // fourth hit repeats 9000, so first-appearance order and removal of duplicates are both put to
    // the test.
    if (r % 70'001 == 9) dst[r] = static_cast<std::int64_t>(9000 + r % 3);
    // The nulls are set after the missing ids, so on a row chosen by both rules the null would
    // win. The reference reads the finished columns and agrees either way.
    if (r % 100'003 == 11) src[r] = std::nullopt;
    if (r % 100'019 == 13) dst[r] = std::nullopt;
  }
  // The columns are passed as copies on purpose: the reference pass below still reads src and dst,
  // so they must not be moved into the frame.
  const DataFrame frame = DataFrame::from_columns({ints("src", src), ints("dst", dst)});
  const EndpointResolution got = bulk::resolve_ids(g, frame, "P", "P", 0, 1);

  EndpointResolution want;
  std::vector<std::int64_t> seen_source, seen_target;
  // Records an id the first time it is seen, which gives the list the order of first rows. The
  // linear search stays cheap because the data holds at most seven distinct missing source ids and
  // three missing target ids.
  auto note = [](std::vector<Value>& missing, std::vector<std::int64_t>& seen, std::int64_t id) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    missing.push_back(Value::int64(id));
  };
  for (std::size_t r = 0; r < rows; ++r) {
    // The source is tested first, so a row with nulls on both sides would count as a null source
    // alone.
    if (!src[r]) {
      ++want.skipped_source_null;
      continue;
    }
    if (!dst[r]) {
      ++want.skipped_target_null;
      continue;
    }
    auto source = g.lookup_by_id("P", Value::int64(*src[r]));
    auto target = g.lookup_by_id("P", Value::int64(*dst[r]));
    if (source && target) {
      want.resolved.push_back({r, *source, *target});
      continue;
    }
    // Both sides are noted independently: a row missing both ids adds to both lists but gives one
    // unresolved entry.
    if (!source) note(want.missing_source_ids, seen_source, *src[r]);
    if (!target) note(want.missing_target_ids, seen_target, *dst[r]);
    want.unresolved.push_back({Value::int64(*src[r]), r, Value::int64(*dst[r])});
  }
  // Guards against an empty comparison. If the planted ids stopped producing unresolved rows, the
  // equality checks below could pass without testing anything.
  ASSERT_GT(want.unresolved.size(), 10u);
  EXPECT_EQ(got.resolved, want.resolved);
  EXPECT_EQ(got.unresolved, want.unresolved);
  EXPECT_EQ(got.missing_source_ids, want.missing_source_ids);
  EXPECT_EQ(got.missing_target_ids, want.missing_target_ids);
  EXPECT_EQ(got.skipped_source_null, want.skipped_source_null);
  EXPECT_EQ(got.skipped_target_null, want.skipped_target_null);
}

TEST(EndpointResolution, TitleFieldNamingNoColumnIsIgnored) {
  Endpoints f;
  // The unique constraint is present to show that it has no effect when the named title column
  // does not exist.
  f.unique_on_person_title();
  DataFrame frame = DataFrame::from_columns({ints("src", {2}), strs("dst", {"c1"})});
  bulk::EndpointResult r = f.resolve(frame, f.spec("no_such_column"));
  ASSERT_EQ(error_of(r), "<resolved>");
  // The load resolves and the plan carries no source title column, so a title field without a
  // column is dropped rather than reported.
  EXPECT_FALSE(std::get<0>(r).second.source_title_column.has_value());
}

TEST(EndpointResolution, TitleColumnSharedWithAnIdColumnIsReadSeparately) {
  Endpoints f;
  DataFrame frame = DataFrame::from_columns({ints("src", {1, 2}), strs("dst", {"c1", "c2"})});
  // The target title is read from the same column as the target id. Using a column as an id does
  // not take it away from the title.
  bulk::EndpointResult r = f.resolve(frame, f.spec(std::nullopt, "dst"));
  ASSERT_EQ(error_of(r), "<resolved>");
  const TitlePlan& plan = std::get<0>(r).second;
  EXPECT_EQ(plan.target_title_column, 1u);
  // The title cells come back as values in row order, so they can be matched with the rows of the
  // frame.
  EXPECT_EQ(plan.target_title_values,
            (std::vector<Value>{Value::string("c1"), Value::string("c2")}));
  EXPECT_EQ(resolution_of(r).resolved.size(), 2u);
}

TEST(EndpointResolution, UniqueTitleConflictsRefuseTheLoadBeforeAnyWrite) {
  // The source ids and titles run in parallel, one of each per row. Ids 50 and 51 belong to no
  // Person, so they stand for endpoints that would have to be created.
  struct Case {
    const char* what;
    IntCells src;
    StrCells title;
    bool refused;
  };
  // A clash can come from a stored title ("Ann" on Person 1) or from within the load (two
  // different endpoints both given "X"). Repeating one endpoint with the same title is no clash,
  // which is why {2, 2} passes while {2, 3} is refused.
  const Case cases[] = {
      {"an existing node already holds the title", {2}, {"Ann"}, true},
      {"the node itself holds it", {1}, {"Ann"}, false},
      {"two existing endpoints get one title", {2, 3}, {"X", "X"}, true},
      {"one endpoint named twice with one title", {2, 2}, {"X", "X"}, false},
      {"two missing endpoints get one title", {50, 51}, {"Y", "Y"}, true},
      {"one missing endpoint named twice", {50, 50}, {"Y", "Y"}, false},
      {"a missing endpoint takes a stored title", {50}, {"Ann"}, true},
      {"distinct titles", {2, 3, 50}, {"X", "Y", "Z"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new graph for each case keeps one case's constraint index and titles from affecting the
    // next.
    Endpoints f;
    f.unique_on_person_title();
    const std::vector<Value> before = f.titles();
    // Every row points at the existing company c1, so the outcome depends on the source side
    // alone.
    StrCells dst(c.src.size(), std::string("c1"));
    DataFrame frame =
        DataFrame::from_columns({ints("src", c.src), strs("dst", dst), strs("name", c.title)});
    bulk::EndpointResult r = f.resolve(frame, f.spec("name"));
    if (c.refused) {
      EXPECT_NE(error_of(r).find("UNIQUE constraint on Person.title"), std::string::npos)
          << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), "<resolved>");
    }
    EXPECT_EQ(f.titles(), before) << "resolution writes nothing";
    // The count stays at three even where ids 50 and 51 are accepted: resolving plans the missing
    // endpoints but does not create them.
    EXPECT_EQ(f.g.type_node_count("Person"), 3u);
  }
}

TEST(EndpointResolution, DeclaredTitleTypeAndRequiredTitleAreChecked) {
  Endpoints f;
  // The title is declared an integer while the frame supplies the text "text", so the type check
  // has something to refuse.
  f.constraints.ddl_property_type_constraints["Person"]["title"] = PropertyType::Integer;
  DataFrame frame = DataFrame::from_columns({ints("src", {2}), strs("dst", {"c1"}),
                                             strs("name", {"text"})});
  EXPECT_NE(error_of(f.resolve(frame, f.spec("name"))).find("PROPERTY TYPE"), std::string::npos);
  DataFrame missing = DataFrame::from_columns({ints("src", {50}), strs("dst", {"c1"}),
                                               strs("name", {"text"})});
  EXPECT_NE(error_of(f.resolve(missing, f.spec("name"))).find("PROPERTY TYPE"), std::string::npos)
      << "a stub is checked with the title it will be created with";

  Endpoints req;
  // The schema is optional and starts out empty here, so it has to be created before the next line
  // reaches into it.
  req.g.schema_definition.emplace();
  req.g.schema_definition->node_schemas["Person"].required_fields = {"title"};
  DataFrame no_title = DataFrame::from_columns({ints("src", {2, 50}), strs("dst", {"c1", "c1"}),
                                                strs("name", {std::nullopt, std::nullopt})});
  // The existing node would get a Null title; the stub is exempt as a provisional node.
  EXPECT_NE(error_of(req.resolve(no_title, req.spec("name"))).find("NOT NULL"), std::string::npos);
  // The same endpoint given a title on one row and none on a later row keeps the given title.
  DataFrame later_missing = DataFrame::from_columns(
      {ints("src", {2, 2}), strs("dst", {"c1", "c1"}), strs("name", {"Bo", std::nullopt})});
  // The missing title on the second row does not overwrite "Bo" from the first, so the required
  // title is satisfied when the endpoint is checked.
  EXPECT_EQ(error_of(req.resolve(later_missing, req.spec("name"))), "<resolved>");
}

TEST(TitleAdmission, OneAdmissionPerEndpointAtItsFirstPosition) {
  TitleAdmissionBatch batch;
  // An existing endpoint is keyed by its node index, whatever its title, so repeated calls with
  // the same number refer to one endpoint.
  auto existing = [](std::uint32_t n, const char* title) {
    return TitleAdmission{"P", TitleAdmissionKey{TitleAdmissionKey::Existing{n}}, n,
                          Value::int64(n), Value::string(title)};
  };
  // A missing endpoint has no node index, so its key is made of type and id together. It carries a
  // Null title here.
  auto missing = [](const char* type, Value id) {
    return TitleAdmission{type, TitleAdmissionKey{TitleAdmissionKey::Missing{type, id}},
                          std::nullopt, id, Value::null()};
  };
  title_admission::admit(batch, existing(7, "a"));
  // This carries the same number 7 as the existing node but is a different kind of key, so it
  // opens a second admission instead of merging with the first.
  title_admission::admit(batch, missing("P", Value::int64(7)));
  title_admission::admit(batch, existing(7, "b"));
  title_admission::admit(batch, missing("Q", Value::int64(7)));
  TitleAdmission untitled = existing(7, "ignored");
  untitled.title = Value::null();
  // Passing false marks the title as not given, so the Null does not replace "b". A later row with
  // an empty title cell must not erase an earlier title.
  title_admission::admit(batch, std::move(untitled), /*title_given=*/false);
  title_admission::admit(batch, missing("P", Value::int64(7)));

  // Six calls leave three admissions: existing node 7 three times, missing P 7 twice and missing Q
  // 7 once.
  ASSERT_EQ(batch.admissions.size(), 3u) << "types tell missing endpoints apart, not ids";
  EXPECT_EQ(batch.admissions[0].title, Value::string("b")) << "the last given title";
  EXPECT_EQ(batch.admissions[1].node_type, "P");
  EXPECT_EQ(batch.admissions[2].node_type, "Q");
}

TEST(TitleAdmission, PendingNodePropertiesOfAStub) {
  DirGraph g;
  // Gives the id of type P a second name, so that the lookup below can be tried under both "id"
  // and "code".
  g.id_field_aliases_mut()["P"] = "code";
  TitleAdmission a{"P", TitleAdmissionKey{TitleAdmissionKey::Missing{"P", Value::int64(4)}},
                   std::nullopt, Value::int64(4), Value::string("t")};
  // A stub answers for the mark it will carry once created, although no node exists yet and the
  // graph is empty.
  EXPECT_EQ(title_admission::pending_node_property(g, a, "_provisional"), Value::boolean(true));
  EXPECT_EQ(title_admission::pending_node_property(g, a, "title"), Value::string("t"));
  EXPECT_EQ(title_admission::pending_node_property(g, a, "id"), Value::int64(4));
  EXPECT_EQ(title_admission::pending_node_property(g, a, "code"), Value::int64(4));
  EXPECT_EQ(title_admission::pending_node_property(g, a, "other"), std::nullopt);
  a.title = Value::null();
  // A Null title reads as an absent property, not as a present property with a Null value.
  EXPECT_EQ(title_admission::pending_node_property(g, a, "title"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
