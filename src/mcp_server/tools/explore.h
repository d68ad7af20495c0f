// `explore`: one Markdown map of a code graph for a free-text topic (the exploration digest),
// with the options an agent may set. Failures are ordinary text answers.
#pragma once

#include <optional>
#include <string>

#include "engine/introspection/explore_digest.h"
#include "mcp_server/tools/code_tools.h"

namespace tovlex::mcp_server {

// The digest options a call asks for; out-of-type values take the defaults.
explore::ExploreOptions explore_options_from_args(const Json& args);

// The text of one `explore` call; `arguments` may be absent or of any JSON type.
std::string explore_text(const std::optional<Json>& arguments, const ServedGraphAccess& access);

}  // namespace tovlex::mcp_server
