// Filling a relationship embedding store from a text property with an embedding model.
//
// Generation plans which relationships of one type need a new vector (or lose theirs because
// their text is gone), embeds the texts in batches under an optional cancel flag and deadline,
// and hands the result to apply_generated_relationship_vectors, which checks the batch as a whole
// and either replaces the store in one step or changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/util/deadline.h"

namespace tovlex {

class DirGraph;

// One relationship handed to generation: its text (none when missing or empty) and its slot.
struct RelationshipTextItem {
  std::optional<std::string> text;
  std::uint32_t slot = 0;
};

// The model of a relationship pass, the deadline of the statement that runs it, and a flag
// another thread may set to stop it (none when null).
struct GenerationControl {
  EmbeddingModel* model = nullptr;
  const CancelFlag* cancel = nullptr;
  Deadline deadline;
};

struct RelationshipEmbedRequest {
  std::string type;
  std::string column;
  std::uint64_t batch_size = 256;
  std::optional<std::string> metric;
  EmbedMode mode = EmbedMode::Missing;
  std::vector<RelationshipTextItem> items;
};

struct RelationshipEmbedOutcome {
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
  std::uint64_t removed = 0;
  std::optional<std::string> model;
  std::uint64_t count = 0;      // vectors in the store afterwards
  std::uint64_t dimension = 0;  // the store's dimension afterwards
};

// New vectors for a relationship store, checked and applied as one unit.
struct GeneratedRelationshipBatch {
  std::vector<std::uint32_t> affected;
  std::vector<std::tuple<std::uint32_t, std::vector<float>, std::uint64_t>> outputs;
  std::vector<std::uint32_t> removals;
  std::uint64_t dimension = 0;
  std::optional<std::string> metric;
  std::optional<std::string> model;
};

struct RelationshipApplyOutcome {
  std::uint64_t count = 0;
  std::uint64_t dimension = 0;
  std::uint64_t changed = 0;
  bool created = false;
};

// Replaces the store (type, column) with the batch applied, or returns the first refusal with the
// graph unchanged. A batch that changes nothing installs nothing.
std::variant<RelationshipApplyOutcome, std::string> apply_generated_relationship_vectors(
    DirGraph& g, const std::string& type, const std::string& column,
    const GeneratedRelationshipBatch& batch);

// The pass itself over the request's items. Failures of kind Message carry their text, kind
// Dimension the two widths, kind Model the model's own failure.
std::variant<RelationshipEmbedOutcome, GenerationFailure> generate_relationship_embeddings(
    DirGraph& g, const RelationshipEmbedRequest& request, const GenerationControl& control,
    const EmbedHooks& hooks);

// Collects the texts of every live relationship of `type` (ascending slot order) and runs the
// pass. The column must be carried by some relationship of the type unless its store exists.
std::variant<RelationshipEmbedOutcome, GenerationFailure> relationship_embed_texts(
    DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    const GenerationControl& control, const EmbedOptions& options,
    const std::optional<std::string>& metric);

}  // namespace tovlex
