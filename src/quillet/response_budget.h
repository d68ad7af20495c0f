// The response budget: every tool result is measured in compact JSON bytes, and one that is
// over its budget reaches the agent as a bounded preview whose omitted parts can be expanded
// later from the retained whole, without the tool being run again.
//
// This file holds the measures, the preview tree of one JSON value, the preview envelope and
// the bisection that fits it into the budget. It knows nothing of servers or sessions: the
// framework's tools/call path and the command line's agent responses both build on it, each
// with its own expansion tool name.
//
// JSON values are nlohmann::json, whose objects keep members in byte order of their keys; every
// serialisation and every size uses that order and the compact form.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/util/deadline.h"

namespace tovlex::quillet {

using Json = nlohmann::json;

namespace response_budget {

inline constexpr std::uint64_t kDefaultMaxBytes = 16384;
inline constexpr std::uint64_t kMinMaxBytes = 4096;
// Budgets below this give a summary node instead of a page.
inline constexpr std::uint64_t kSummaryBelow = 80;
// Nodes at this depth or deeper are summarised unless they fit whole.
inline constexpr std::uint64_t kMaxDepth = 6;
inline constexpr std::uint64_t kArraySample = 8;
inline constexpr std::uint64_t kItemOverhead = 80;
inline constexpr std::uint64_t kMinPerItem = 400;
inline constexpr std::uint64_t kMaxPerItem = 1600;
inline constexpr std::uint64_t kMaxPageItems = 64;
inline constexpr std::uint64_t kPerField = 400;
inline constexpr std::uint64_t kMaxPageFields = 12;
inline constexpr std::uint64_t kScopeBudget = 400;
inline constexpr std::uint64_t kMaxTail = 512;

// The retention limits the envelope discloses and the stores enforce.
inline constexpr std::uint64_t kRetentionSeconds = 600;
inline constexpr std::size_t kMaxRetained = 32;
inline constexpr std::uint64_t kMaxRetainedBytes = 33554432;

inline constexpr std::string_view kBudgetMetaKey = "quillet/response_budget";
inline constexpr std::string_view kPreviewMetaKey = "quillet/preview";

inline constexpr std::string_view kReasonEnvelopeTooLarge =
    "Expansion metadata cannot fit the budget; original result returned intact.";
inline constexpr std::string_view kReasonOverCapacity =
    "Result exceeds the 32 MiB retention capacity. Returned intact to preserve evidence without "
    "rerunning the operation. Request narrower output on future calls.";

}  // namespace response_budget

// Per-call output budget.
enum class ResponseMode : std::uint8_t { Bounded, Full };

struct ResponseOptions {
  ResponseMode mode = ResponseMode::Bounded;
  std::optional<std::uint64_t> max_bytes;

  std::uint64_t effective_max_bytes() const {
    return max_bytes.value_or(response_budget::kDefaultMaxBytes);
  }
};

// The refusal text of options that read but break a rule ("max_bytes must be at least 4096",
// then "full mode cannot also specify max_bytes"), or nothing when they are acceptable.
std::optional<std::string> check_response_options(const ResponseOptions& options);

struct RetainedResult;

namespace response_budget {

// The response-options schema that listings add to every tool and the expansion tool's input
// schema carries as "response".
Json response_schema();

// Bytes of the compact serialisation, counted without keeping the text.
std::uint64_t serialized_len(const Json& value);
// The same, except that counting stops once it is past `cap`: the exact size when it is at
// most `cap`, otherwise some number above `cap`.
std::uint64_t serialized_len_capped(const Json& value, std::uint64_t cap);

// The deepest nesting of arrays and objects in a JSON text, brackets inside strings not counted;
// the count stops once it is past `stop_above`. Malformed text is counted as far as it goes.
std::uint64_t nesting_depth(std::string_view text,
                            std::uint64_t stop_above = std::numeric_limits<std::uint64_t>::max());

// The units offsets and totals count in: characters of a string (bytes that are not UTF-8
// continuation bytes), items of an array, members of an object, 1 for anything else.
std::uint64_t unit_count(const Json& value);

// True when the result holds a content block that is not text (images, audio and resources are
// never previewed).
bool content_blocks(const Json& result);

// The value previews and expansion paths address: structured content, else the parsed JSON or
// the text of a single text block, else the content blocks.
Json preview_payload(const Json& result);

// Marks a result returned whole although it exceeds `max_bytes`: the "_meta" marker and a
// leading text block naming the reason.
void mark_returned_whole(Json& result, std::uint64_t max_bytes, std::string_view reason);

// The value a JSON Pointer names (the empty pointer names the value itself), or null when the
// pointer is malformed or names nothing.
const Json* resolve_pointer(const Json& root, std::string_view pointer);

// A child's pointer: the segment escaped ("~" as "~0", then "/" as "~1") and appended.
std::string pointer_child(std::string_view path, std::string_view segment);

// build_preview (the preview tree of one value within about a byte budget) is declared in
// quillet/retained.h, beside the other operations that hand whole JSON values back.

// Renames "path" to "location" throughout a preview tree (overviews of values that are not the
// payload carry no expansion paths).
void rename_path_to_location(Json& node);

// What one envelope is built from.
struct EnvelopeContext {
  const Json& selected;
  std::string_view path;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = kDefaultMaxBytes;
  std::uint64_t full_size = 0;
  const RetainedResult& entry;
  std::string_view tool_name;
};

// A ready-made call of the expansion tool, sendable unchanged as tools/call parameters.
Json expansion_call(std::string_view tool_name, const RetainedResult& entry,
                    std::string_view path, std::uint64_t offset, std::string_view mode);

// The preview answer with inner budget `inner`.
Json build_envelope(const EnvelopeContext& ctx, std::uint64_t inner);

// The answer for `entry` at `path` and `offset` that fits `max_bytes`: the envelope with the
// largest inner budget that fits, or the full result marked as returned whole when not even the
// smallest envelope does. `path` must resolve inside the entry's payload.
Json apply(const RetainedResult& entry, std::string_view path, std::uint64_t offset,
           std::uint64_t max_bytes, std::string_view tool_name);

}  // namespace response_budget

// A text-only result: one text block and the error flag.
Json text_tool_result_json(std::string text, bool is_error);

}  // namespace tovlex::quillet
