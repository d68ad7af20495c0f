#include "engine/session/query_text_embedding.h"
#include "engine/datatypes/format.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "engine/languages/cypher/planner/text_score_rewrite.h"
#include "engine/util/error.h"

namespace tovlex::session {

namespace {

// Unloads the model when the embedding step ends, also when embed throws.
class UnloadOnExit {
 public:
  explicit UnloadOnExit(EmbeddingModel& model) noexcept : model_(model) {}
  ~UnloadOnExit() { model_.unload(); }
  UnloadOnExit(const UnloadOnExit&) = delete;
  UnloadOnExit& operator=(const UnloadOnExit&) = delete;

 private:
  EmbeddingModel& model_;
};

// Refuses the model's answer unless it holds one vector of the model's width per text, each
// coordinate finite.
void check_vectors(const std::vector<std::vector<float>>& vectors, std::size_t texts,
                   std::uint64_t dimension) {
  if (vectors.size() != texts) {
    throw EngineError::cypher_execution(fmt::format(
        "text_score: model.embed() returned {} vectors for {} texts", vectors.size(), texts));
  }
  for (const std::vector<float>& vector : vectors) {
    if (vector.size() != dimension) {
      throw EngineError::cypher_execution(
          fmt::format("text_score: model returned a vector of dimension {} (expected {})",
                      vector.size(), dimension));
    }
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (std::isfinite(vector[i])) continue;
      throw EngineError::cypher_execution(fmt::format(
          "text_score: model returned an invalid vector: {}",
          fmt::format("vector coordinate {} must be finite (got {})", i,
                      format_float32_shortest(vector[i]))));
    }
  }
}

Value float64_list(const std::vector<float>& vector) {
  std::vector<Value> items;
  items.reserve(vector.size());
  for (float x : vector) items.push_back(Value::float64(static_cast<double>(x)));
  return Value::list(std::move(items));
}

}  // namespace

// The planner names the parameters when it rewrites the statement; both sides must agree.
std::string query_text_parameter(std::size_t index) {
  return cypher::query_text_parameter_name(index);
}

ParamMap embed_query_texts(EmbeddingModel& model, const ParamMap& params,
                           const std::vector<std::string>& texts) {
  if (std::optional<std::string> failure = model.load()) {
    throw EngineError::cypher_execution(std::move(*failure));
  }
  EmbedResult answer;
  std::uint64_t dimension = 0;
  {
    UnloadOnExit unload(model);
    answer = model.embed(texts);
    dimension = model.dimension();
  }
  if (answer.failure) throw EngineError::cypher_execution(std::move(*answer.failure));
  check_vectors(answer.vectors, texts.size(), dimension);

  ParamMap extended = params;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    extended.insert_or_assign(query_text_parameter(i), float64_list(answer.vectors[i]));
  }
  return extended;
}

QueryTextEmbedder query_text_embedder(std::shared_ptr<EmbeddingModel> model) {
  if (!model) return {};
  // The callback owns a reference, so a statement keeps its model even when the handle that
  // registered it unbinds it meanwhile.
  return [model = std::move(model)](const ParamMap& params,
                                    const std::vector<std::string>& texts) {
    return embed_query_texts(*model, params, texts);
  };
}

}  // namespace tovlex::session
