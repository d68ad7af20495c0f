/*
 * Tests how DirGraph keeps labels beyond a node's primary type: adding and removing them singly or
 * in bulk, querying them, and withdrawing those managed by the ontology. The LabelGraph fixture
 * supplies ten nodes with one removed, and members reads the label index directly, so tests can
 * compare return values with the stored state. The has_labels flag is followed along the way,
 * since queries skip the index when it is off. The final tests check what label changes leave in
 * the journal and in captured records.
 */
#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {
namespace {

using testing::add_node;

// Nodes 0..9 of type Person, except 4 (Robot); node 9 removed again.
struct LabelGraph : ::testing::Test {
  DirGraph g;
  InternedKey admin, person, robot;
  void SetUp() override {
    for (int i = 0; i < 10; ++i) add_node(g, i == 4 ? "Robot" : "Person", Value::int64(i));
    // Goes straight to the backend, which leaves index 9 as a missing node for the tests to aim
    // at.
    g.backend.remove_node(9);
    admin = g.interner.intern("Admin");
    person = InternedKey::from_name("Person");
    robot = InternedKey::from_name("Robot");
  }
  std::vector<std::uint32_t> members(InternedKey k) {
    // Uses find because operator[] would insert an empty entry, and the tests check that a label
    // without members has no entry at all.
    auto it = g.secondary_labels.find(k);
    return it == g.secondary_labels.end() ? std::vector<std::uint32_t>{} : it->second;
  }
};

TEST_F(LabelGraph, BulkAddCountsWhatDidNotChange) {
  // The pair holds the number of nodes labelled and the number left unchanged. An empty request
  // gives {0, 0} and does not switch has_labels on.
  EXPECT_EQ(g.add_labels({}, admin), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(g.has_labels);
  ASSERT_TRUE(g.add_node_label(3, admin));
  const std::vector<std::uint32_t> request{5, 3, 5, 9};
  // Of {5, 3, 5, 9} only the first 5 is new: 3 has the label already, the second 5 is a repeat and
  // 9 does not exist, hence {1, 3}.
  EXPECT_EQ(g.add_labels(request, admin), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  EXPECT_EQ(members(admin), (std::vector<std::uint32_t>{3, 5}));
  const std::vector<std::uint32_t> more{8, 0, 1, 4};
  // Node 4 is a Robot by primary type, so it counts as unchanged and stays out of the index. The
  // request is unsorted, but the members are stored in ascending order.
  EXPECT_EQ(g.add_labels(more, robot), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
  EXPECT_EQ(members(robot), (std::vector<std::uint32_t>{0, 1, 8}));
  EXPECT_EQ(g.add_labels(request, admin), (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
}

TEST_F(LabelGraph, PrimaryTypeIsNeverASecondaryLabel) {
  // Node 0 is a Person already, and node 9 is missing. Both adds report no change and leave
  // has_labels off.
  EXPECT_FALSE(g.add_node_label(0, person));
  EXPECT_FALSE(g.add_node_label(9, admin));
  EXPECT_FALSE(g.has_labels);
  try {
    g.remove_node_label(0, person);
    FAIL() << "removing the primary type must be refused";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Cannot remove a node's primary label via REMOVE n:Label; the primary type is "
              "immutable — recreate or migrate the node to change it.");
  }
  // A missing node has no primary type to refuse.
  EXPECT_FALSE(g.remove_node_label(9, person));
  // Index 42 was never in use, while 9 was removed; both give false instead of the exception
  // raised for node 0.
  EXPECT_FALSE(g.remove_node_label(42, person));
}

TEST_F(LabelGraph, RemovingTheLastMemberDropsTheLabel) {
  g.add_node_label(2, admin);
  g.add_node_label(6, admin);
  g.add_node_label(1, admin);
  // Added as 2, 6, 1 but kept sorted. Single adds must preserve the same order as bulk adds.
  EXPECT_EQ(members(admin), (std::vector<std::uint32_t>{1, 2, 6}));
  EXPECT_FALSE(g.add_node_label(2, admin));
  EXPECT_FALSE(g.remove_node_label(3, admin));
  for (std::uint32_t n : {2u, 1u}) EXPECT_TRUE(g.remove_node_label(n, admin));
  // Node 6 still carries the label, so the flag has to stay on until the last member goes.
  EXPECT_TRUE(g.has_labels);
  EXPECT_TRUE(g.remove_node_label(6, admin));
  EXPECT_FALSE(g.secondary_labels.contains(admin));
  EXPECT_FALSE(g.has_labels);
}

TEST_F(LabelGraph, MembershipQueries) {
  const InternedKey staff = g.interner.intern("Staff");
  g.add_node_label(1, staff);
  g.add_node_label(1, admin);
  g.add_node_label(3, robot);
  const std::vector<InternedKey> labels = g.node_labels(1);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0], person);
  // The primary type comes first, but the order of the secondary labels is not promised here, so
  // the rest is compared as a set.
  EXPECT_EQ(std::set<InternedKey>(labels.begin() + 1, labels.end()),
            (std::set<InternedKey>{admin, staff}));
  // label_names lists the secondary labels alone: two names, where node_labels gives three keys.
  EXPECT_EQ(g.label_names(1).size(), 2u);
  for (InternedKey k : labels) EXPECT_TRUE(g.node_has_label(1, k));
  EXPECT_FALSE(g.node_has_label(2, admin));
  EXPECT_TRUE(g.node_labels(9).empty());
  EXPECT_TRUE(g.node_labels(100).empty());
  // A name that is a type and a label: the type's nodes, then the label's.
  EXPECT_EQ(g.nodes_with_label("Robot"), (std::vector<std::uint32_t>{4, 3}));

  // Without has_labels the index is not consulted.
  g.has_labels = false;
  EXPECT_FALSE(g.node_has_label(1, admin));
  EXPECT_EQ(g.nodes_with_label("Robot"), (std::vector<std::uint32_t>{4}));
}

TEST_F(LabelGraph, ManagedLabelsOpenOnManualAddsOutsideTheClosure) {
  g.ontology.make_mut().classes["Person"].is_a = "Agent";
  g.ontology.make_mut().classes["Agent"];
  // The closure is derived from the classes, so it has to be rebuilt after they are edited and
  // before labels are added that depend on it.
  g.rebuild_ontology_closure();
  const InternedKey agent = InternedKey::from_name("Agent");
  g.managed_labels["Agent"] = ManagedLabelMode::Closed;
  // Person is a subclass of Agent, so a manual Agent label on node 0 agrees with the closure and
  // the mode stays Closed.
  g.add_node_label(0, agent);
  EXPECT_EQ(g.managed_labels["Agent"], ManagedLabelMode::Closed);
  g.add_node_label(4, agent);  // a Robot is no Agent
  EXPECT_EQ(g.managed_labels["Agent"], ManagedLabelMode::Open);
}

TEST_F(LabelGraph, DematerializeWithdrawsOnlyManagedLabels) {
  EXPECT_EQ(g.dematerialize_ontology(), 0u);
  const InternedKey agent = g.interner.intern("Agent");
  const std::vector<std::uint32_t> nodes{0, 1, 2};
  g.add_labels(nodes, agent);
  g.add_node_label(1, admin);
  g.managed_labels["Agent"] = ManagedLabelMode::Closed;
  // A managed name with no members adds nothing to the count, but its entry is cleared like the
  // others.
  g.managed_labels["Ghost"] = ManagedLabelMode::Closed;
  // Counts withdrawn memberships, not labels: Agent on nodes 0, 1 and 2 gives 3. Admin on node 1
  // is not managed, so it survives and keeps has_labels on.
  EXPECT_EQ(g.dematerialize_ontology(), 3u);
  EXPECT_FALSE(g.secondary_labels.contains(agent));
  EXPECT_EQ(members(admin), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(g.managed_labels.empty());
  EXPECT_TRUE(g.has_labels);
}

TEST(OntologyAncestors, ChainsAndCycles) {
  OntologyStore o;
  o.classes["Dog"].is_a = "Mammal";
  o.classes["Mammal"].is_a = "Animal";
  o.classes["Animal"];
  // Ancestors run from the nearest upward and leave out the class itself. A root class and an
  // unknown class both give an empty list.
  EXPECT_EQ(ontology_ancestors(o, "Dog"), (std::vector<std::string>{"Mammal", "Animal"}));
  EXPECT_TRUE(ontology_ancestors(o, "Animal").empty());
  EXPECT_TRUE(ontology_ancestors(o, "Stone").empty());
  const std::vector<std::string> names{"Cat", "Dog"};
  // The relation works in both directions: Animal is above Dog here, and below Dog is tested
  // against Animal. One matching name is enough, so the unknown Cat does no harm.
  EXPECT_TRUE(ontology_related_to_any(o, names, "Animal"));
  const std::vector<std::string> up{"Animal"};
  EXPECT_TRUE(ontology_related_to_any(o, up, "Dog"));
  const std::vector<std::string> other{"Stone"};
  EXPECT_FALSE(ontology_related_to_any(o, other, "Dog"));

  OntologyStore cycle;
  cycle.classes["A"].is_a = "B";
  cycle.classes["B"].is_a = "A";
  // A cycle ends after a limited number of steps, not at the first repeat: with two classes, A
  // yields B, A, B. Callers must therefore expect repeats and even the starting class in the
  // result.
  EXPECT_EQ(ontology_ancestors(cycle, "A"), (std::vector<std::string>{"B", "A", "B"}));
}

TEST_F(LabelGraph, LabelChangesAreJournaled) {
  // Creating the journal turns recording on, so it has to happen before the label changes.
  std::get<Arc<MemoryGraph>>(g.backend.variant()).make_mut().journal.emplace();
  const std::vector<std::uint32_t> nodes{2, 1};
  g.add_labels(nodes, admin);
  g.add_node_label(5, admin);
  g.remove_node_label(2, admin);
  const auto& entries = std::get<Arc<MemoryGraph>>(g.backend.variant())->journal->entries;
  ASSERT_EQ(entries.size(), 4u);
  auto added = [&](std::size_t i) { return std::get<journal::IndexEntryAdded>(entries[i]); };
  // The bulk request {2, 1} is journaled in ascending node order, one entry per node. Only the
  // first entry is marked as created, because it is the one that brings the label into the index.
  EXPECT_EQ(added(0).node, 1u);
  EXPECT_TRUE(added(0).created);
  EXPECT_EQ(added(1).node, 2u);
  EXPECT_FALSE(added(1).created);
  EXPECT_EQ(added(2).node, 5u);
  EXPECT_FALSE(added(2).created);
  const auto& removed = std::get<journal::IndexEntryRemoved>(entries[3]);
  EXPECT_EQ(removed.node, 2u);
  // The members were {1, 2, 5} at the time of removal, so node 2 stood at position 1, counted from
  // zero.
  EXPECT_EQ(removed.position, 1u);
  EXPECT_EQ(std::get<journal::index_key::Label>(removed.key).label, admin);
}

TEST_F(LabelGraph, CapturedImagesCarryTheLabelsBeforeTheChange) {
  const InternedKey staff = g.interner.intern("Staff");
  // Added before the wrapper is in place, so Staff belongs to the state before the recorded
  // changes.
  g.add_node_label(1, staff);
  RecordingGraph::wrap(g.backend);
  g.backend.recording_mut()->change_capture = true;

  const std::vector<std::uint32_t> nodes{1, 2};
  g.add_labels(nodes, admin);
  g.add_node_label(1, robot);  // already captured: its first image stays

  const auto& records = g.backend.as_recording()->records;
  std::map<std::uint32_t, std::vector<std::string>> before;
  for (const auto& r : records) {
    if (const auto* c = std::get_if<capture::NodeLabelsChanged>(&r); c && c->before) {
      ASSERT_TRUE(c->before->labels);
      // A later image of the same node would overwrite the earlier one here, so a second image of
      // node 1 that included Admin would fail the check below.
      before[c->index] = *c->before->labels;
    }
  }
  EXPECT_EQ(before[1], (std::vector<std::string>{"Staff"}));
  EXPECT_EQ(before[2], (std::vector<std::string>{}));
  EXPECT_EQ(before.size(), 2u);

  // attach_node_labels leaves a list that is already there.
  attach_node_labels(g.backend, 1, {"Other"});
  EXPECT_EQ(*std::get<capture::NodeLabelsChanged>(g.backend.as_recording()->records.front()).before->labels,
            (std::vector<std::string>{"Staff"}));
}

}  // namespace
}  // namespace tovlex
