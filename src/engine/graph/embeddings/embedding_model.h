// The engine's view of an embedding model: something that turns texts into vectors.
//
// The engine never links a model library. A host program supplies a model (the Python binding
// wraps any object with `dimension` and `embed`), and the engine holds it as a
// std::shared_ptr<EmbeddingModel>: the handle that registered it, the snapshots made from that
// handle and every statement or embedding run in progress each keep their own reference, so a
// model replaced or unbound meanwhile stays alive until the last of them is done.
//
// Implementations must be callable from any thread; the engine calls them on whatever thread
// plans or runs the statement and takes no lock around them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovlex {

// The answer of one embed call: one vector per text, in order, or the model's failure text.
struct EmbedResult {
  std::vector<std::vector<float>> vectors;
  std::optional<std::string> failure;

  static EmbedResult success(std::vector<std::vector<float>> vectors) {
    return EmbedResult{std::move(vectors), std::nullopt};
  }
  static EmbedResult failed(std::string text) { return EmbedResult{{}, std::move(text)}; }
  bool ok() const noexcept { return !failure.has_value(); }
};

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  // The width of every vector the model produces.
  virtual std::uint64_t dimension() const = 0;
  // One vector per text, in order. The model is not trusted: callers check the number of
  // vectors, their widths and their values.
  virtual EmbedResult embed(const std::vector<std::string>& texts) = 0;
  // The model's name, when it has one.
  virtual std::optional<std::string> model_name() const = 0;
  // Prepares the model before a use; nothing on success, else the failure text.
  virtual std::optional<std::string> load() = 0;
  // Releases what load() prepared, after a use whatever its outcome. Never fails.
  virtual void unload() noexcept = 0;
};

}  // namespace tovlex
