// The document checks and warnings made before anything is built. The format settings and the
// per-record key lists come with the file readers; until then every entry passes unremarked.
#include "engine/blueprint/build/stages.h"

namespace tovlex::blueprint {

std::optional<std::string> check_files(const Blueprint& /*bp*/) { return std::nullopt; }

std::optional<std::string> resolve_spec_inputs(const Blueprint& /*bp*/,
                                               std::string_view /*type_name*/,
                                               const NodeSpec& /*spec*/) {
  return std::nullopt;
}

void warn_unknown_document_keys(const Blueprint& /*bp*/, std::vector<std::string>& /*warnings*/) {}

void warn_declared_type_names(const Blueprint& /*bp*/, std::vector<std::string>& /*warnings*/) {}

}  // namespace tovlex::blueprint
