// The keys a manifest mapping may hold: a key that nothing reads stops the start with a message
// that names it and the keys it may have meant, so a misspelled setting never falls back to the
// default in silence (a write scope that scopes nothing, a tool list that lists nothing).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex::quillet {
struct Manifest;
}

namespace tovlex::mcp_server {

// The extension keys the manifest's skills test with `applies_when: extension_enabled:` (its
// inline skills, its skill folders and the project folder beside it). A folder that cannot be
// read gives nothing here: the skill build names it.
std::vector<std::string> skill_extension_names(const quillet::Manifest& manifest);

// The keys among `known` that `key` may have meant: a spelling one or two edits away (a letter
// dropped, added, changed or two swapped), or the same key in another case.
std::string close_keys(std::string_view key, std::span<const std::string_view> known);

// Throws quillet::Error for the first key of `mapping` (when it is a mapping) outside `known`:
// "{where}.{key} is not a key this server reads — did you mean …? The keys of {where}: …".
void refuse_unknown_keys(const nlohmann::json& mapping, std::string_view where,
                         std::span<const std::string_view> known);

}  // namespace tovlex::mcp_server
