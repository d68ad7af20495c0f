// Generating vectors from text: the node operations behind the embedding procedures (drop,
// remove, embed over a node list, each undone with its statement), the relationship pass with
// its cancel flag and deadline, and the all-or-nothing apply of generated relationship vectors.
#include "engine/algorithms/vector/embedding_generation.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/vector/relationship_embedding_generation.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {
namespace embedding_generation_test {

using Vec = std::vector<float>;

// Deterministic: each text's vector comes from its characters. `fault` picks a misbehaviour.
class FakeModel final : public EmbeddingModel {
 public:
  // Load makes load() report an error, Embed makes embed() fail, and Short returns one vector
  // fewer than there were texts.
  enum class Fault { None, Load, Embed, Short };
  explicit FakeModel(std::uint64_t dimension = 2, std::optional<std::string> name = {},
                     Fault fault = Fault::None)
      : dimension_(dimension), name_(std::move(name)), fault_(fault) {}

  // Every component starts at 0.5, and character i adds its code divided by 100 to component i %
  // width. In ASCII "b" is 98, so width 2 gives {1.48, 0.5} and width 3 gives {1.48, 0.5, 0.5}. It
  // is static so that a test can compute the expected vector without a model. The width must not
  // be 0 when the text has characters, because the modulo would divide by zero.
  static Vec vector_of(const std::string& text, std::uint64_t width) {
    Vec v(width, 0.5F);
    for (std::size_t i = 0; i < text.size(); ++i) v[i % width] += static_cast<float>(text[i]) / 100;
    return v;
  }
  std::uint64_t dimension() const override { return dimension_; }
  EmbedResult embed(const std::vector<std::string>& texts) override {
    // Counted and recorded before the fault check, so a failing call shows up in the counters too.
    ++embeds;
    batches.push_back(texts);
    if (fault_ == Fault::Embed) return EmbedResult::failed("model broke");
    std::vector<Vec> out;
    for (const auto& t : texts) out.push_back(vector_of(t, dimension_));
    // Needs at least one text, since pop_back on an empty vector is undefined.
    if (fault_ == Fault::Short) out.pop_back();
    return EmbedResult::success(std::move(out));
  }
  std::optional<std::string> model_name() const override { return name_; }
  std::optional<std::string> load() override {
    // A failed load counts as well, so after Fault::Load the counters read one load and no unload.
    ++loads;
    if (fault_ == Fault::Load) return std::string("cannot load");
    return std::nullopt;
  }
  void unload() noexcept override { ++unloads; }

  // The counters are public because the tests read them to prove whether the model was touched at
  // all and whether a load was paired with an unload.
  int loads = 0;
  int unloads = 0;
  int embeds = 0;
  std::vector<std::vector<std::string>> batches;

 private:
  std::uint64_t dimension_;
  std::optional<std::string> name_;
  Fault fault_;
};

// A graph of "Doc" nodes with handles to its parts: docs[i] is the node made from summaries[i],
// and cites lists the edges in the order they were added. The tests go through these lists for
// nodes instead of assuming node numbers.
struct Graph {
  DirGraph g;
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> cites;

  // Docs with the given summaries (none: no summary property).
  explicit Graph(const std::vector<std::optional<std::string>>& summaries) {
    const InternedKey type = g.interner.intern("Doc");
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      InlineProps props;
      // A missing summary adds no property at all, which differs from a summary that is present
      // but empty.
      if (summaries[i]) props.emplace(g.interner.intern("summary"), Value::string(*summaries[i]));
      const std::uint32_t n = g.backend.add_node(NodeData::inline_node(
          Value::int64(static_cast<std::int64_t>(i)), Value::null(), type, props));
      // The node is added straight to the backend, so its entry in the graph's type index is
      // written here by hand.
      type_index_entry(g.type_indices, "Doc").push_back(n);
      docs.push_back(n);
    }
  }
  // Without a note the edge carries no "note" property, so a pass over that property has no text
  // for it. The edge number is both returned and appended to cites.
  std::uint32_t cite(std::uint32_t from, std::uint32_t to, std::optional<std::string> note) {
    EdgeData data(g.interner.intern("CITES"));
    if (note) data.properties.emplace_back(g.interner.intern("note"), Value::string(*note));
    const std::uint32_t e = g.backend.add_edge(from, to, std::move(data));
    cites.push_back(e);
    return e;
  }
  // Null while no store is installed. The tests keep this pointer and compare it after a call: the
  // same pointer means that no replacement store was installed. The lookup takes the property name
  // "summary", although the store is installed under "summary_emb".
  const EmbeddingStore* store() const { return node_store(g, "Doc", "summary"); }
  // The node store set directly: each node's vector.
  void set_store(const std::map<std::uint32_t, Vec>& vectors, std::optional<std::string> model = {},
                 std::optional<std::string> metric = {}) {
    // The first vector sets the store's dimension, so the map must not be empty: begin() is
    // dereferenced without a check.
    auto s = make_arc<EmbeddingStore>(vectors.begin()->second.size(), std::move(metric));
    // The store is filled before it is installed, while this function still holds the only handle
    // to it.
    for (const auto& [node, v] : vectors) s.get_mut()->upsert(node, v);
    s.get_mut()->set_model(std::move(model));
    install_node_store(g, "Doc", "summary_emb", std::move(s));
  }
  // Undoes the statement journal started with begin_statement_journal.
  void roll_back() {
    // Fails the test when no journal was started. ASSERT returns from this helper only, so the
    // calling test runs on after a failure here.
    std::optional<RollbackJournal> j = take_statement_journal(g.backend);
    ASSERT_TRUE(j.has_value());
    RollbackContext ctx;
    // Entries are undone newest first, because a later entry was recorded against the state the
    // earlier ones had left. A remove followed by a drop must get the dropped store back before
    // the removed vector can return to it.
    for (auto it = j->entries.rbegin(); it != j->entries.rend(); ++it)
      ASSERT_TRUE(undo_embedding_entry(g, *it, ctx));
  }
};

// Turns success into a readable marker, so that an unexpected outcome prints its message in the
// comparison instead of throwing from std::get.
std::string failure_text(const std::variant<NodeEmbedListOutcome, GenerationFailure>& r) {
  const auto* f = std::get_if<GenerationFailure>(&r);
  return f == nullptr ? "<success>" : f->message;
}

TEST(NodeEmbeddingProcedures, DropAndRemoveChangeOnlyWhatExistsAndRollBack) {
  Graph t({"a", "b", "c"});
  // With no store the two calls differ: drop just returns false, while remove returns an error
  // text naming the store.
  EXPECT_FALSE(node_embeddings_drop(t.g, "Doc", "summary"));
  EXPECT_EQ(std::get<std::string>(node_embeddings_remove(t.g, "Doc", "summary", {t.docs[0]})),
            "No embedding store 'Doc.summary_emb'");
  t.set_store({{t.docs[0], {1, 0}}, {t.docs[1], {0, 1}}});
  const EmbeddingStore* before = t.store();
  const std::uint64_t counter = t.g.change_counter;
  // Nodes without vectors: nothing is copied, installed or counted.
  EXPECT_EQ(std::get<std::uint64_t>(node_embeddings_remove(t.g, "Doc", "summary", {t.docs[2]})), 0u);
  EXPECT_EQ(t.store(), before);
  EXPECT_EQ(t.g.change_counter, counter);

  // Started after set_store, so the rollback returns to the installed store with two vectors and
  // not to a graph without one.
  begin_statement_journal(t.g.backend);
  // docs[2] has no vector and docs[0] is listed twice, yet the count is 1: it counts vectors
  // really removed, not list entries.
  EXPECT_EQ(std::get<std::uint64_t>(
                node_embeddings_remove(t.g, "Doc", "summary", {t.docs[2], t.docs[0], t.docs[0]})),
            1u);
  EXPECT_FALSE(t.store()->get(t.docs[0]).has_value());
  EXPECT_TRUE(node_embeddings_drop(t.g, "Doc", "summary"));
  EXPECT_EQ(t.store(), nullptr);
  EXPECT_GT(t.g.change_counter, counter);
  // The journal now covers both the remove and the drop. Undoing only the drop would leave one
  // slot, so the count of 2 below proves that both were undone.
  t.roll_back();
  ASSERT_NE(t.store(), nullptr);
  EXPECT_EQ(t.store()->slot_count(), 2u);
}

// Runs each row on a fresh graph and checks the result, the model's load count and the store. Two
// rows show the main rules. In mode All, listing only doc 2, which has a vector but no text,
// deletes that vector: skipped 1, slots from 2 to 1. A 3-d model over a 2-d store is accepted when
// docs 0, 1 and 2 are all listed, and the new store then holds only the two docs with text.
TEST(NodeEmbeddingProcedures, EmbedCases) {
  struct Case {
    const char* name;
    EmbedMode mode;
    std::vector<int> nodes;  // indexes into the docs
    bool with_store;
    std::uint64_t model_dimension;
    bool with_model;
    std::optional<std::string> metric;
    // A dimension mismatch is written as "<dimension S M>", the store's dimension before the
    // model's.
    std::string failure;  // empty: success
    // For a failing row only loads is compared; the other three numbers are not read.
    std::uint64_t embedded, skipped, vectors_after, loads;
  };
  // Docs: 0 "a", 1 "b", 2 no text; the store (when present) holds 0 and 2.
  const std::vector<Case> cases = {
      {"empty list asks no model", EmbedMode::Missing, {}, true, 2, false, {}, "", 0, 0, 2, 0},
      {"missing skips vectors", EmbedMode::Missing, {0, 1}, true, 2, true, {}, "", 1, 0, 3, 1},
      {"nothing to do needs no model", EmbedMode::Missing, {0}, true, 2, false, {}, "", 0, 0, 2, 0},
      {"a text to embed needs a model", EmbedMode::Missing, {1}, true, 2, false, {},
       "node embedding generation requires a registered embedder", 0, 0, 2, 0},
      {"all removes emptied texts", EmbedMode::All, {2}, true, 2, true, {}, "", 0, 1, 1, 1},
      {"all removal needs a model", EmbedMode::All, {2}, true, 2, false, {},
       "node embedding generation requires a registered embedder", 0, 0, 2, 0},
      {"new dimension needs full coverage", EmbedMode::All, {0, 1}, true, 3, true, {},
       "<dimension 2 3>", 0, 0, 2, 1},
      {"new dimension with full coverage", EmbedMode::All, {0, 1, 2}, true, 3, true, {}, "", 2,
       1, 2, 1},
      {"new dimension outside mode all", EmbedMode::Missing, {1}, true, 3, true, {},
       "<dimension 2 3>", 0, 0, 2, 1},
      {"metric must match even in mode all", EmbedMode::All, {0}, true, 2, true, "euclidean",
       "Store metric is 'cosine', but this pass requested 'euclidean'", 0, 0, 2, 0},
      {"unknown metric", EmbedMode::All, {0}, true, 2, true, "L1",
       "Unknown distance metric 'L1'. Use cosine, dot_product, euclidean, or poincare.", 0, 0, 2,
       0},
      {"no store yet", EmbedMode::Missing, {0, 1, 2}, false, 2, true, "dot_product", "", 2, 1, 2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doc 2 has no summary property, but with_store still gives it a vector, which is the state
    // left when a text vanishes after it was embedded.
    Graph t({"a", "b", std::nullopt});
    if (c.with_store) t.set_store({{t.docs[0], {1, 0}}, {t.docs[2], {0, 1}}});
    const EmbeddingStore* before = t.store();
    // The installed store records no model name, and the rows in mode Missing still accept model
    // "m" for it.
    FakeModel model(c.model_dimension, "m");
    NodeEmbedRequest request{"Doc", "summary", {}, 1, c.metric, c.mode};
    for (int i : c.nodes) request.nodes.push_back(t.docs[i]);
    auto r = node_embeddings_embed(t.g, request, c.with_model ? &model : nullptr);
    EXPECT_EQ(model.loads, static_cast<int>(c.loads));
    // Holds for failures too: the dimension rows load the model, find the mismatch and must still
    // unload it.
    EXPECT_EQ(model.unloads, model.loads);
    if (!c.failure.empty()) {
      const auto* f = std::get_if<GenerationFailure>(&r);
      ASSERT_NE(f, nullptr);
      // Dimension failures are compared by their two numbers and the others by their message.
      const std::string got = f->kind == GenerationFailure::Kind::Dimension
                                  ? "<dimension " + std::to_string(f->store_dimension) + " " +
                                        std::to_string(f->model_dimension) + ">"
                                  : f->message;
      EXPECT_EQ(got, c.failure);
      // A refused request must leave the very same store installed, not an equal copy.
      EXPECT_EQ(t.store(), before);
      continue;
    }
    ASSERT_EQ(failure_text(r), "<success>");
    const auto& o = std::get<NodeEmbedListOutcome>(r);
    EXPECT_EQ(o.embedded, c.embedded);
    EXPECT_EQ(o.skipped, c.skipped);
    ASSERT_NE(t.store(), nullptr);
    EXPECT_EQ(t.store()->slot_count(), c.vectors_after);
    // Every row that embeds something lists doc 1, so its vector can be checked in all of them.
    // The comparison is exact: the model's floats must be stored without being normalised or
    // rounded.
    if (c.embedded > 0) {
      EXPECT_EQ(t.store()->dimension(), c.model_dimension);
      std::optional<std::span<const float>> got = t.store()->get(t.docs[1]);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Vec(got->begin(), got->end()), FakeModel::vector_of("b", c.model_dimension));
    }
  }
}

// The three calls build on one another and their order matters. The refusal must leave docs[0]
// alone with its m1 vector, the partial pass then adds an m2 vector beside it, and the last pass
// replaces both.
TEST(NodeEmbeddingProcedures, EmbedRecordsTheModelOnlyWhenTheStoreDoesNotMixModels) {
  Graph t({"a", "b"});
  t.set_store({{t.docs[0], {1, 0}}}, "m1");
  FakeModel m2(2, "m2");
  // Mode missing under another model's store is refused.
  auto refused = node_embeddings_embed(t.g, {"Doc", "summary", {t.docs[1]}, 8, {}, EmbedMode::Missing}, &m2);
  EXPECT_EQ(failure_text(refused),
            "the existing embedding store was generated by model 'm1', but the current model is "
            "'m2'; use mode='all' to rebuild the selected nodes");
  // Mode all over part of the store: the store would mix models, so no name is kept.
  auto part = node_embeddings_embed(t.g, {"Doc", "summary", {t.docs[1]}, 8, {}, EmbedMode::All}, &m2);
  // docs[0] still holds its m1 vector next to the new m2 vector of docs[1], so neither name would
  // be true of the whole store.
  EXPECT_EQ(std::get<NodeEmbedListOutcome>(part).model, std::nullopt);
  // Mode all over every node: m2 made every vector.
  auto whole = node_embeddings_embed(
      t.g, {"Doc", "summary", {t.docs[0], t.docs[1]}, 8, {}, EmbedMode::All}, &m2);
  // The name must appear both in the outcome and in the installed store.
  EXPECT_EQ(std::get<NodeEmbedListOutcome>(whole).model, "m2");
  EXPECT_EQ(t.store()->model(), "m2");
}

// The store starts with a vector for docs[0] only, and mode All selects all three docs. If vectors
// were written before the model had answered in full, the store pointer checked at the end would
// differ.
TEST(NodeEmbeddingProcedures, AFailingModelLeavesTheStoreAndUnloads) {
  for (auto fault : {FakeModel::Fault::Load, FakeModel::Fault::Embed, FakeModel::Fault::Short}) {
    Graph t({"a", "b", "c"});
    t.set_store({{t.docs[0], {1, 0}}});
    const EmbeddingStore* before = t.store();
    FakeModel model(2, {}, fault);
    auto r = node_embeddings_embed(
        t.g, {"Doc", "summary", {t.docs[0], t.docs[1], t.docs[2]}, 256, {}, EmbedMode::All},
        &model);
    const auto& f = std::get<GenerationFailure>(r);
    // An error reported by the model itself has kind Model. A reply with the wrong number of
    // vectors is found by the caller and has kind Message.
    EXPECT_EQ(f.kind, fault == FakeModel::Fault::Short ? GenerationFailure::Kind::Message
                                                       : GenerationFailure::Kind::Model);
    if (fault == FakeModel::Fault::Short)
      EXPECT_EQ(f.message, "the model returned 2 vectors for 3 texts");
    EXPECT_EQ(t.store(), before);
    // A load that failed has nothing to unload; a failure after a successful load must unload
    // exactly once.
    EXPECT_EQ(model.unloads, fault == FakeModel::Fault::Load ? 0 : 1);
  }
}

// Covers passes in which no text reaches the model, and so what loading depends on then.
TEST(NodeGeneration, NothingToEmbedLoadsOnlyARegisteredModel) {
  Graph t({"a", "b"});
  t.set_store({{t.docs[0], {1, 0}}, {t.docs[1], {0, 1}}});
  for (bool registered : {false, true}) {
    FakeModel model(2);
    EmbedOptions options;
    // With both docs already holding vectors, this option alone decides whether the model is
    // loaded.
    options.model_registered = registered;
    auto r = generate_node_embeddings(t.g, "Doc", "summary", EmbedMode::Missing, model, options,
                                      std::nullopt);
    // std::get throws if the pass returned a failure, so a refused pass fails the test here.
    const auto& o = std::get<NodeEmbedOutcome>(r);
    EXPECT_EQ(o.skipped_existing, 2u);
    EXPECT_EQ(o.embedded, 0u);
    EXPECT_EQ(model.loads, registered ? 1 : 0);
    EXPECT_EQ(model.unloads, model.loads);
  }
  // Mode all with no node having text leaves the existing store untouched.
  Graph empty({std::string()});
  empty.set_store({{empty.docs[0], {1, 0}}});
  const EmbeddingStore* before = empty.store();
  FakeModel model(2);
  auto r = generate_node_embeddings(empty.g, "Doc", "summary", EmbedMode::All, model, {}, std::nullopt);
  EXPECT_EQ(std::get<NodeEmbedOutcome>(r).skipped, 1u);
  // This differs from node_embeddings_embed, where mode All deletes the vector of a listed node
  // without text. Here the vector stays.
  EXPECT_EQ(empty.store(), before);
}

// ---- relationships ----

struct Cites : Graph {
  // Four docs in a chain of three edges, of which only the first two have a note, so a full pass
  // embeds 2. The edges get slots 0, 1 and 2 in this order; expected messages and the apply cases
  // use those numbers directly, so adding an edge earlier would break them.
  Cites() : Graph({std::nullopt, std::nullopt, std::nullopt, std::nullopt}) {
    cite(docs[0], docs[1], "first");
    cite(docs[1], docs[2], "second");
    cite(docs[2], docs[3], std::nullopt);
  }
  // Null until a pass or an apply has installed relationship vectors.
  const EmbeddingStore* rel() const { return relationship_store(g, "CITES", "note"); }
};

// Gives each result one comparable string, with a dimension mismatch in the same "<dimension S M>"
// form as the node cases.
std::string rel_failure(const std::variant<RelationshipEmbedOutcome, GenerationFailure>& r) {
  const auto* f = std::get_if<GenerationFailure>(&r);
  if (f == nullptr) return "<success>";
  if (f->kind == GenerationFailure::Kind::Dimension)
    return "<dimension " + std::to_string(f->store_dimension) + " " +
           std::to_string(f->model_dimension) + ">";
  return f->message;
}

TEST(RelationshipGeneration, CancelAndDeadlineStopThePassBeforeTheModelIsLoaded) {
  struct Case {
    const char* name;
    bool cancel;
    // An offset rather than a time point, so that it is taken from the clock when the row runs.
    // Without a value the control keeps Deadline::none().
    std::optional<std::chrono::seconds> deadline_from_now;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"passed deadline wins over cancel", true, std::chrono::seconds(-5),
       "relationship embedding generation exceeded its deadline"},
      {"cancel", true, std::nullopt, "relationship embedding generation was cancelled"},
      {"future deadline", false, std::chrono::seconds(600), "<success>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cites t;
    FakeModel model(2);
    CancelFlag flag;
    if (c.cancel) flag.cancel();
    // The control holds pointers to the model and the flag, so both are declared before it and
    // outlive the pass.
    GenerationControl control{&model, &flag, Deadline::none()};
    if (c.deadline_from_now) {
      // One clock reading serves both arguments, so an offset of -5 seconds gives a deadline
      // exactly 5 seconds before the given now.
      const auto now = Deadline::Clock::now();
      control.deadline = Deadline::at(now, now + *c.deadline_from_now);
    }
    auto r = relationship_embed_texts(t.g, "CITES", "note", EmbedMode::Missing, control, {},
                                      std::nullopt);
    EXPECT_EQ(rel_failure(r), c.failure);
    if (c.failure != "<success>") {
      // A stopped pass must have no side effects: no model load and no store, not even an empty
      // one.
      EXPECT_EQ(model.loads, 0);
      EXPECT_EQ(t.rel(), nullptr);
    } else {
      // Three edges exist, but only two have a note to embed.
      EXPECT_EQ(std::get<RelationshipEmbedOutcome>(r).embedded, 2u);
      EXPECT_EQ(t.rel()->slot_count(), 2u);
    }
  }
}

// Each request has one fault in its selection. The same model serves all three, so the final sum
// of 0 shows that none of them reached it.
TEST(RelationshipGeneration, SelectionChecksComeBeforeTheModel) {
  Cites t;
  FakeModel model(2);
  GenerationControl control{&model, nullptr, Deadline::none()};
  RelationshipEmbedRequest request{"CITES", "note", 4, std::nullopt, EmbedMode::All,
                                   {{"x", t.cites[0]}, {"y", t.cites[0]}}};
  EXPECT_EQ(rel_failure(generate_relationship_embeddings(t.g, request, control, {})),
            "relationship slot 0 appears more than once in the selection");
  // Only slots 0 to 2 exist in this graph.
  request.items = {{"x", 77}};
  EXPECT_EQ(rel_failure(generate_relationship_embeddings(t.g, request, control, {})),
            "relationship slot 77 is not live");
  // The slot is valid again, so the type is the only thing left to refuse.
  request.items = {{"x", t.cites[0]}};
  request.type = "KNOWS";
  EXPECT_EQ(rel_failure(generate_relationship_embeddings(t.g, request, control, {})),
            "relationship slot 0 has type 'CITES', not 'KNOWS'");
  EXPECT_EQ(model.loads + model.embeds, 0);
}

// FakeModel returns equal vectors for equal texts, so the second pass produces what is already
// stored.
TEST(RelationshipGeneration, RerunOnUnchangedTextsInstallsNothing) {
  Cites t;
  FakeModel model(2, "m");
  GenerationControl control{&model, nullptr, Deadline::none()};
  ASSERT_EQ(rel_failure(relationship_embed_texts(t.g, "CITES", "note", EmbedMode::All, control,
                                                 {}, std::nullopt)),
            "<success>");
  const EmbeddingStore* first = t.rel();
  const std::uint64_t counter = t.g.change_counter;
  auto again = relationship_embed_texts(t.g, "CITES", "note", EmbedMode::All, control, {},
                                        std::nullopt);
  // The texts are embedded again and counted, although nothing is written.
  EXPECT_EQ(std::get<RelationshipEmbedOutcome>(again).embedded, 2u);
  EXPECT_EQ(t.rel(), first);
  EXPECT_EQ(t.g.change_counter, counter);
}

TEST(RelationshipApply, RefusalsLeaveTheGraphUnchanged) {
  using Outputs = std::vector<std::tuple<std::uint32_t, Vec, std::uint64_t>>;
  struct Case {
    const char* name;
    // The slots this batch may touch. Outputs and removals must name slots from this list, and a
    // slot may be in only one of the two.
    std::vector<std::uint32_t> affected;
    // Each output is a slot, its vector and the text hash stored with it.
    Outputs outputs;
    std::vector<std::uint32_t> removals;
    std::uint64_t dimension;
    std::string failure;
  };
  // Slot 0 and 1 hold 2-d vectors in the installed store.
  const std::vector<Case> cases = {
      {"empty dimension", {0}, {}, {}, 0, "Embedding vectors must not be empty"},
      {"repeated affected", {0, 0}, {}, {}, 2,
       "Relationship slot 0 appears more than once in the affected batch"},
      {"output outside the batch", {0}, {{1, {1, 1}, 1}}, {}, 2,
       "Relationship slot 1 is not in the affected batch"},
      {"removal and output", {0}, {{0, {1, 1}, 1}}, {0}, 2,
       "Relationship slot 0 appears in more than one generated action"},
      {"wrong width", {0}, {{0, {1, 1, 1}, 1}}, {}, 2,
       "Embedding for relationship slot 0 has dimension 3, expected 2"},
      {"new dimension without coverage", {0}, {{0, {1, 1, 1}, 1}}, {}, 3,
       "Changing relationship embedding dimension requires coverage of every stored "
       "relationship vector"},
      {"new dimension without an action for each", {0, 1, 2}, {{0, {1, 1, 1}, 1}}, {}, 3,
       "Changing relationship embedding dimension requires an action for every affected "
       "relationship"},
  };
  // The last two rows differ in what is missing. With affected {0} the stored slot 1 is not
  // covered, so a 3-d store could not replace the 2-d one whole. With {0, 1, 2} all stored slots
  // are covered, but 1 and 2 have neither an output nor a removal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cites t;
    GeneratedRelationshipBatch seed{{t.cites[0], t.cites[1]},
                                    {{t.cites[0], {1, 0}, 5}, {t.cites[1], {0, 1}, 6}},
                                    {},
                                    2,
                                    std::nullopt,
                                    std::nullopt};
    // A refused seed would leave no store, and the pointer comparison below would then prove
    // nothing, so the row stops here.
    ASSERT_TRUE(std::holds_alternative<RelationshipApplyOutcome>(
        apply_generated_relationship_vectors(t.g, "CITES", "note", seed)));
    const EmbeddingStore* before = t.rel();
    GeneratedRelationshipBatch batch{c.affected, c.outputs, c.removals, c.dimension, {}, {}};
    auto r = apply_generated_relationship_vectors(t.g, "CITES", "note", batch);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), c.failure);
    EXPECT_EQ(t.rel(), before);
  }
}

TEST(RelationshipApply, AnEqualVectorWithoutItsTextHashCountsAsChanged) {
  Cites t;
  GeneratedRelationshipBatch seed{{t.cites[0]}, {{t.cites[0], {1, 0}, 5}}, {}, 2, {}, {}};
  apply_generated_relationship_vectors(t.g, "CITES", "note", seed);
  // Only the hash is dropped; the vector stays equal to the one in seed.
  relationship_store_mut(t.g, "CITES", "note")->forget_text_hash(t.cites[0]);
  auto r = apply_generated_relationship_vectors(t.g, "CITES", "note", seed);
  EXPECT_EQ(std::get<RelationshipApplyOutcome>(r).changed, 1u);
  // The apply before this one stored the hash again, so now vector and hash both match and nothing
  // counts as changed.
  r = apply_generated_relationship_vectors(t.g, "CITES", "note", seed);
  EXPECT_EQ(std::get<RelationshipApplyOutcome>(r).changed, 0u);
}

}  // namespace embedding_generation_test
}  // namespace tovlex
