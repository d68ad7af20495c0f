// Query texts of a statement turned into vectors before it runs.
//
// text_score() and the `.query` embedding procedures may take their query as text. The planner
// collects those texts (equal texts once, in order of appearance) and hands them to the
// statement's QueryTextEmbedder, which embeds them in one model call and binds the i-th vector
// as the parameter "__ts_<i>", a list of Float64.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/embeddings/embedding_model.h"
#include "engine/session/execute_options.h"

namespace tovlex::session {

// The parameter under which the vector of the `index`-th collected query text is bound.
std::string query_text_parameter(std::size_t index);

// Embeds `texts` with `model` and returns a copy of `params` extended with one vector
// parameter per text. The model is loaded before and unloaded after the call, whatever its
// outcome. Every refusal (a failing load or embed, a wrong number of vectors, a vector of the
// wrong width or with a coordinate that is not finite) is a CypherExecution error, and then
// nothing is bound.
ParamMap embed_query_texts(EmbeddingModel& model, const ParamMap& params,
                           const std::vector<std::string>& texts);

// The callback the execute options carry for `model`; empty without a model, which makes the
// planner refuse text queries with its no-model message.
QueryTextEmbedder query_text_embedder(std::shared_ptr<EmbeddingModel> model);

}  // namespace tovlex::session
