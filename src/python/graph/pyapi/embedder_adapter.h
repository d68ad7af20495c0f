// Python embedding models behind the engine's EmbeddingModel interface.
//
// A model is any Python object with an integer `dimension` and a method `embed(texts)` that
// returns one sequence of floats per text; `model_id` / `model_name`, `load` and `unload` are
// optional. The adapter reads the dimension and the name once, when the model is registered,
// and takes the interpreter lock itself for every call into Python, so the engine may call it
// from any thread, with or without the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/graph/embeddings/embedding_model.h"
#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// What the adapter reads of a model object once.
struct EmbedderInfo {
  std::optional<std::string> model_name;
  std::uint64_t dimension = 0;
};

// Reads `dimension` (an int, or any object with __index__; its lookup and conversion errors are
// raised unchanged) and the model name: `model_id`, else `model_name`, whichever first is a
// non-empty str; errors while looking for the name are ignored.
EmbedderInfo embedder_info(PyObject* model);

class PyEmbedderAdapter final : public EmbeddingModel {
 public:
  PyEmbedderAdapter(EmbedderInfo info, PyRef model) noexcept;
  // Releasing the last holder never calls unload(). Without the interpreter lock the Python
  // reference is queued and released at the next entry from Python.
  ~PyEmbedderAdapter() override = default;

  std::uint64_t dimension() const override { return dimension_; }
  EmbedResult embed(const std::vector<std::string>& texts) override;
  std::optional<std::string> model_name() const override { return model_name_; }
  std::optional<std::string> load() override;
  void unload() noexcept override;

  PyObject* model_object() const noexcept { return model_.get(); }

  // Builds a model by calling `factory` with the embedder configuration (JSON text) as its one
  // argument. Failures come back as text carrying only the exception's display text, never the
  // configuration (it may hold credentials). Takes the interpreter lock itself.
  static std::variant<std::shared_ptr<EmbeddingModel>, std::string> from_factory(
      PyObject* factory, const std::string& config_json);

 private:
  std::optional<std::string> model_name_;
  PyRef model_;
  std::uint64_t dimension_;
};

// What a query embedding without a registered model raises, as RuntimeError.
extern const char* const kNoEmbedderMessage;

// Embeds one search text with the registered model (null: RuntimeError kNoEmbedderMessage).
// The model is loaded before and unloaded after; the interpreter lock is released around embed.
// A failing load or embed is raised as RuntimeError, a wrong number of vectors or a vector of
// the wrong width as ValueError.
std::vector<float> embed_query_text(const std::shared_ptr<EmbeddingModel>& model,
                                    const std::string& query);

// KnowledgeGraph.set_embedder(model).
PyRef kg_set_embedder(PyObject* self, const FastArgs& call);

// Test aid `_embedder_from_factory(factory, config)`: the failure text of
// PyEmbedderAdapter::from_factory, or the built model's query vector for the text "probe".
void add_embedder_test_hooks(PyObject* module);

// The docstring of KnowledgeGraph.set_embedder.
extern const char* const kSetEmbedderDoc;

}  // namespace tovlex::py
