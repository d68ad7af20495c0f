/*
 * Keeps oversized tool results in a bounded in-memory store and serves parts of them on request.
 * On the way out, budget_tool_result measures a finished result, makes room, records it with its
 * payload and answers with a preview. On the way back, read_expansion turns the agent's arguments
 * into an Expansion, and answer_expansion finds the record by owner and id and cuts out the
 * requested value. Both paths drop expired records before they use the store, and both expect the
 * caller to hold its mutex. Refusals are thrown as InvalidParams.
 */
#include "quillet/retained.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/datatypes/format.h"

namespace tovlex::quillet {

void RetainedResultStore::drop_expired(Clock::time_point now) {
  // The cast truncates to whole seconds, so a record aged 599.9 s counts as 599 and stays, while
  // one aged exactly 600 s goes.
  const auto expired = [&](const RetainedResult& r) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - r.created_at).count() >=
           static_cast<std::int64_t>(response_budget::kRetentionSeconds);
  };
  for (auto it = records_.begin(); it != records_.end();) {
    if (expired(*it)) {
      // The size must be subtracted before the erase, which destroys the record that holds it.
      total_bytes_ -= it->retained_bytes;
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

// Must run before push. With 32 records held, one is dropped so that the new one becomes the 32nd.
// With 30,000,000 bytes held and 5,000,000 incoming, the oldest go until at most 28,554,432
// remain. The emptiness test comes first because front() on an empty deque is undefined; an
// incoming size above the limit would therefore empty the store and still return.
void RetainedResultStore::make_room(std::uint64_t incoming_bytes) {
  // Both sizes are far below the 64-bit range (a record never exceeds the byte limit).
  while (!records_.empty() && (records_.size() >= response_budget::kMaxRetained ||
                               incoming_bytes + total_bytes_ > response_budget::kMaxRetainedBytes)) {
    total_bytes_ -= records_.front().retained_bytes;
    records_.pop_front();
  }
}

// The first id is "r1". Dropping records does not lower the counter, so an old id cannot come to
// name a newer result.
std::string RetainedResultStore::next_id() { return fmt::format("r{}", ++counter_); }

void RetainedResultStore::push(RetainedResult record) {
  // Read the size before the move. The same retained_bytes is subtracted when the record leaves,
  // so it must not change while the record is stored.
  total_bytes_ += record.retained_bytes;
  records_.push_back(std::move(record));
}

// Another owner's id gives the same null as an unknown id, so a caller cannot tell the two apart.
// The pointer leads into the deque, and erasing records can invalidate it: call drop_expired
// before the lookup, not after.
const RetainedResult* RetainedResultStore::find(std::string_view owner,
                                                std::string_view result_id) const {
  for (const RetainedResult& r : records_) {
    if (r.owner == owner && r.result_id == result_id) return &r;
  }
  return nullptr;
}

// ---- readers -----------------------------------------------------------------------------

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      return fmt::format("floating point `{}`", format_float_type_error(v.get<double>()));
    }
    case Json::value_t::string:
      // Dumping adds the quotes and escapes; the replace handler substitutes invalid UTF-8, where
      // the default handler would throw in the middle of building a message.
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

namespace {

constexpr std::string_view kUnsignedName = "usize";

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  throw InvalidParams(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}

// A non-negative number can be stored as signed when code rather than the parser built it, so both
// integer kinds are accepted. -1 is refused as an invalid value, and 5.0 as an invalid type
// because it is a float.
std::uint64_t read_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    throw InvalidParams(fmt::format("invalid value: {}, expected {}", describe_found(v), kUnsignedName));
  }
  invalid_type(v, kUnsignedName);
}

ResponseMode mode_named(const std::string& name) {
  if (name == "bounded") return ResponseMode::Bounded;
  if (name == "full") return ResponseMode::Full;
  throw InvalidParams(fmt::format("unknown variant `{}`, expected `bounded` or `full`", name));
}

// Accepts "full" or the single-key map {"full": null}. The key is checked before its value, so
// {"full": 1} passes the name test and is then refused with "invalid type: integer `1`, expected
// unit".
ResponseMode read_mode(const Json& v) {
  if (v.is_string()) return mode_named(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) throw InvalidParams("invalid value: map, expected map with a single key");
    const ResponseMode mode = mode_named(v.begin().key());
    if (!v.begin().value().is_null()) invalid_type(v.begin().value(), "unit");
    return mode;
  }
  invalid_type(v, "string or map");
}

std::optional<std::uint64_t> read_max_bytes(const Json& v) {
  // An explicit null reads like an absent field, leaving effective_max_bytes to supply the
  // default.
  if (v.is_null()) return std::nullopt;
  return read_unsigned(v);
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

}  // namespace

ResponseOptions read_response_options(const Json& value) {
  ResponseOptions out;
  if (value.is_object()) {
    // Members come in key order, so when both are bad the complaint about max_bytes is the one
    // reported.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "mode") {
        out.mode = read_mode(it.value());
      } else if (it.key() == "max_bytes") {
        out.max_bytes = read_max_bytes(it.value());
      } else {
        throw InvalidParams(
            fmt::format("unknown field `{}`, expected `mode` or `max_bytes`", it.key()));
      }
    }
    return out;
  }
  // The positional form: ["full"] sets the mode, and [] keeps both defaults. Elements are read
  // before the length is checked, so a bad first element is reported ahead of a surplus third.
  if (value.is_array()) {
    if (value.size() > 0) out.mode = read_mode(value[0]);
    if (value.size() > 1) out.max_bytes = read_max_bytes(value[1]);
    if (value.size() > 2) {
      throw InvalidParams(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  invalid_type(value, "struct ResponseOptions");
}

Expansion read_expansion(const Json& arguments) {
  Expansion out;
  if (arguments.is_object()) {
    // Tracks presence apart from content, so an empty result_id still counts as given and fails
    // later at the lookup.
    bool have_id = false;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      const std::string& key = it.key();
      if (key == "result_id") {
        out.result_id = read_string(it.value());
        have_id = true;
      } else if (key == "path") {
        out.path = read_string(it.value());
      } else if (key == "offset") {
        out.offset = read_unsigned(it.value());
      } else if (key == "response") {
        out.response = read_response_options(it.value());
      } else {
        throw InvalidParams(fmt::format(
            "unknown field `{}`, expected one of `result_id`, `path`, `offset`, `response`", key));
      }
    }
    if (!have_id) throw InvalidParams("missing field `result_id`");
    return out;
  }
  if (arguments.is_array()) {
    const std::size_t n = arguments.size();
    // Unlike the options array, this one may not be empty, because result_id has no default.
    if (n == 0) throw InvalidParams("invalid length 0, expected struct Expansion with 4 elements");
    out.result_id = read_string(arguments[0]);
    if (n > 1) out.path = read_string(arguments[1]);
    if (n > 2) out.offset = read_unsigned(arguments[2]);
    if (n > 3) out.response = read_response_options(arguments[3]);
    if (n > 4) {
      throw InvalidParams(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return out;
  }
  invalid_type(arguments, "struct Expansion");
}

// ---- answering ---------------------------------------------------------------------------

Json answer_expansion(RetainedResultStore& store, const Expansion& expansion,
                      std::string_view owner, std::string_view expansion_name,
                      RetainedResultStore::Clock::time_point now) {
  if (auto refusal = check_response_options(expansion.response)) throw InvalidParams(*refusal);
  store.drop_expired(now);
  const RetainedResult* record = store.find(owner, expansion.result_id);
  if (record == nullptr) {
    throw InvalidParams(
        "Result unavailable in this session (expired or evicted). The original operation was "
        "not rerun.");
  }
  const Json* selected = response_budget::resolve_pointer(record->payload, expansion.path);
  if (selected == nullptr) throw InvalidParams("No value at that JSON Pointer");
  // An offset equal to the count is accepted as the end position: for a 10-character string, 10
  // passes and 11 is refused.
  if (expansion.offset > response_budget::unit_count(*selected)) {
    throw InvalidParams("offset is beyond the selected value");
  }
  if (expansion.response.mode == ResponseMode::Full) {
    if (expansion.offset != 0) throw InvalidParams("full mode requires offset 0");
    // The empty path returns the stored result itself, not the payload derived from it, so its
    // original shape is kept.
    if (expansion.path.empty()) return record->result;
    const auto is_error = record->result.is_object() ? record->result.find("isError")
                                                     : record->result.end();
    // The object test comes first because is_error is only a real lookup for objects. A missing or
    // non-boolean isError counts as false.
    const bool error_flag = record->result.is_object() && is_error != record->result.end() &&
                            is_error->is_boolean() && is_error->get<bool>();
    // The value is sent as JSON text, so a selected string arrives with its quotes and escapes.
    return text_tool_result_json(selected->dump(-1, ' ', false, Json::error_handler_t::replace),
                                 error_flag);
  }
  return response_budget::apply(*record, expansion.path, expansion.offset,
                                expansion.response.effective_max_bytes(), expansion_name);
}

Json budget_tool_result(RetainedResultStore& store, const BudgetedCall& call, Json result,
                        RetainedResultStore::Clock::time_point now) {
  using namespace response_budget;
  store.drop_expired(now);
  const std::uint64_t budget = call.options.effective_max_bytes();
  if (call.options.mode == ResponseMode::Full) return result;
  // Counting stops just past the budget, so a huge result is not measured in full merely to learn
  // that it is too big.
  if (serialized_len_capped(result, budget) <= budget) return result;
  if (content_blocks(result)) return result;
  Json payload = preview_payload(result);
  // Each part is measured only up to just past the limit: one part past it puts the sum past
  // it, and below it the sum is exact.
  constexpr std::uint64_t kCap = kMaxRetainedBytes;
  // Result, payload and scope are summed because the record holds all three: a 20,000,000-byte
  // result with a 15,000,000-byte payload is over the limit, though each alone is under it.
  const std::uint64_t retained = serialized_len_capped(result, kCap) +
                                 serialized_len_capped(payload, kCap) +
                                 serialized_len_capped(call.scope, kCap);
  if (retained > kMaxRetainedBytes) {
    mark_returned_whole(result, budget, kReasonOverCapacity);
    return result;
  }
  // The check above guarantees that the incoming size fits an empty store, which make_room relies
  // on.
  store.make_room(retained);
  // result and payload are moved from here, so later steps must read them through record.
  RetainedResult record{store.next_id(),   std::string(call.tool), now,
                        call.scope,        std::move(result),      std::move(payload),
                        std::string(call.owner), retained};
  // The preview is built before the record moves into the store, while the local is still intact;
  // it needs the id assigned above for its expansion calls.
  Json answer = apply(record, "", 0, budget, call.expansion_name);
  store.push(std::move(record));
  return answer;
}

// ---- the expansion tool ------------------------------------------------------------------

std::string expand_response_name(FunctionRef<bool(std::string_view)> route_exists) {
  // Each candidate is tested again after it grows: if "expand_response" and "expand_response_" are
  // both taken, the name becomes "expand_response__".
  std::string name(kExpandResponseName);
  while (route_exists(name)) name.push_back('_');
  return name;
}

namespace response_budget {
Json expansion_input_schema() {
  // Keep this in step with read_expansion: the same four fields, offset defaulting to 0, path to
  // empty, and unknown fields refused. Json::array makes the single required name an explicit
  // list.
  return Json{{"additionalProperties", false},
              {"properties",
               {{"offset", {{"default", 0}, {"minimum", 0}, {"type", "integer"}}},
                {"path", {{"default", ""}, {"type", "string"}}},
                {"response", response_schema()},
                {"result_id", {{"type", "string"}}}}},
              {"required", Json::array({"result_id"})},
              {"type", "object"}};
}
}  // namespace response_budget

// Pass the same name that previews receive as expansion_name, since their ready-made calls address
// the tool by it.
Json expand_response_definition(std::string_view name) {
  return Json{
      {"annotations", {{"idempotentHint", true}, {"readOnlyHint", true}}},
      {"description",
       "Inspect retained output without rerunning a tool. Use result_id from a preview; path is "
       "a JSON Pointer into its payload; offset selects items/fields/Unicode characters. "
       "response.mode=full returns the original inline result (empty path) or a complete "
       "selected value. Results are session-scoped and expire/evict as disclosed in the "
       "preview."},
      {"inputSchema", response_budget::expansion_input_schema()},
      {"name", name}};
}

}  // namespace tovlex::quillet
