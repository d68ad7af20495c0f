/*
 * Parses SHOW statements, runs them against a graph and checks columns, row order and cell values.
 * Most checks go through the show helper, which takes the first parsed clause, extracts its schema
 * command and hands it straight to run_schema_read. Others send a statement through execute_clause
 * or session::execute_read to cover the outer routes. Indexes are created with Cypher writes,
 * whereas constraints and the ontology are put directly into the graph. Rows are compared by
 * position, so a change in sorting fails these tests.
 */
#include "engine/languages/cypher/executor/schema/schema_read.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/session/execute.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher::schema_ddl {
namespace {

using test_support::engine_error;

// Later clauses are dropped. at(0) throws if the parser returns none, so a bad text ends the test
// instead of reading past the end.
Clause first_clause(const std::string& text) { return parse_query(text).clauses.at(0); }

// std::get throws std::bad_variant_access when the text is not a schema statement. The command is
// returned by value because the clause it belongs to is a temporary that ends with this statement.
SchemaCommand command_of(const std::string& text) {
  return std::get<Clause::Schema>(first_clause(text).kind).command;
}

// Goes around the executor and its read-only check, so even a CREATE INDEX reaches run_schema_read
// this way; the refusal test below relies on that.
RowSet show(const DirGraph& graph, const std::string& text) {
  return run_schema_read(graph, command_of(text));
}

Value text(std::string_view s) { return Value::string(s); }
// An empty vector gives an empty list, not null, which is what a function without aliases shows.
Value texts(std::vector<std::string> items) {
  std::vector<Value> out;
  for (const auto& s : items) out.push_back(Value::string(s));
  return Value::list(std::move(out));
}

// The row's values in the order of `columns`.
std::vector<Value> cells(const ResultRow& row, const std::vector<std::string>& columns) {
  std::vector<Value> out;
  for (const auto& c : columns) {
    // A column the row does not hold turns into "<unbound>", so a forgotten binding cannot pass
    // for an expected null cell.
    const Value* v = row.projected_value(c);
    out.push_back(v ? *v : Value::string("<unbound>"));
  }
  return out;
}

TEST(SchemaReadTest, ShowFunctionsListsTheWholeCatalogueInByteOrder) {
  DirGraph graph;
  const RowSet out = show(graph, "SHOW FUNCTIONS");
  EXPECT_EQ(out.columns, (std::vector<std::string>{"name", "category", "description"}));
  // The number of catalogue entries, repeated in several tests here; adding or removing a function
  // means changing each of them.
  ASSERT_EQ(out.rows.size(), 127u);

  std::vector<std::string> names;
  for (const ResultRow& row : out.rows) {
    ASSERT_EQ(row.projected.size(), 3u);
    names.emplace_back(row.projected_value("name")->as_str());
  }
  // Sorted order still allows equal neighbours, so the size of the set is checked as well to show
  // that no name comes twice.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 127u);
  std::set<std::string> catalogue;
  for (const auto& e : function_catalogue()) catalogue.emplace(e.name);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), catalogue);

  // Gives a name's row index, which works because names was filled in row order. An unknown name
  // would give names.size().
  const auto pos = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // The first differing byte decides: 'b' before 'c', 'i' before 'o', and 'S' (83) before 'U'
  // (85).
  EXPECT_LT(pos("abs"), pos("acos"));
  EXPECT_LT(pos("time"), pos("toUpper"));
  EXPECT_LT(pos("toString"), pos("toUpper"));

  const ResultRow& to_upper = out.rows[static_cast<std::size_t>(pos("toUpper"))];
  const auto entry = std::find_if(function_catalogue().begin(), function_catalogue().end(),
                                  [](const auto& e) { return e.name == "toUpper"; });
  ASSERT_NE(entry, function_catalogue().end());
  // Name and category are fixed here, but the description is read from the catalogue, so rewording
  // it there does not break this test.
  EXPECT_EQ(cells(to_upper, out.columns),
            (std::vector<Value>{text("toUpper"), text("string"), text(entry->description)}));
}

TEST(SchemaReadTest, ShowFunctionsYieldsChosenColumnsUnderTheirAliases) {
  DirGraph graph;
  // aliases and signature are not among the three default columns; YIELD can reach them, and the
  // output follows the order in which they are written.
  const RowSet out = show(graph, "SHOW FUNCTIONS YIELD name AS fn, aliases, signature");
  EXPECT_EQ(out.columns, (std::vector<std::string>{"fn", "aliases", "signature"}));
  ASSERT_EQ(out.rows.size(), 127u);
  // The checks for these functions sit inside branches that a missing row would skip without
  // notice, so the flags record that each branch was taken.
  bool saw_upper = false, saw_abs = false, saw_avg = false;
  for (const ResultRow& row : out.rows) {
    ASSERT_EQ(row.projected.size(), 3u);
    // The value is found only under its alias: the row has three bindings, and they are fn,
    // aliases and signature.
    const std::string name(row.projected_value("fn")->as_str());
    if (name == "toUpper") {
      saw_upper = true;
      EXPECT_EQ(*row.projected_value("aliases"), texts({"toUpperCase"}));
      EXPECT_EQ(*row.projected_value("signature"), text("toUpper(input :: STRING) :: STRING?"));
    } else if (name == "abs") {
      saw_abs = true;
      EXPECT_EQ(*row.projected_value("aliases"), texts({}));
    } else if (name == "avg") {
      saw_avg = true;
      EXPECT_EQ(*row.projected_value("aliases"), texts({"mean", "average"}));
    }
  }
  EXPECT_TRUE(saw_upper && saw_abs && saw_avg);

  // A name yielded twice is one column holding the later item's value.
  const RowSet twice = show(graph, "SHOW FUNCTIONS YIELD name AS x, category AS x");
  EXPECT_EQ(twice.columns, (std::vector<std::string>{"x"}));
  EXPECT_EQ(*twice.rows.front().projected_value("x"), text("numeric"));  // abs
  EXPECT_EQ(show(graph, "SHOW PROCEDURES YIELD mode AS m, name AS m").columns,
            (std::vector<std::string>{"m"}));
}

TEST(SchemaReadTest, UnknownYieldNamesAreRefusedWithTheAvailableColumns) {
  DirGraph graph;
  // The message lists every column that can be yielded, including signature and aliases, which a
  // plain SHOW FUNCTIONS leaves out.
  EXPECT_EQ(engine_error([&] { show(graph, "SHOW FUNCTIONS YIELD name, arity"); }).message(),
            "SHOW FUNCTIONS does not yield 'arity'. Available: name, category, description, "
            "signature, aliases");
  // Names are matched exactly, letter case included.
  EXPECT_EQ(engine_error([&] { show(graph, "SHOW PROCEDURES YIELD Name"); }).message(),
            "SHOW PROCEDURES does not yield 'Name'. Available: name, description, mode, "
            "worksOnSystem, signature");
}

TEST(SchemaReadTest, ShowProceduresHasItsColumns) {
  DirGraph graph;
  EXPECT_EQ(show(graph, "SHOW PROCEDURES").columns,
            (std::vector<std::string>{"name", "description", "mode", "worksOnSystem"}));
  EXPECT_EQ(show(graph, "SHOW PROCEDURES YIELD signature, mode AS m").columns,
            (std::vector<std::string>{"signature", "m"}));
}

TEST(SchemaReadTest, ShowIndexesListsWhatCreateIndexBuilt) {
  DirGraph graph;
  session::ExecuteOptions options;
  session::execute_mut(graph, "CREATE (:Person {name: 'a', age: 1})", options);
  session::execute_mut(graph, "CREATE INDEX FOR (p:Person) ON (p.name)", options);
  session::execute_mut(graph, "CREATE RANGE INDEX FOR (p:Person) ON (p.age)", options);
  // Declared as (name, age) but listed as (age, name): both the generated name and the property
  // list below are sorted.
  session::execute_mut(graph, "CREATE INDEX FOR (p:Person) ON (p.name, p.age)", options);

  const RowSet out = show(graph, "SHOW INDEXES");
  EXPECT_EQ(out.columns, (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes",
                                                   "properties", "state", "stale", "delta",
                                                   "unembedded"}));
  // A range index comes with the equality index of its property.
  ASSERT_EQ(out.rows.size(), 4u);
  // Builds an expected row for a node index on Person. The three nulls at the end are stale, delta
  // and unembedded, which carry no value for these index types.
  const auto row = [&](std::string name, std::string type, std::vector<std::string> props) {
    return std::vector<Value>{text(name), text(type), text("NODE"), texts({"Person"}),
                              texts(props), text("ONLINE"), Value::null(), Value::null(),
                              Value::null()};
  };
  // Rows are ordered by name and then by type: '(' sorts before any letter, so the composite index
  // comes first, and for Person.age PROPERTY comes before RANGE.
  EXPECT_EQ(cells(out.rows[0], out.columns), row("Person.(age,name)", "PROPERTY", {"age", "name"}));
  EXPECT_EQ(cells(out.rows[1], out.columns), row("Person.age", "PROPERTY", {"age"}));
  EXPECT_EQ(cells(out.rows[2], out.columns), row("Person.age", "RANGE", {"age"}));
  EXPECT_EQ(cells(out.rows[3], out.columns), row("Person.name", "PROPERTY", {"name"}));

  // The same listing through the read entry, as a user sees it.
  const session::ExecuteOutcome read = session::execute_read(graph, "SHOW INDEXES", options);
  EXPECT_EQ(read.result.columns, out.columns);
  ASSERT_EQ(read.result.rows.size(), 4u);
  // Rows of the session result are plain value vectors in column order, so they compare with row()
  // directly, without cells().
  EXPECT_EQ(read.result.rows[3], row("Person.name", "PROPERTY", {"name"}));
}

TEST(SchemaReadTest, ReadPathRunsShowButRefusesSchemaChanges) {
  DirGraph graph;
  const ParamMap params;
  CypherExecutor exec(graph, params);
  // The input has no rows at all, yet all 127 functions come back, so SHOW produces its rows on
  // its own and not once per incoming row.
  const RowSet listed = execute_clause(exec, first_clause("SHOW FUNCTIONS YIELD name"), RowSet{});
  EXPECT_EQ(listed.columns, (std::vector<std::string>{"name"}));
  EXPECT_EQ(listed.rows.size(), 127u);

  for (const char* statement :
       {"CREATE INDEX FOR (p:Person) ON (p.name)", "DROP INDEX Person.name",
        "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"}) {
    // Prints the statement on failure, since the loop expects the same message from all three.
    SCOPED_TRACE(statement);
    EXPECT_EQ(engine_error([&] { execute_clause(exec, first_clause(statement), RowSet{}); })
                  .message(),
              "Mutation clauses cannot be executed in read-only mode");
  }
  // Without the executor in front, run_schema_read itself must refuse. The different message shows
  // that this is the second barrier and not the read-only check above.
  EXPECT_EQ(engine_error([&] {
              show(graph, "CREATE INDEX FOR (p:Person) ON (p.name)");
            }).message(),
            "internal: a schema mutation reached the read engine; is_schema_read must gate it");
}

TEST(SchemaReadTest, ShowConstraintsListsSchemaKeysAndDeclarations) {
  DirGraph graph;
  SchemaDefinition schema;
  // A primary key needs no entry in the constraint stores: it is listed as a NODE_KEY row with the
  // generated name Person.email.
  schema.node_schemas["Person"].primary_key = "email";
  schema.node_schemas["Tag"];  // no key, nothing required: no row
  // Only name gets an existence row of its own. code and country are covered by the unique index
  // below and appear solely in the key row.
  schema.node_schemas["City"].required_fields = {"code", "country", "name"};
  graph.schema_definition = schema;

  ConstraintStores& stores = graph.constraints_mut();
  // Unique over properties that are all required: listed as a key, the existence rows folded in.
  stores.unique_indexes[{"City", {"country", "code"}}];
  // nick is not a required field, so this one stays UNIQUENESS where the City index becomes
  // NODE_KEY.
  stores.unique_indexes[{"Person", {"nick"}}];
  stores.ddl_property_type_constraints["City"]["pop"] = PropertyType::Integer;
  // City.name is now both required and typed, which gives two rows with the same generated name,
  // told apart by their type.
  stores.ddl_property_type_constraints["City"]["name"] = PropertyType::String;
  // Relationship declarations without a registered name are listed as type and property, here
  // KNOWS.since.
  stores.rel_ddl_not_null_constraints.insert({"KNOWS", "since"});
  stores.rel_ddl_property_type_constraints["KNOWS"]["weight"] = PropertyType::Float;
  // Names match by entity, kind, label and property set, whatever the order; a key row also
  // takes a uniqueness name.
  stores.constraint_names["city_key"] = NamedConstraint{ConstraintKind::NodeKey,
                                                        ConstraintEntity::Node, "City",
                                                        {"code", "country"}};
  stores.constraint_names["b_nick"] = NamedConstraint{ConstraintKind::Unique,
                                                      ConstraintEntity::Node, "Person", {"nick"}};
  stores.constraint_names["a_nick"] = NamedConstraint{ConstraintKind::NotNull,
                                                      ConstraintEntity::Node, "Person", {"nick"}};
  // Same label and property, other entity: not this row's name.
  stores.constraint_names["rel_pop"] = NamedConstraint{
      ConstraintKind::NotNull, ConstraintEntity::Relationship, "City", {"pop"}};

  const RowSet out = show(graph, "SHOW CONSTRAINTS");
  EXPECT_EQ(out.columns, (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes",
                                                   "properties", "propertyType"}));
  std::vector<std::vector<Value>> rows;
  for (const ResultRow& r : out.rows) rows.push_back(cells(r, out.columns));
  // Sorted by name in byte order and then by type. Capitals sort before small letters, so
  // generated names such as Person.email come before b_nick and city_key. The key row shows
  // country, code as the unique index has them, not in the order of the name entry.
  const std::vector<std::vector<Value>> expected = {
      {text("City.name"), text("NODE_PROPERTY_EXISTENCE"), text("NODE"), texts({"City"}),
       texts({"name"}), Value::null()},
      {text("City.name"), text("NODE_PROPERTY_TYPE"), text("NODE"), texts({"City"}),
       texts({"name"}), text("STRING")},
      {text("City.pop"), text("NODE_PROPERTY_TYPE"), text("NODE"), texts({"City"}),
       texts({"pop"}), text("INTEGER")},
      {text("KNOWS.since"), text("RELATIONSHIP_PROPERTY_EXISTENCE"), text("RELATIONSHIP"),
       texts({"KNOWS"}), texts({"since"}), Value::null()},
      {text("KNOWS.weight"), text("RELATIONSHIP_PROPERTY_TYPE"), text("RELATIONSHIP"),
       texts({"KNOWS"}), texts({"weight"}), text("FLOAT")},
      {text("Person.email"), text("NODE_KEY"), text("NODE"), texts({"Person"}), texts({"email"}),
       Value::null()},
      // The existence name a_nick sorts first but names another kind of constraint.
      {text("b_nick"), text("UNIQUENESS"), text("NODE"), texts({"Person"}), texts({"nick"}),
       Value::null()},
      {text("city_key"), text("NODE_KEY"), text("NODE"), texts({"City"}),
       texts({"country", "code"}), Value::null()},
  };
  EXPECT_EQ(rows, expected);

  // A snapshot taken before a declaration does not list it.
  DirGraph snapshot(graph);
  // Adds one unnamed declaration after the copy was made, so graph lists nine rows while the copy
  // stays at eight.
  graph.constraints_mut().rel_ddl_not_null_constraints.insert({"KNOWS", "at"});
  EXPECT_EQ(show(graph, "SHOW CONSTRAINTS").rows.size(), expected.size() + 1);
  EXPECT_EQ(show(snapshot, "SHOW CONSTRAINTS").rows.size(), expected.size());
  EXPECT_TRUE(show(DirGraph(), "SHOW CONSTRAINTS").rows.empty());
}

TEST(SchemaReadTest, ShowOntologyListsClassesThenRelationships) {
  DirGraph graph;
  const RowSet empty = show(graph, "SHOW ONTOLOGY");
  // The header is complete even when no ontology has been set; only the rows are missing.
  EXPECT_EQ(empty.columns.size(), 11u);
  EXPECT_TRUE(empty.rows.empty());

  OntologyStore store;
  ClassDecl animal;
  animal.abstract = true;
  animal.required_properties = {"name", "born"};
  animal.property_types = {{"name", "string"}};
  ClassDecl dog;
  dog.is_a = "Animal";
  dog.description = "A dog";
  RelationshipDecl owns;
  owns.domain = "Person";
  // Given with range first, but printed as "domain=error, range=warn": the entries come out
  // ordered by key. The same holds for the exemptions, while the types inside one of them keep
  // their order, Robot before Alien.
  owns.enforcement_overrides = {{"range", EnforcementLevel::Warn},
                                {"domain", EnforcementLevel::Error}};
  owns.exempt = {{"range", {"Robot", "Alien"}}, {"domain", {"Ghost"}}};
  // Dog is given before Animal, yet Animal must be the first row, so classes are listed by name,
  // with relationships after them.
  store.classes = {{"Dog", dog}, {"Animal", animal}};
  store.relationships = {{"OWNS", owns}};
  graph.ontology = make_arc<OntologyStore>(store);

  const RowSet out = show(graph, "SHOW ONTOLOGY");
  ASSERT_EQ(out.rows.size(), 3u);
  // Unset fields such as is_a and domain show as null, while a declaration without enforcement
  // overrides still gets the text "advisory".
  EXPECT_EQ(cells(out.rows[0], out.columns),
            (std::vector<Value>{text("class"), text("Animal"), Value::null(),
                                Value::boolean(true), Value::null(), Value::null(),
                                texts({"name", "born"}),
                                Value::map(std::vector<PropEntry>{{"name", text("string")}}),
                                text("advisory"), Value::null(), Value::null()}));
  EXPECT_EQ(*out.rows[1].projected_value("is_a"), text("Animal"));
  EXPECT_EQ(*out.rows[1].projected_value("description"), text("A dog"));
  // For a relationship the abstract column is null and not false. Required properties and property
  // types are an empty list and an empty map, so a reader of those two columns meets no null.
  EXPECT_EQ(cells(out.rows[2], out.columns),
            (std::vector<Value>{text("relationship"), text("OWNS"), Value::null(), Value::null(),
                                text("Person"), Value::null(), texts({}),
                                Value::map(std::vector<PropEntry>{}),
                                text("advisory; domain=error, range=warn"),
                                text("domain: [Ghost]; range: [Robot, Alien]"), Value::null()}));
}

}  // namespace
}  // namespace tovlex::cypher::schema_ddl
