// The embedding model of a served graph, built by the Python host: the server holds no embedding
// library of its own, so a manifest's `extensions.embedder` object is handed, as JSON text, to
// the factory the host passed to the server entry, and the model it returns is bound to every
// graph the server opens or builds.
//
// The factory is a plain callback here; the Python binding wraps the host's callable in it
// (taking the interpreter lock for the call), so this module never includes Python headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "engine/graph/embeddings/embedding_model.h"

namespace tovlex::quillet {
struct Manifest;
}

namespace tovlex::mcp_server {

// Takes the JSON text of `extensions.embedder`; gives the model or an error text.
using EmbedderFactory = std::function<std::variant<std::shared_ptr<EmbeddingModel>, std::string>(
    const std::string& config_json)>;
using EmbedderFactoryHandle = std::shared_ptr<const EmbedderFactory>;

// extensions.embedder: nothing (null) without a manifest or the key; the model the factory built
// otherwise. Refuses unless the manifest sets trust.allow_embedder. Throws quillet::Error.
std::shared_ptr<EmbeddingModel> parse_embedder_extension(const quillet::Manifest* manifest,
                                                         const EmbedderFactory* factory);

}  // namespace tovlex::mcp_server
