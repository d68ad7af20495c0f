// The graph server's preview builder for the framework's "_meta" / "quillet/preview" entry.
//
// Tool results can be trimmed by the response budget, with the full result retained for
// expansion. The preview is a small, bounded object that tells the agent what the full result
// holds and where (as JSON pointers) its complete data remains: for a Cypher result envelope and
// for a failed call without structured content. Every other result gets null.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

inline constexpr std::size_t kPreviewListItems = 8;
inline constexpr std::size_t kPreviewTextChars = 256;

// The preview of one tool result (the serialised result object). Never fails.
nlohmann::json preview_hook(std::string_view tool, const nlohmann::json& arguments,
                            const nlohmann::json& result);

// Sets the options' result-postprocess hook to preview_hook, replacing any earlier one.
quillet::McpServerOptions& install_preview_hook(quillet::McpServerOptions& options);

}  // namespace tovlex::mcp_server
