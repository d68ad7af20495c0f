/*
 * Tests how the texts of a query become vectors bound as statement parameters. A scripted model
 * stands in for a real one, and its call log lets the tests check the order of load, embed,
 * dimension and unload as well as the results. The first tests call embed_query_texts directly,
 * and one follows the lifetime of the callback that wraps a model. The last ones run whole
 * statements, with the planner's text collection stubbed, to see when the model is called and how
 * its errors reach the caller.
 */
#include "engine/session/query_text_embedding.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/session/execute.h"

namespace tovlex::session {
namespace {

// A model that answers what the test tells it to and records every call, in order.
class ScriptedModel final : public EmbeddingModel {
 public:
  std::uint64_t dim = 2;
  // The settings are tried in a fixed order in embed(): embed_throws wins over embed_failure,
  // which wins over answer; the generated vectors come last.
  std::optional<std::string> load_failure;
  std::optional<std::string> embed_failure;
  bool embed_throws = false;
  // Null: one vector per text, [i, i + 0.5, ...] of width `dim`.
  std::optional<std::vector<std::vector<float>>> answer;

  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> batches;

  std::uint64_t dimension() const override {
    // The interface makes dimension() const, but the log must still record it. The cast is legal
    // because the tests create their models as non-const objects.
    const_cast<ScriptedModel*>(this)->calls.push_back("dimension");
    return dim;
  }
  EmbedResult embed(const std::vector<std::string>& texts) override {
    calls.push_back("embed");
    // Recorded before any scripted failure, so a batch shows up even when the call then fails or
    // throws.
    batches.push_back(texts);
    if (embed_throws) throw std::runtime_error("model crashed");
    if (embed_failure) return EmbedResult::failed(*embed_failure);
    if (answer) return EmbedResult::success(*answer);
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<float> v;
      // With dim 2, text 0 gets [0, 0.5] and text 1 gets [1, 1.5], so vectors of different texts
      // can be told apart.
      for (std::uint64_t d = 0; d < dim; ++d) v.push_back(static_cast<float>(i) + 0.5f * d);
      out.push_back(std::move(v));
    }
    return EmbedResult::success(std::move(out));
  }
  std::optional<std::string> model_name() const override { return "scripted"; }
  std::optional<std::string> load() override {
    calls.push_back("load");
    return load_failure;
  }
  void unload() noexcept override { calls.push_back("unload"); }
};

// Runs an embedding that should be refused and returns its message, checking the error kind on the
// way. Only EngineError is caught; any other exception reaches the test.
std::string failure_of(ScriptedModel& model, const std::vector<std::string>& texts,
                       const ParamMap& params = {}) {
  try {
    embed_query_texts(model, params, texts);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution) << e.message();
    return e.message();
  }
  return "";
}

TEST(QueryTextEmbeddingTest, BindsOneFloat64ListPerTextInOrder) {
  ScriptedModel model;
  // 0.25 and -1 are exact in both widths, but 0.1f is not: widened to double it differs from the
  // literal 0.1, so this value reveals any detour through rounding or text.
  model.answer = std::vector<std::vector<float>>{{0.25f, -1.0f}, {0.1f, 3.0f}};
  ParamMap params;
  params["k"] = Value::int64(3);
  params["__ts_1"] = Value::string("stale");
  const ParamMap out = embed_query_texts(model, params, {"red fox", "blue whale"});

  ASSERT_EQ(model.batches.size(), 1u);
  EXPECT_EQ(model.batches[0], (std::vector<std::string>{"red fox", "blue whale"}));
  // Three entries, not four: k, __ts_0 and __ts_1, whose stale value is replaced in place.
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("k"), Value::int64(3));
  EXPECT_EQ(out.at("__ts_0"), Value::list({Value::float64(0.25), Value::float64(-1.0)}));
  // Widened exactly from the model's 32-bit floats, replacing an earlier value of that name.
  EXPECT_EQ(out.at("__ts_1"), Value::list({Value::float64(static_cast<double>(0.1f)),
                                           Value::float64(3.0)}));
  // The caller's map is untouched.
  EXPECT_EQ(params.at("__ts_1"), Value::string("stale"));
  EXPECT_EQ(model.calls, (std::vector<std::string>{"load", "embed", "dimension", "unload"}));
}

// Pins the order of the checks as well as their wording: vector count, then width, then finite
// coordinates. Some rows break two rules at once. Three vectors for two texts, with widths 3 and 1
// against 4, report the count; a lone NaN of width 1 against 2 reports the width.
TEST(QueryTextEmbeddingTest, RefusedAnswersTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint64_t dim;
    std::vector<std::vector<float>> answer;
    std::size_t texts;
    std::string message;
  };
  const Case cases[] = {
      {"count comes before widths", 4, {{1, 2, 3}, {1}, {1}}, 2,
       "text_score: model.embed() returned 3 vectors for 2 texts"},
      {"no vector at all", 2, {}, 1, "text_score: model.embed() returned 0 vectors for 1 texts"},
      {"short vector", 4, {{1, 2, 3}}, 1,
       "text_score: model returned a vector of dimension 3 (expected 4)"},
      {"second vector too long", 1, {{1}, {1, 2}}, 2,
       "text_score: model returned a vector of dimension 2 (expected 1)"},
      {"NaN in the second coordinate", 3, {{1, nan, 2}}, 1,
       "text_score: model returned an invalid vector: vector coordinate 1 must be finite (got "
       "NaN)"},
      {"infinity in a later vector", 2, {{1, 2}, {-inf, 0}}, 2,
       "text_score: model returned an invalid vector: vector coordinate 0 must be finite (got "
       "-inf)"},
      {"width checked before values", 2, {{nan}}, 1,
       "text_score: model returned a vector of dimension 1 (expected 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    model.dim = c.dim;
    model.answer = c.answer;
    // The parentheses select the count constructor, giving c.texts copies of the same text.
    EXPECT_EQ(failure_of(model, std::vector<std::string>(c.texts, "t")), c.message);
    // A refused answer must still release the model, so unload has to be the last call.
    EXPECT_EQ(model.calls.back(), "unload");
  }
}

TEST(QueryTextEmbeddingTest, ZeroDimensionAcceptsOnlyEmptyVectors) {
  ScriptedModel model;
  model.dim = 0;
  // One empty vector, not an empty answer: the count matches the single text, and width 0 matches
  // the dimension.
  model.answer = std::vector<std::vector<float>>{{}};
  EXPECT_EQ(embed_query_texts(model, {}, {"x"}).at("__ts_0"), Value::list(std::vector<Value>{}));
  // The count is right and 0 is finite, so only the width can be what refuses this vector.
  model.answer = std::vector<std::vector<float>>{{0.0f}};
  EXPECT_EQ(failure_of(model, {"x"}),
            "text_score: model returned a vector of dimension 1 (expected 0)");
}

TEST(QueryTextEmbeddingTest, ModelFailuresAreTheStatementsErrorAndStillUnload) {
  ScriptedModel failing_load;
  failing_load.load_failure = "embedder.load() failed: OSError: no weights";
  EXPECT_EQ(failure_of(failing_load, {"x"}), "embedder.load() failed: OSError: no weights");
  // Nothing was loaded, so nothing is embedded or unloaded.
  EXPECT_EQ(failing_load.calls, std::vector<std::string>{"load"});

  ScriptedModel failing_embed;
  failing_embed.embed_failure = "embedder.embed() failed: ValueError: bad";
  EXPECT_EQ(failure_of(failing_embed, {"x"}), "embedder.embed() failed: ValueError: bad");
  // A failure that embed() returns is raised only after the dimension has been asked for, whereas
  // a thrown one, below, skips that call. Both end with unload.
  EXPECT_EQ(failing_embed.calls,
            (std::vector<std::string>{"load", "embed", "dimension", "unload"}));

  ScriptedModel throwing;
  throwing.embed_throws = true;
  // The model's own exception passes through with its type kept rather than being turned into an
  // EngineError.
  EXPECT_THROW(embed_query_texts(throwing, {}, {"x"}), std::runtime_error);
  EXPECT_EQ(throwing.calls, (std::vector<std::string>{"load", "embed", "unload"}));
}

TEST(QueryTextEmbeddingTest, CallbackKeepsItsModelAndIsEmptyWithoutOne) {
  EXPECT_FALSE(static_cast<bool>(query_text_embedder(nullptr)));

  auto model = std::make_shared<ScriptedModel>();
  // Observes the model without owning it, so expired() tells whether the callback still holds a
  // reference.
  std::weak_ptr<ScriptedModel> watch = model;
  QueryTextEmbedder callback = query_text_embedder(model);
  model.reset();  // the registering side lets go; the statement's callback still holds it
  ASSERT_FALSE(watch.expired());
  const ParamMap out = callback({}, {"a", "b"});
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(watch.lock()->batches.size(), 1u);
  // Dropping the callback releases the last owner, which shows that no other copy of the pointer
  // was kept.
  callback = nullptr;
  EXPECT_TRUE(watch.expired());
}

// The planner hands the texts it collected to the statement's embedder; the collection itself
// is stubbed here so that the test does not depend on which functions collect texts.
class PlannerEmbeddingTest : public ::testing::Test {
 protected:
  // Held as a fixture member, so the stubbed services are in place before a test body runs and
  // stay until the fixture is destroyed.
  cypher::ScopedPlanningServices services_{[] {
    cypher::PlanningServices s;
    s.emit_plan_warnings = [](const std::vector<std::string>&) {};
    s.embedding_query_call_check = [](cypher::EmbeddingTexts& acc, const cypher::Clause&,
                                      const ParamMap&) -> std::optional<std::string> {
      // Fills the list only while it is empty, so the batch stays at exactly two texts however
      // many clauses are checked.
      if (acc.texts.empty()) acc.texts = {"first", "second"};
      return std::nullopt;
    };
    return s;
  }()};
  DirGraph graph_;
  ParamMap params_{{"p", Value::int64(1)}};  // makes the call bypass the plan cache
};

TEST_F(PlannerEmbeddingTest, StatementEmbedsOnceAndExplainNever) {
  auto model = std::make_shared<ScriptedModel>();
  ExecuteOptions options;
  // Only a pointer is stored, so the map has to outlive the execution; a fixture member does.
  options.params = &params_;
  options.embedder = query_text_embedder(model);
  execute_read(graph_, "RETURN $p AS v", options);
  ASSERT_EQ(model->batches.size(), 1u);
  EXPECT_EQ(model->batches[0], (std::vector<std::string>{"first", "second"}));

  execute_read(graph_, "EXPLAIN RETURN $p AS v", options);
  // Same options and same model, yet the count stays at 1: EXPLAIN plans the statement without
  // calling embed().
  EXPECT_EQ(model->batches.size(), 1u);
}

TEST_F(PlannerEmbeddingTest, ModelRefusalFailsTheStatementBeforeItRuns) {
  auto model = std::make_shared<ScriptedModel>();
  // One vector for the two texts that the stub collects, which trips the count check.
  model->answer = std::vector<std::vector<float>>{{1, 2}};
  ExecuteOptions options;
  options.params = &params_;
  options.embedder = query_text_embedder(model);
  try {
    execute_mut(graph_, "CREATE (:Doc {n: $p})", options);
    // FAIL() returns from the test at once, so reaching it also skips the node count check at the
    // end.
    FAIL() << "the statement ran";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "text_score: model.embed() returned 1 vectors for 2 texts");
  }
  // The model's refusal came before the CREATE took effect, so the graph holds no Doc node.
  EXPECT_EQ(graph_.type_node_count("Doc"), 0u);
}

// A null model yields an empty callback while the stub still collects texts, so the statement
// needs an embedding that nothing can supply. Only part of the message is compared, leaving the
// rest of its wording free to change.
TEST_F(PlannerEmbeddingTest, WithoutModelTheStatementIsRefused) {
  ExecuteOptions options;
  options.params = &params_;
  options.embedder = query_text_embedder(nullptr);
  try {
    execute_read(graph_, "RETURN $p AS v", options);
    FAIL() << "the statement ran";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    EXPECT_NE(e.message().find("requires a registered embedding model"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovlex::session
