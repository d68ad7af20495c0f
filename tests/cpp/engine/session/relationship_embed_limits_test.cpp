// CALL db.relationship_embeddings.embed runs its model batches under the statement's cancel flag
// (and deadline): a stop ends the pass before the next batch.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"

namespace tovlex::session {
namespace {

// Answers every batch; sets `stop` (when given) during the first.
class StoppingModel final : public EmbeddingModel {
 public:
  const CancelFlag* stop = nullptr;
  int batches = 0;

  std::uint64_t dimension() const override { return 2; }
  EmbedResult embed(const std::vector<std::string>& texts) override {
    if (batches++ == 0 && stop != nullptr) stop->cancel();
    return EmbedResult::success(std::vector<std::vector<float>>(texts.size(), {1.0f, 0.5f}));
  }
  std::optional<std::string> model_name() const override { return "stopping"; }
  std::optional<std::string> load() override { return std::nullopt; }
  void unload() noexcept override {}
};

constexpr const char* kEmbed =
    "MATCH ()-[r:CITES]->() WITH collect(r) AS rs CALL db.relationship_embeddings.embed("
    "{type: 'CITES', text_column: 'note', relationships: rs, batch_size: 1}) YIELD embedded "
    "RETURN embedded";

DirGraph five_citations() {
  DirGraph g;
  execute_mut(g,
              "UNWIND range(1, 6) AS i CREATE (:Doc {id: i}) WITH i WHERE i > 1 "
              "MATCH (a:Doc {id: i - 1}), (b:Doc {id: i}) CREATE (a)-[:CITES {note: 'n'}]->(b)",
              {});
  return g;
}

TEST(RelationshipEmbedLimits, CancelDuringABatchEndsThePassAtTheNext) {
  DirGraph g = five_citations();
  auto model = std::make_shared<StoppingModel>();
  CancelFlag cancel;
  model->stop = &cancel;
  ExecuteOptions options;
  options.embedding_model = model;
  options.cancel = cancel;
  try {
    execute_mut(g, kEmbed, options);
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const EngineError& e) {
    // The session reports every cancelled statement alike.
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << e.message();
    EXPECT_EQ(e.message(), "Query cancelled");
  }
  // The flag set during the first batch stops the pass before the second.
  EXPECT_EQ(model->batches, 1);

  // Without a stop every batch runs.
  auto plain = std::make_shared<StoppingModel>();
  ExecuteOptions unlimited;
  unlimited.embedding_model = plain;
  execute_mut(g, kEmbed, unlimited);
  EXPECT_EQ(plain->batches, 5);
}

}  // namespace
}  // namespace tovlex::session
