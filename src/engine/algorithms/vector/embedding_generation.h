// Filling embedding stores from text with an embedding model.
//
// Generation reads one text property ("text column") of the nodes of a type, decides which texts
// need a vector (mode missing, changed or all), sends them to the model in batches, checks every
// vector it gets back and installs the resulting store in one step. The store is built aside,
// so a failure at any point leaves the graph exactly as it was. The model is loaded at most
// once per pass and unloaded after it, whatever the outcome.
//
// The node embedding operations used by query procedures (drop, remove, embed over a list of
// nodes) live here too; they journal the store they replace so a failed statement restores it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/graph/embeddings/embedding_model.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

enum class EmbedMode : std::uint8_t { Missing = 0, Changed = 1, All = 2 };

// "missing", "changed" or "all" (exactly); none for any other text.
std::optional<EmbedMode> embed_mode_from_name(std::string_view name) noexcept;

// The hash kept with each generated vector: 64-bit FNV-1a of the text's UTF-8 bytes.
std::uint64_t embed_text_hash(std::string_view text) noexcept;

// Caller-supplied hooks. `embed`, when set, is called instead of the model's embed (a host may
// release its interpreter lock around the call); the progress hooks see the number of texts to
// embed, then the size of every batch done.
struct EmbedHooks {
  std::function<EmbedResult(const std::vector<std::string>&)> embed;
  std::function<void(std::uint64_t)> progress_start;
  std::function<void(std::uint64_t)> progress_advance;
};

struct EmbedOptions {
  std::uint64_t batch_size = 256;  // 0 is taken as 1
  EmbedHooks hooks;
  // The model is the one registered on the graph (not a stand-in): it is loaded and its
  // dimension checked even when nothing needs embedding.
  bool model_registered = false;
};

// Why a generation failed. Dimension carries the two widths so each caller words it itself.
struct GenerationFailure {
  enum class Kind : std::uint8_t { Engine = 0, Dimension = 1, Message = 2, Model = 3 };
  Kind kind = Kind::Message;
  std::string message;
  std::uint64_t store_dimension = 0;
  std::uint64_t model_dimension = 0;

  static GenerationFailure text(std::string m) { return {Kind::Message, std::move(m), 0, 0}; }
  static GenerationFailure model(std::string m) { return {Kind::Model, std::move(m), 0, 0}; }
  static GenerationFailure engine(std::string m) { return {Kind::Engine, std::move(m), 0, 0}; }
  static GenerationFailure dimension(std::uint64_t store, std::uint64_t model) {
    return {Kind::Dimension, {}, store, model};
  }
};

struct NodeEmbedOutcome {
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
  std::uint64_t dimension = 0;
};

// A node pass computed but not yet installed: `store` is null when there is nothing to install.
struct PreparedNodeEmbeddings {
  NodeEmbedOutcome outcome;
  Arc<EmbeddingStore> store;
};

// Computes the new store of (type, column) without touching the graph.
std::variant<PreparedNodeEmbeddings, GenerationFailure> prepare_node_embeddings(
    const DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    EmbeddingModel& model, const EmbedOptions& options, const std::optional<std::string>& metric);

// Installs a prepared store (when there is one) in place of the old one, moving the change
// counter and recording the change for a durable graph.
void install_prepared_node_embeddings(DirGraph& g, const std::string& type,
                                      const std::string& column,
                                      const PreparedNodeEmbeddings& prepared);

// prepare_node_embeddings, then install_prepared_node_embeddings on success.
std::variant<NodeEmbedOutcome, GenerationFailure> generate_node_embeddings(
    DirGraph& g, const std::string& type, const std::string& column, EmbedMode mode,
    EmbeddingModel& model, const EmbedOptions& options, const std::optional<std::string>& metric);

// ---- operations behind the node embedding procedures ----

// Removes the store of (type, column); false (and nothing changed) when there was none.
bool node_embeddings_drop(DirGraph& g, const std::string& type, const std::string& column);

// Removes the listed nodes' vectors from the store; the number removed, or
// "No embedding store 'T.c_emb'" when there is no store.
std::variant<std::uint64_t, std::string> node_embeddings_remove(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::vector<std::uint32_t>& nodes);

struct NodeEmbedRequest {
  std::string type;
  std::string column;
  std::vector<std::uint32_t> nodes;  // in the caller's order
  std::uint64_t batch_size = 256;
  std::optional<std::string> metric;
  EmbedMode mode = EmbedMode::Missing;
};

struct NodeEmbedListOutcome {
  std::optional<std::string> model;  // the name recorded on the store
  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t dimension = 0;
};

// Embeds the texts of the listed nodes and replaces the store in one step. `model` may be null:
// it is needed only when something is to be embedded or removed.
std::variant<NodeEmbedListOutcome, GenerationFailure> node_embeddings_embed(
    DirGraph& g, const NodeEmbedRequest& request, EmbeddingModel* model);

// ---- shared with relationship generation ----

// The model name to record: `model_name` unless the store would then mix vectors of two models.
std::optional<std::string> keep_model_name(const std::optional<std::string>& store_name,
                                           const std::optional<std::string>& model_name,
                                           EmbedMode mode, bool vectors_outside_selection,
                                           bool store_has_vectors);

}  // namespace tovlex
