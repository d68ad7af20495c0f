/*
 * Checks what a NodeView answers for nodes whose properties sit in the record itself and for nodes
 * whose properties sit in a column store. Tests fill a GraphBackend, by hand or with
 * build_fixture, take a view by node index and read fields, names, snapshots or a full node value
 * from it. Property keys are turned back into names through a StringInterner, so several tests
 * vary what that interner knows.
 */
#include "engine/graph/storage/node_view.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {
namespace {

using namespace testing_backend;

// Passes "Person" as the type name whatever the node's real type is. The marker for an absent
// field stays distinct from a present Null.
std::string field(const NodeView& v, std::string_view name) {
  ValueRef r = v.get_field("Person", name, key(name));
  return r ? r->to_display_string() : "<absent>";
}

// The two nodes differ in having properties or not, which shows the fallbacks: without a property
// of its own, "name" answers with the title and "label" with the type name. "title" and "id"
// answer from the record even when properties of the same name exist.
TEST(NodeViewReads, FieldsAndTheirAliases) {
  GraphBackend b;
  b.add_node(NodeData::inline_node(Value::string("p0"), Value::string("Ann"), kPerson,
                                   props({{"name", Value::string("Annie")},
                                          {"label", Value::string("L")},
                                          {"title", Value::string("own title")},
                                          {"id", Value::string("own id")}})));
  b.add_node(NodeData::inline_node(Value::string("p1"), Value::string("Bob"), kPerson));
  const NodeView with = *b.node_view(0);
  const NodeView without = *b.node_view(1);
  struct Case {
    std::string_view name;
    const char* with_props;
    const char* without_props;
  };
  for (const Case& c : std::vector<Case>{
           {"name", "Annie", "Bob"},
           {"label", "L", "Person"},
           {"type", "Person", "Person"},
           {"node_type", "Person", "Person"},
           {"title", "Ann", "Bob"},  // built-ins are never hidden by properties
           {"id", "p0", "p1"},
           {"nope", "<absent>", "<absent>"},
       }) {
    EXPECT_EQ(field(with, c.name), c.with_props) << c.name;
    EXPECT_EQ(field(without, c.name), c.without_props) << c.name;
  }
  // Only get_field knows the aliases.
  EXPECT_FALSE(without.property_by_name("label").has_value());
  // "title" is a built-in field and not an alias, so it is found here while "label" is not.
  EXPECT_EQ(without.property_by_name("title")->as_str(), "Bob");
  // Values the record holds are lent, not copied.
  EXPECT_EQ(with.property_by_name("name").kind(), ValueRef::Kind::Borrowed);
}

TEST(NodeViewReads, ColumnarViewsReadTheStore) {
  GraphBackend b;
  build_fixture(b);
  const NodeView v = *b.node_view(3);
  // The id has to be built from column data, so the view returns an owned value. An inline record
  // can lend its own.
  EXPECT_EQ(v.id_ref().kind(), ValueRef::Kind::Owned);
  EXPECT_EQ(v.property_by_name("title")->as_str(), "Bergen");
  // Node 3 has a property called "type", and it wins over the type name "City". The "name" below
  // has no such property and falls back to the title.
  EXPECT_EQ(v.get_field("City", "type", key("type"))->as_str(), "port");
  EXPECT_EQ(v.get_field("City", "name", key("name"))->as_str(), "Bergen");
  EXPECT_EQ(v.properties().size(), 2u);
  auto [type, id] = *b.node_type_and_id(3, fixture_interner());
  EXPECT_EQ(type, "City");
  EXPECT_EQ(id, Value::string("c1"));
  EXPECT_FALSE(b.node_type_and_id(1, fixture_interner()).has_value());
}

TEST(NodeViewReads, OwnedSnapshotCopiesTheStoredFields) {
  GraphBackend b;
  build_fixture(b);
  const StringInterner interner = fixture_interner();
  // Columnar: the record's Null id and title come from the store.
  const NodeView city = *b.node_view(3);
  const OwnedNode owned = city.to_owned_node(interner);
  EXPECT_EQ(owned.node_type, "City");
  EXPECT_EQ(owned.id, Value::string("c1"));
  EXPECT_EQ(owned.title, Value::string("Bergen"));
  EXPECT_EQ(owned.properties, city.properties_map(interner));
  EXPECT_EQ(owned.properties.at("type"), Value::string("port"));
  const OwnedNode person = b.node_view(0)->to_owned_node(interner);
  EXPECT_EQ(person.id, Value::string("p0"));
  EXPECT_EQ(person.title, Value::string("Ann"));
  // A type key the interner lacks is a broken invariant, named with the interner's size.
  try {
    // The type name exists only as a key in the record, so a snapshot cannot be made without an
    // interner that knows it.
    city.to_owned_node(StringInterner());
    ADD_FAILURE() << "an unknown type key was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not found in StringInterner (0 entries)"), std::string::npos)
        << e.what();
  }
}

// Matching is exact and case-sensitive: "ID", "titles" and "git_sh" are ordinary names. The
// aliases "name" and "label" are not reserved either.
TEST(NodeViewReads, ReservedNames) {
  for (std::string_view n : {"id", "type", "title", "git_sha", "updated_at", "modified_by"})
    EXPECT_TRUE(is_reserved_property_name(n)) << n;
  for (std::string_view n : {"", "ID", "name", "label", "titles", "git_sh"})
    EXPECT_FALSE(is_reserved_property_name(n)) << n;
}

// collect_property_names adds the names it can resolve to the caller's set and returns true when
// some key was unknown to the interner. The set is added to, not replaced, so results build up
// over several nodes.
TEST(NodeViewReads, PropertyNamesAreCollectedSortedWithoutReservedOnes) {
  GraphBackend b;
  build_fixture(b);
  std::set<std::string, std::less<>> names;
  StringInterner empty;
  EXPECT_TRUE(b.node_view(0)->collect_property_names(names, empty));
  EXPECT_TRUE(names.empty());

  StringInterner partial;
  partial.intern("age");
  partial.intern("git_sha");
  // "age" is added, "git_sha" is known but reserved, and the unresolved "name" makes the result
  // true.
  EXPECT_TRUE(b.node_view(0)->collect_property_names(names, partial));  // "name" is unknown
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"age"}));
  // With every key known the result is false. The node's "type" property is reserved, so just
  // "pop" joins the earlier "age".
  EXPECT_FALSE(b.node_view(3)->collect_property_names(names, fixture_interner()));
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"age", "pop"}));
}

TEST(NodeViewReads, NumericReadings) {
  GraphBackend b;
  const std::vector<Value> values{Value::int64(1), Value::string("2.5"), Value::string("x"),
                                  Value::boolean(true), Value::float64(3.0)};
  for (const Value& v : values)
    b.add_node(NodeData::inline_node(Value::null(), Value::null(), kPerson, props({{"n", v}})));
  b.add_node(NodeData::inline_node(Value::null(), Value::null(), kPerson));
  std::vector<double> got;
  // Six nodes exist, so indexes 6 and 7 give no view and are skipped. Of the values, text that
  // parses counts as a number, while "x", the boolean and the missing property give nothing.
  for (std::uint32_t i = 0; i < 8; ++i)
    if (auto v = b.node_view(i))
      if (auto d = numeric_property_value(*v, key("n"))) got.push_back(*d);
  EXPECT_EQ(got, (std::vector<double>{1.0, 2.5, 3.0}));

  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The whole text must be a number: a leading space, a trailing letter, a doubled sign or a hex
  // prefix gives no value. Infinity is accepted in any letter case and with a sign.
  for (const Case& c : std::vector<Case>{{"+1.5", 1.5},
                                         {"-2e3", -2000.0},
                                         {"7", 7.0},
                                         {".5", 0.5},
                                         {"-INF", -INFINITY},
                                         {"Infinity", INFINITY},
                                         {"", std::nullopt},
                                         {"1.5x", std::nullopt},
                                         {"--1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"+", std::nullopt}}) {
    EXPECT_EQ(parse_float_text(c.text), c.want) << c.text;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_float_text("nAn")));
}

TEST(NodeViewReads, MaterializedNodeValue) {
  GraphBackend b;
  build_fixture(b);
  StringInterner interner = fixture_interner();
  absl::flat_hash_map<std::string, std::string> id_aliases{{"Person", "person_id"},
                                                           {"City", "title"}};
  absl::flat_hash_map<std::string, std::string> title_aliases{{"Person", "full_name"}};
  // The context holds pointers to the interner and the alias maps, so these locals must outlive
  // it. The callbacks start out empty and are set further down.
  NodeValueContext ctx{&interner, &id_aliases, &title_aliases, nullptr, nullptr, nullptr};

  auto names = [](const NodeValue& n) {
    std::string out;
    for (const auto& e : *n.properties) out += e.name + "=" + e.value.to_display_string() + ";";
    return out;
  };
  // Node 5 has its own "type" property: it wins under "type"; the type name stays in labels.
  NodeValue eve = materialize_node_value(5, *b.node_view(5), ctx);
  EXPECT_EQ(names(eve), "full_name=Eve;id=p5;person_id=p5;title=Eve;type=vip;");
  EXPECT_EQ(eve.labels, (std::vector<std::string>{"Person"}));
  // The value's id is the node index 5; the stored id "p5" appears among the properties.
  EXPECT_EQ(eve.id, 5u);
  // git_sha is reserved; a Null title gets no alias entry.
  NodeValue ann = materialize_node_value(0, *b.node_view(0), ctx);
  EXPECT_EQ(names(ann), "age=30;full_name=Ann;id=p0;name=Annie;person_id=p0;title=Ann;type=Person;");
  NodeValue p4 = materialize_node_value(4, *b.node_view(4), ctx);
  // A Null title still has its "title" entry, shown as empty text, but "full_name" is left out.
  EXPECT_EQ(names(p4), "id=p4;person_id=p4;title=;type=Person;");
  // An alias named "title" adds nothing; declared names fill in the aliases a store lacks.
  ctx.declared_properties = [](std::string_view t) -> std::optional<std::vector<std::string>> {
    if (t == "City") return std::vector<std::string>{"name", "label", "pop"};
    return std::nullopt;
  };
  // The callback supplies the complete label list. Without it, the labels above were just the type
  // name.
  ctx.node_labels = [](std::uint32_t) { return std::vector<InternedKey>{kCity, kPerson}; };
  NodeValue oslo = materialize_node_value(2, *b.node_view(2), ctx);
  // "name" is filled from the title and "label" from the type because both are declared but not
  // stored. "title" stays "Oslo" although the id alias has that name.
  EXPECT_EQ(names(oslo), "id=c0;label=City;name=Oslo;pop=700000;title=Oslo;type=City;");
  EXPECT_EQ(oslo.labels, (std::vector<std::string>{"City", "Person"}));
}

// A columnar record whose type has no column store yet (its store not created, or dropped by a
// rollback) is a node without properties: every read answers as for an empty node, and RETURN n
// still gives the node.
TEST(NodeViewReads, ColumnarNodeWithoutAStoreReadsAsHavingNoProperties) {
  GraphBackend b;
  b.add_node(NodeData(Value::string("c9"), Value::string("Nowhere"), kCity, ColumnarRow{0}));
  ASSERT_EQ(b.column_store_for_type(kCity), nullptr);
  const NodeView v = *b.node_view(0);
  ASSERT_EQ(v.store, nullptr);
  EXPECT_TRUE(v.properties().empty());
  StringInterner interner = fixture_interner();
  EXPECT_TRUE(v.named_properties(interner).empty());
  EXPECT_TRUE(v.properties_map(interner).empty());
  // The seeded entry shows that the set is left as it was. The result is false because there was
  // no key to fail on.
  std::set<std::string, std::less<>> names{"kept"};
  EXPECT_FALSE(v.collect_property_names(names, interner));
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"kept"}));
  EXPECT_FALSE(v.property_by_name("pop").has_value());
  // The record carries its own id and title here, so these can be read without a store.
  EXPECT_EQ(field(v, "title"), "Nowhere");

  absl::flat_hash_map<std::string, std::string> id_aliases{{"City", "code"}};
  NodeValueContext ctx{&interner, &id_aliases, nullptr, nullptr, nullptr, nullptr};
  // "pop" is declared but is neither stored nor an alias, so it must not show up as an entry.
  ctx.declared_properties = [](std::string_view) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"pop"};
  };
  NodeValue node = materialize_node_value(0, v, ctx);
  std::string shown;
  for (const auto& e : *node.properties) shown += e.name + "=" + e.value.to_display_string() + ";";
  EXPECT_EQ(shown, "code=c9;id=c9;title=Nowhere;type=City;");
  EXPECT_EQ(node.labels, (std::vector<std::string>{"City"}));
}

}  // namespace
}  // namespace tovlex
