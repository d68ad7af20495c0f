// The node phase. The node build per specification comes with its own unit; until then no
// input is streamed and no node is written.
#include "engine/blueprint/build/stages.h"

namespace tovlex::blueprint::nodes {

bool should_stream(const SpecEntry& /*entry*/, const InputsMap& /*inputs*/) { return false; }

std::optional<std::string> build_all(DirGraph& /*graph*/, const SpecList& /*specs*/,
                                     const InputsMap& /*inputs*/, BuildCache& /*cache*/,
                                     BuildReport& /*report*/) {
  return std::nullopt;
}

}  // namespace tovlex::blueprint::nodes
