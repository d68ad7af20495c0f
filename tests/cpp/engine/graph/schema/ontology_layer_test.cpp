// Ontology documents from JSON text, and the managed labels of the graph object: supertypes
// for freshly appended nodes, drift rows, and refusals that leave the graph as it was.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/ontology_apply.h"
#include "engine/graph/schema/ontology_document.h"
#include "engine/graph/schema/ontology_install.h"

namespace tovlex {
namespace {

using testing::add_node;

// Turns either outcome into text, so a failed check prints the refusal itself, and a document
// accepted by mistake shows up as "<accepted>".
std::string refusal_of(const std::variant<OntologyStore, std::string>& r) {
  const std::string* text = std::get_if<std::string>(&r);
  return text == nullptr ? std::string("<accepted>") : *text;
}

TEST(OntologyFromJson, ReadsDocumentsAndReportsReaderFailures) {
  const auto store = ontology_from_json(
      R"({"version": 3, "classes": {"Dog": {"is_a": "Animal"}, "Animal": {"abstract": true}},
          "relationships": {"OWNS": {"cardinality": {"max": 2}, "domain": "Person"}}})");
  ASSERT_TRUE(std::holds_alternative<OntologyStore>(store)) << refusal_of(store);
  const OntologyStore& o = std::get<OntologyStore>(store);
  EXPECT_EQ(o.version, 3u);
  // Dog names Animal as its parent before Animal appears in the document, so parents must be
  // resolved after all classes are read.
  EXPECT_EQ(o.classes.at("Dog").is_a, "Animal");
  EXPECT_TRUE(o.classes.at("Animal").abstract);
  // Only a maximum is given, and the missing minimum stays absent instead of becoming 0.
  EXPECT_EQ(o.relationships.at("OWNS").cardinality, (CardinalityDecl{std::nullopt, 2}));

  struct Case {
    const char* json;
    std::string starts_with;
  };
  // 4294967296 is 2^32, one more than a 32-bit version can hold, and 18446744073709551615 is 2^64
  // - 1; both must be refused, not cut down to 32 bits. In the last case A leads into the loop
  // between B and C without being part of it, so a walk that only watched for a return to its
  // starting class would never end.
  const Case cases[] = {
      {"{", "ontology JSON parse: "},
      {"", "ontology JSON parse: "},
      {"[1]", "ontology document must be a map"},
      {R"({"version": 4294967296})", "ontology 'version' must be a positive integer"},
      {R"({"version": 18446744073709551615})", "ontology 'version' must be a positive integer"},
      {R"({"classes": {"A": {"is_a": "B"}, "B": {"is_a": "C"}, "C": {"is_a": "B"}}})",
       "class 'A': is_a chain contains a cycle"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal_of(ontology_from_json(c.json));
    // rfind with position 0 can only match at the very start, which makes this a prefix test. The
    // rest of the message, such as the JSON parser's own wording, is left open.
    EXPECT_EQ(got.rfind(c.starts_with, 0), 0u) << c.json << " gave " << got;
  }
  // The largest 32-bit value is still accepted, which fixes the limit exactly between this and
  // 2^32.
  EXPECT_EQ(std::get<OntologyStore>(ontology_from_json(R"({"version": 4294967295})")).version,
            4294967295u);
}

// Dogs 0..2 and a Cat 3; Dog is_a Mammal is_a Animal, Cat is_a Mammal.
struct ManagedGraph : ::testing::Test {
  DirGraph g;
  void SetUp() override {
    for (int i = 0; i < 3; ++i) add_node(g, "Dog", Value::int64(i));
    add_node(g, "Cat", Value::int64(9));
    OntologyStore o;
    o.classes["Animal"].abstract = true;
    o.classes["Mammal"].is_a = "Animal";
    o.classes["Mammal"].abstract = true;
    o.classes["Dog"].is_a = "Mammal";
    o.classes["Cat"].is_a = "Mammal";
    // Installing only declares the classes. No node carries a supertype label until materialize
    // runs, which the tests below rely on.
    const auto installed = ontology::install_declaration(g, std::move(o));
    ASSERT_EQ(installed.index(), 0u);
  }
  std::vector<std::uint32_t> carriers(const char* label) const {
    return g.nodes_with_label(label);
  }
};

TEST_F(ManagedGraph, FreshNodesTakeTheirManagedSupertypes) {
  // Before a materialisation nothing is labelled.
  const std::uint32_t early = add_node(g, "Dog", Value::int64(3));
  // Does nothing here, because no label is managed before the first materialisation.
  g.label_new_nodes_with_supertypes("Dog", 1);
  EXPECT_TRUE(carriers("Mammal").empty());

  ASSERT_EQ(ontology_apply::materialize(g, false).index(), 0u);
  EXPECT_EQ(carriers("Animal"), (std::vector<std::uint32_t>{0, 1, 2, 3, early}));

  // Both nodes are appended before the single labelling call, so a count of 1 reaches b and leaves
  // a unlabelled. That gap is what the drift rows report next.
  const std::uint32_t a = add_node(g, "Dog", Value::int64(20));
  const std::uint32_t b = add_node(g, "Dog", Value::int64(21));
  // Only the last appended nodes of the type are labelled.
  g.label_new_nodes_with_supertypes("Dog", 1);
  EXPECT_TRUE(g.node_has_label(b, InternedKey::from_name("Mammal")));
  EXPECT_TRUE(g.node_has_label(b, InternedKey::from_name("Animal")));
  EXPECT_FALSE(g.node_has_label(a, InternedKey::from_name("Mammal")));
  const std::vector<OntologyDriftRow> drift = g.ontology_drift();
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_EQ(drift[0].label, "Animal");
  // The one missing carrier is a: it is a Dog, so it should have both Animal and Mammal, and it
  // counts once in each row.
  EXPECT_EQ(drift[0].missing, 1u);
  EXPECT_EQ(drift[1].label, "Mammal");
  EXPECT_EQ(drift[1].missing, 1u);

  // A count above the type's size labels the whole type; the bypass labels nothing.
  g.ontology_bypass = true;
  const std::uint32_t c = add_node(g, "Cat", Value::int64(30));
  g.label_new_nodes_with_supertypes("Cat", 1);
  EXPECT_FALSE(g.node_has_label(c, InternedKey::from_name("Mammal")));
  g.ontology_bypass = false;
  // Dog has fewer than 100 nodes, so the count is capped at the type's size. This also fills the
  // gaps left at a and c, and the drift below falls to zero.
  g.label_new_nodes_with_supertypes("Dog", 100);
  g.label_new_nodes_with_supertypes("Cat", 100);
  for (const OntologyDriftRow& row : g.ontology_drift()) {
    EXPECT_EQ(row.extra, 0u) << row.label;
    EXPECT_EQ(row.missing, 0u) << row.label;
    EXPECT_FALSE(row.open) << row.label;
  }
}

TEST_F(ManagedGraph, RefusedMaterialisationChangesNothing) {
  // A node of an unrelated type carries Mammal by hand.
  const std::uint32_t rock = add_node(g, "Rock", Value::int64(1));
  g.add_node_label(rock, g.interner.intern("Mammal"));
  // Read after the manual label is added, so that edit can't be mistaken for a change made by the
  // refused call.
  const std::uint64_t counter = g.change_counter;
  const auto refused = ontology_apply::materialize(g, false);
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<std::string>(refused).rfind("label 'Mammal' already has 1 member(s)", 0), 0u);
  // Animal comes first in name order and had nothing outside, yet nothing was stamped.
  EXPECT_TRUE(carriers("Animal").empty());
  // Only the label set by hand is left. All labels must be checked before the first one is
  // stamped, or Animal would already be on the nodes when Mammal is refused.
  EXPECT_EQ(carriers("Mammal"), (std::vector<std::uint32_t>{rock}));
  EXPECT_TRUE(g.managed_labels.empty());
  EXPECT_EQ(g.change_counter, counter);

  // Passing true accepts the outside member instead of refusing.
  const auto adopted = ontology_apply::materialize(g, true);
  ASSERT_EQ(adopted.index(), 0u);
  const auto& rows = std::get<0>(adopted);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, ManagedLabelMode::Closed);
  EXPECT_EQ(rows[1].state, ManagedLabelMode::Open);
  // Three Dogs and one Cat are stamped. The rock already carried the label and isn't counted, but
  // its presence is what makes Mammal Open while Animal stays Closed.
  EXPECT_EQ(rows[1].stamped, 4u);
}

TEST_F(ManagedGraph, ClearingWithdrawsLabelsAndLeavesTheEmptyStore) {
  ASSERT_EQ(ontology_apply::materialize(g, false).index(), 0u);
  ontology::clear(g);
  EXPECT_TRUE(carriers("Animal").empty());
  EXPECT_TRUE(g.managed_labels.empty());
  EXPECT_TRUE(g.supertype_closure.empty());
  // The store object itself stays after clearing, with version 0 and no declarations, so reading
  // it needs no extra null check at this point.
  ASSERT_TRUE(g.ontology);
  EXPECT_EQ(g.ontology->version, 0u);
  EXPECT_FALSE(g.ontology->declares_anything());
}

}  // namespace
}  // namespace tovlex
