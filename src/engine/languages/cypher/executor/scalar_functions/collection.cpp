// Collection functions: size, length, head, last, reverse, coalesce and range.
//
// range builds a list from two numbers alone, so it settles the list's exact size first,
// refuses sizes past the collection safety limit, charges the query's budgets and only then
// allocates, once.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/utf8.h"
#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"
#include "engine/formats/records/debug_text.h"
#include "engine/datatypes/prop_map.h"

namespace tovlex::cypher {

namespace {

// Each list item is counted at this size against the collection safety limit.
constexpr std::uint64_t kRangeItemBytes = 32;
// The limit is inclusive: range(1, 8388608) passes the check in range_fn, and one more item is
// refused.
constexpr std::uint64_t kRangeMaxItems = 8'388'608;  // 256 MiB at 32 bytes per item

enum class CollectionFn { Size, Length, Head, Last, Reverse, Coalesce, Range };

// Matches exact lower-case names, the form call_scalar_function passes on. Switching on the length
// first leaves at most three string comparisons, so a name that belongs to another family is
// turned down cheaply. A new function needs its case under the right length here as well as in
// call_collection_function.
std::optional<CollectionFn> lookup_collection_fn(std::string_view n) noexcept {
  switch (n.size()) {
    case 4:
      if (n == "size") return CollectionFn::Size;
      if (n == "head") return CollectionFn::Head;
      if (n == "last") return CollectionFn::Last;
      break;
    case 5:
      if (n == "range") return CollectionFn::Range;
      break;
    case 6:
      if (n == "length") return CollectionFn::Length;
      break;
    case 7:
      if (n == "reverse") return CollectionFn::Reverse;
      break;
    case 8:
      if (n == "coalesce") return CollectionFn::Coalesce;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Texts count characters, not bytes. Null, numbers and other kinds without a size give null rather
// than an error.
Value size_fn(FunctionArgs& args) {
  require_leading_argument(args, "size");
  const Value v = args.eval(0);
  switch (v.tag()) {
    case ValueTag::List: return Value::int64(static_cast<std::int64_t>(v.as_list().size()));
    case ValueTag::Map: return Value::int64(static_cast<std::int64_t>(v.as_map()->size()));
    case ValueTag::String: return Value::int64(static_cast<std::int64_t>(char_count(v.as_str())));
    default: return Value::null();
  }
}

Value length_fn(FunctionArgs& args) {
  require_leading_argument(args, "length");
  // Asked before the argument is evaluated: when a hop count comes back, it is the answer and eval
  // is not called here.
  if (const auto hops = args.bound_path_length(0)) {
    return Value::int64(static_cast<std::int64_t>(*hops));
  }
  const Value v = args.eval(0);
  switch (v.tag()) {
    case ValueTag::String: return Value::int64(static_cast<std::int64_t>(char_count(v.as_str())));
    // A path's length is its number of relationships, so a path over three nodes gives 2.
    case ValueTag::Path: return Value::int64(static_cast<std::int64_t>(v.as_path().rels.size()));
    case ValueTag::List: return Value::int64(static_cast<std::int64_t>(v.as_list().size()));
    case ValueTag::Map: return Value::int64(static_cast<std::int64_t>(v.as_map()->size()));
    default: return Value::null();
  }
}

Value head_last_fn(FunctionArgs& args, bool head) {
  require_argument_count(args, 1, 1, head ? "head() requires 1 argument" : "last() requires 1 argument");
  const ValueList items = executor::value_as_list(args.eval(0));
  // front() and back() are undefined on an empty list, so this test has to come first; the answer
  // is then null.
  if (items.empty()) return Value::null();
  return head ? items.front() : items.back();
}

Value reverse_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "reverse() requires 1 argument");
  const Value v = args.eval(0);
  if (v.is_null()) return v;
  if (v.is_list()) {
    ValueList out = v.as_list();
    std::reverse(out.begin(), out.end());
    return Value::list(std::move(out));
  }
  // A text is read where it lies; other values are reversed as their text.
  std::string held;
  // Views either the string inside v or the one in held. Both are declared at function level
  // because the view is read until the end.
  std::string_view text;
  if (v.is_string()) {
    text = v.as_str();
  } else {
    held = compact_string(v);
    text = held;
  }
  const std::string_view trimmed = trim_unicode_white_space(text);
  // A text in square brackets, ignoring white space around it, is treated as a list: its items
  // change places, not its characters.
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    ValueList out = executor::value_as_list(v);
    std::reverse(out.begin(), out.end());
    return Value::list(std::move(out));
  }
  // Characters, not bytes, change places: each one is copied to the place its mirror takes,
  // so the result costs its own size and nothing per character.
  std::string out(text.size(), '\0');
  // With "aé", three bytes long, 'a' is read from byte 0 and lands in byte 2, then the two bytes
  // of 'é' land in bytes 0 and 1 in their own order. The loop relies on next_char moving pos past
  // the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    next_char(text, pos);
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(pos),
              out.end() - static_cast<std::ptrdiff_t>(pos));
  }
  return Value::string(out);
}

// Arguments are evaluated from left to right and only up to the first one that is not null; later
// ones are not evaluated. With no arguments the result is null.
Value coalesce_fn(FunctionArgs& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    Value v = args.eval(i);
    if (!v.is_null()) return v;
  }
  return Value::null();
}

std::int64_t range_argument_to_integer(const Value& v) {
  if (v.is_int64()) return v.as_int64();
  // A node id is an unsigned 32-bit integer: range(0, id(n)) counts like range(0, 7).
  if (v.is_unique_id()) return static_cast<std::int64_t>(v.as_unique_id());
  if (v.is_float64()) {
    const double d = v.as_float64();
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, the first value too large for the integer type.
    // Values from there on are clamped because casting them would be undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A step of 0.5 becomes 0, which
    // range_fn refuses.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string_view s = v.as_str();
    // At most one sign is removed, so "+-5", a lone "-" and the empty text all fail the digit
    // test.
    std::string_view digits = s.substr(!s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0);
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    std::int64_t out = 0;
    if (ok) {
      // from_chars accepts a leading minus but not a plus, so only the plus is skipped. Reading
      // s[0] is valid because ok implies at least one digit.
      const char* first = s.data() + (s[0] == '+' ? 1 : 0);
      const auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
      // Digits beyond the 64-bit range set ec and end in the failure below, whereas floats that
      // large are clamped.
      ok = ec == std::errc() && end == s.data() + s.size();
    }
    if (!ok) function_failure(fmt::format("Cannot convert '{}' to integer", s));
    return out;
  }
  function_failure(fmt::format("Expected integer, got {}", debug_text(v)));
}

Value range_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 3, "range() requires 2 or 3 arguments: range(start, end[, step])");
  const std::int64_t start = range_argument_to_integer(args.eval(0));
  const std::int64_t end = range_argument_to_integer(args.eval(1));
  const std::int64_t step = args.size() == 3 ? range_argument_to_integer(args.eval(2)) : 1;
  if (step == 0) function_failure("range() step must not be zero");

  // 128 bits are needed because the distance between two 64-bit bounds can reach 2^64 - 1, and the
  // count is one more. range(0, 10, 3) gives 10 / 3 + 1 = 4 items: 0, 3, 6, 9. Bounds that run
  // against the step leave 0, hence an empty list.
  unsigned __int128 count = 0;
  if (step > 0 && end >= start) {
    count = static_cast<unsigned __int128>((static_cast<__int128>(end) - start) / step) + 1;
  } else if (step < 0 && start >= end) {
    // The step is widened before it is negated, since the smallest 64-bit integer has no positive
    // counterpart in 64 bits.
    count = static_cast<unsigned __int128>((static_cast<__int128>(start) - end) /
                                           -static_cast<__int128>(step)) + 1;
  }
  // Must precede the narrowing below: a count of 2^64, from the full integer range with step 1 or
  // -1, would turn into 0.
  if (count > std::numeric_limits<std::uint64_t>::max()) {
    function_failure("range() cardinality exceeds this platform's limits");
  }
  const auto n = static_cast<std::uint64_t>(count);
  // 2^59 items of 32 bytes make 2^64 bytes, so this keeps the byte product in the next message
  // from wrapping.
  if (n >= (std::uint64_t{1} << 59)) function_failure("range() allocation size overflow");
  if (n > kRangeMaxItems) {
    function_failure(fmt::format(
        "range() would materialize {} items ({} bytes), exceeding the 256 MiB collection safety "
        "limit",
        n, n * kRangeItemBytes));
  }
  args.charge_work_units(n, "range()");
  args.charge_collection_items(n, "range()");
  args.check_deadline_and_cancel();

  ValueList out;
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    function_failure(fmt::format("range() cannot allocate {} items", n));
  }
  std::int64_t value = start;
  for (std::uint64_t i = 0; i < n; ++i) {
    args.check_deadline(i);
    out.push_back(Value::int64(value));
    // The step is not added after the last item. A range ending at the largest integer would
    // otherwise overflow and fail although all its items fit.
    if (i + 1 < n && __builtin_add_overflow(value, step, &value)) {
      function_failure("range() value overflow");
    }
  }
  return Value::list(std::move(out));
}

}  // namespace

// An empty optional means the name is not from this family, and route asks the next one. A null
// Value is still an answer and ends the search.
std::optional<Value> call_collection_function(std::string_view name, FunctionArgs& args) {
  const auto fn = lookup_collection_fn(name);
  if (!fn) return std::nullopt;
  switch (*fn) {
    case CollectionFn::Size: return size_fn(args);
    case CollectionFn::Length: return length_fn(args);
    case CollectionFn::Head: return head_last_fn(args, true);
    case CollectionFn::Last: return head_last_fn(args, false);
    case CollectionFn::Reverse: return reverse_fn(args);
    case CollectionFn::Coalesce: return coalesce_fn(args);
    case CollectionFn::Range: return range_fn(args);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
