// Presenting agent envelopes within a byte budget, retaining what does not fit, and expanding
// retained results.
//
// An envelope is wrapped in a tool-result document (content, isError, structuredContent). The
// response budget of the tool framework turns an oversized document into a preview; the full
// envelope goes to the on-disk cache under a handle, and the preview is rewritten for an agent
// that works from a shell: the handle in place of the in-process id, every proposed expansion
// as a ready `tovlex response expand …` line, and commands for the envelope's navigation
// targets. What still does not fit loses optional preview members in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillet/response_budget.h"

namespace tovlex::quillet {
class RetainedResultStore;
}

namespace tovlex::cli::agent_response {

using Json = nlohmann::json;

// The byte budget of one agent response: an optional max_bytes (at least 4096) or full mode.
using ResponseControls = quillet::ResponseOptions;

inline constexpr std::string_view kExpansionName = "expand_cli_response";
inline constexpr std::string_view kCliOwner = "cli";
inline constexpr std::string_view kCliToolName = "cypher";
inline constexpr std::size_t kPresentedDomainCommands = 7;

Json tool_result(const Json& envelope, bool is_error);
std::optional<std::string> preview_result_id(const Json& document);
Json present_retained_preview(Json document, std::string_view handle, const Json& envelope);
Json domain_target(std::string_view purpose, std::string_view json_pointer, std::uint64_t offset,
                   std::string_view handle);
std::string expand_command(std::string_view handle, std::string_view step_key, const Json& step);
std::string shell_quote(std::string_view text);
void shrink_preview(Json& document, std::uint64_t max_bytes, std::size_t minimum_domain_commands);
std::uint64_t json_byte_len(const Json& value);
// The last step of a session response: `op`, `id` (when the request had one) and the budget.
Json finish_jsonl_response(Json response, std::string_view op, const Json* id,
                           const ResponseControls& controls);

// The value unchanged when it fits, is asked for whole, holds non-text content or is too large to
// retain; else a bounded page whose budget metadata names a new entry of `store` (which must be
// new and empty).
Json bounded_result(quillet::RetainedResultStore& store, const Json& identity, Json value,
                    const ResponseControls& controls);

// The response to print for `envelope`. Never fails: a cache that cannot be used gives the whole
// result with a retention warning. `cache_dir` is asked for only when the result must be
// retained, so a result that fits its budget needs no cache at all.
Json retain_and_present(const std::function<std::string()>& cache_dir,
                        const std::string& namespace_, const Json& envelope, bool is_failure,
                        const ResponseControls& controls);
// The same with the cache directory given.
Json retain_and_present(const std::string& cache_dir, const std::string& namespace_,
                        const Json& envelope, bool is_failure, const ResponseControls& controls);

// One page of the retained result `handle` at `path` and `offset`, or the failure.
Json expand_retained(const std::string& cache_dir, std::string_view handle, std::string_view path,
                     std::uint64_t offset, const ResponseControls& controls);
// The same with an explicit clock reading (seconds since the epoch).
Json expand_retained_at(const std::string& cache_dir, std::string_view handle,
                        std::string_view path, std::uint64_t offset,
                        const ResponseControls& controls, std::uint64_t now);

// The document a failed expansion is answered with; `message` holds the causes joined by ": ".
Json expansion_failure_document(std::string_view message);

}  // namespace tovlex::cli::agent_response
