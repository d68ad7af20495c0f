/*
 * Turns the manifest's `extensions.embedder` object into a live embedding model by way of the
 * host's factory. The checks run from cheap to costly: presence of the key, the trust opt-in, the
 * object's shape, the library name, then the factory itself; the first that fails throws. The
 * object travels to the factory as JSON text, and the variant that comes back is unpacked into
 * either a model or an error. Nothing is kept between calls.
 */
#include "mcp_server/embedder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/debug_quote.h"
#include "mcp_server/json_kind.h"
#include "quillet/server/logging.h"
#include "quillet/server/manifest.h"

namespace tovlex::mcp_server {

namespace {

using Json = nlohmann::json;
using quillet::Error;
namespace log = quillet::log;

constexpr std::string_view kTarget = "tovlex_mcp_server::embedder";

}  // namespace

std::shared_ptr<EmbeddingModel> parse_embedder_extension(const quillet::Manifest* manifest,
                                                         const EmbedderFactory* factory) {
  if (manifest == nullptr || !manifest->extensions.is_object()) return nullptr;
  const auto it = manifest->extensions.find("embedder");
  if (it == manifest->extensions.end()) return nullptr;
  // The factory loads and runs code named by the manifest: only an operator's explicit opt-in
  // lets it.
  if (!manifest->trust.allow_embedder) {
    throw Error(
        "extensions.embedder is disabled unless the manifest explicitly sets "
        "trust.allow_embedder: true");
  }
  const Json& value = *it;
  if (!value.is_object()) {
    throw Error(fmt::format("extensions.embedder must be a mapping (got: {})", json_kind_notation(value)));
  }
  // A missing or non-string library is not refused here: it stays unset, the configuration still
  // goes to the factory as written, and the texts below print a placeholder in its place.
  std::optional<std::string> library;
  if (auto lib = value.find("library"); lib != value.end() && lib->is_string()) {
    library = lib->get<std::string>();
  }
  if (library == "fastembed-rs") {
    const auto model = value.find("model");
    if (model == value.end() || !model->is_string()) {
      throw Error("extensions.embedder.model is required for library: fastembed-rs");
    }
    throw Error(
        "extensions.embedder.library = \"fastembed-rs\" requires this binary to be built with the "
        "`fastembed` feature: this build does not have it. The default build leaves the library "
        "out because one of its dependencies fetches a prebuilt binary at build time, which fails "
        "unreliably. When the server runs from the Python package, use a Python embedding "
        "library instead (for example `library: sentence-transformers`, installed into that "
        "Python environment).");
  }
  // There are two ways of having no factory: a null pointer, and a std::function that holds no
  // target. Calling the latter would throw std::bad_function_call in place of this explanation.
  if (factory == nullptr || !*factory) {
    const std::string shown = library ? debug_quote(*library) : std::string("<a Python library>");
    throw Error(fmt::format(
        "extensions.embedder.library = {0} is a Python embedding library, and this server was "
        "started without an embedder factory to build it (`tovlex mcp` and the "
        "tovlex-mcp-server script pass none). Start the server from Python with "
        "tovlex._run_mcp_server(argv, embedder_factory=...), a callable that builds the model "
        "from the manifest's extensions.embedder object, with {0} installed into that Python "
        "environment; or use `library: fastembed-rs` with a build that has the `fastembed` "
        "feature.",
        shown));
  }
  std::string text;
  // dump() throws on strings that are not valid UTF-8, so the JSON library's exception is turned
  // into the Error type used for the other refusals.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    throw Error(fmt::format("serializing extensions.embedder failed: {}", e.what()));
  }
  auto built = (*factory)(text);
  // The string alternative is the factory's own error text. A null model is a third outcome that
  // the variant cannot rule out, so it is checked separately below.
  if (auto* failure = std::get_if<std::string>(&built)) {
    throw Error(fmt::format("python embedder construction failed: {}", *failure));
  }
  std::shared_ptr<EmbeddingModel> model = std::get<std::shared_ptr<EmbeddingModel>>(std::move(built));
  if (!model) throw Error("python embedder construction failed: the factory returned no model");
  log::event(log::Level::Info, kTarget, "registered python embedder",
             {{"library", library.value_or("none")}});
  return model;
}

}  // namespace tovlex::mcp_server
