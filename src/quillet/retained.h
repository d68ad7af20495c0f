// Retained results and the expansion tool.
//
// A result too large for its budget is kept whole for ten minutes in a RetainedResultStore,
// and the agent reads any omitted part of it through the expansion tool; an expansion never
// runs the producing tool again. Records live in memory only and end with their store.
//
// This header carries whole JSON values and so includes the full nlohmann header: include it
// only where results are retained or expanded.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/util/deadline.h"
#include "engine/util/fork_safety.h"
#include "engine/util/function_ref.h"
#include "quillet/response_budget.h"

namespace tovlex::quillet {

// A refusal that the protocol layer reports as invalid params (JSON-RPC -32602) with this
// message.
class InvalidParams : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RetainedResult {
  std::string result_id;  // "r{n}", never reused within a store
  std::string tool;
  Deadline::Clock::time_point created_at{};
  Json scope;    // the call's arguments without the response options; null without arguments
  Json result;   // the full result as it was about to be returned
  Json payload;  // response_budget::preview_payload of the result
  std::string owner;  // who may expand it: a client session's key, or "cli"
  std::uint64_t retained_bytes = 0;
};

// The records of retained results, oldest first. The store itself does no locking: its user
// holds mutex() for the whole budget step of a call (retention, eviction, lookup and
// response_budget::apply), so a record being expanded cannot be evicted meanwhile.
class RetainedResultStore {
 public:
  using Clock = Deadline::Clock;

  std::mutex& mutex() { return mutex_; }

  // Drops every record whose age in whole seconds has reached the lifetime. Run first whenever
  // the store is used.
  void drop_expired(Clock::time_point now);
  // Drops the oldest records while the store is full, or while the incoming record would take
  // the total over the byte limit.
  void make_room(std::uint64_t incoming_bytes);
  // Raises the counter and gives the next id.
  std::string next_id();
  void push(RetainedResult record);
  const RetainedResult* find(std::string_view owner, std::string_view result_id) const;

  std::size_t size() const { return records_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  ForkSafeMutex<fork_safety::Rank::Tools> mutex_;
  std::deque<RetainedResult> records_;
  std::uint64_t counter_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The input of the expansion tool.
struct Expansion {
  std::string result_id;
  std::string path;
  std::uint64_t offset = 0;
  ResponseOptions response;
};

// How a reader message describes a value it found: "null", "boolean `true`", "integer `1`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_found(const Json& value);

// The readers of the response options and of an expansion request. A value that does not read
// throws InvalidParams with the reader's message ("unknown field `budget`, expected `mode` or
// `max_bytes`", "missing field `result_id`", ...); the range rules are checked afterwards.
ResponseOptions read_response_options(const Json& value);
Expansion read_expansion(const Json& arguments);

// Answers an expansion for `owner`, the store's mutex held. Refusals throw InvalidParams and
// leave the records as they were (expired ones excepted, which are dropped first).
Json answer_expansion(RetainedResultStore& store, const Expansion& expansion,
                      std::string_view owner, std::string_view expansion_name,
                      RetainedResultStore::Clock::time_point now);

// One finished tool call about to be budgeted.
struct BudgetedCall {
  std::string_view tool;
  const Json& scope;
  std::string_view owner;
  ResponseOptions options;
  std::string_view expansion_name;
};

// The budget step after a tool has answered, the store's mutex held: the result unchanged when
// the options say full, when it fits, or when it holds non-text content; marked and returned
// whole when it is too large to retain; otherwise retained and answered with a preview.
Json budget_tool_result(RetainedResultStore& store, const BudgetedCall& call, Json result,
                        RetainedResultStore::Clock::time_point now);

inline constexpr std::string_view kExpandResponseName = "expand_response";

// "expand_response" with "_" appended while a route holds the name, so the expansion tool never
// shadows a registered tool. `route_exists` answers for the router's routes (an excluded name
// counts as free).
std::string expand_response_name(FunctionRef<bool(std::string_view)> route_exists);

namespace response_budget {

Json expansion_input_schema();

struct Preview {
  Json node;
  std::uint64_t end = 0;  // the offset after what the node shows, for paging
};

// The preview tree of `value` within about `budget` bytes: the value whole, a summary, a string
// excerpt or a page of an array or object, every node naming its value by a JSON Pointer.
Preview build_preview(const Json& value, std::string_view path, std::uint64_t offset,
                      std::uint64_t budget, std::uint64_t depth);

}  // namespace response_budget

// The expansion tool's MCP definition under `name`.
Json expand_response_definition(std::string_view name);

}  // namespace tovlex::quillet
