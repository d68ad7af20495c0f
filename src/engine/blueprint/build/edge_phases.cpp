// The manual-node, foreign-key and junction stages and the steps after the build. They come
// with the relationship builds; until then they write nothing.
#include "engine/blueprint/build/stages.h"

namespace tovlex::blueprint {

std::optional<std::string> post_build(DirGraph& /*graph*/, const Blueprint& /*bp*/,
                                      const std::string& /*base_dir*/, const JobList& /*jobs*/,
                                      BuildReport& /*report*/, bool /*profile*/) {
  return std::nullopt;
}

namespace manual {
std::optional<std::string> load_manual_nodes(DirGraph& /*graph*/, const SpecList& /*core*/,
                                             const SpecList& /*sub*/, const InputsMap& /*inputs*/,
                                             BuildCache& /*cache*/, BuildReport& /*report*/) {
  return std::nullopt;
}
}  // namespace manual

namespace fk {
std::optional<std::string> load_fk_edges(DirGraph& /*graph*/, const JobList& /*jobs*/,
                                         const InputsMap& /*inputs*/, BuildCache& /*cache*/,
                                         BuildReport& /*report*/) {
  return std::nullopt;
}
}  // namespace fk

namespace junction {
std::optional<std::string> load_junction_edges(DirGraph& /*graph*/, const JobList& /*jobs*/,
                                               const InputsMap& /*inputs*/, BuildCache& /*cache*/,
                                               BuildReport& /*report*/) {
  return std::nullopt;
}
}  // namespace junction

}  // namespace tovlex::blueprint
