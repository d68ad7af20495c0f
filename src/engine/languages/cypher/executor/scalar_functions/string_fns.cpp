// String functions: the openCypher ones (toUpper, toLower, toString, trim, ltrim, rtrim, left,
// right, substring, replace, split) and the text_* functions.
//
// Positions, lengths and counts are characters (Unicode scalar values). Most functions turn
// their text argument into a String first (any value becomes its compact string form); the
// other String arguments (delimiters, search texts, patterns) must already be Strings, and a
// wrong one gives Null rather than a failure.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/value_arith.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "engine/util/utf8.h"
#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"

namespace tovlex::cypher {

namespace {

// Implements the string functions behind one entry point, call_string_function, which maps a name
// to a StringFn through lookup_string_fn and hands the call to one evaluator. An evaluator checks
// its argument count, evaluates arguments through FunctionArgs into local Values, and then works
// on string views into those Values, so the locals must outlive the views. Offsets inside the code
// are bytes, advanced by next_char or byte_offset_of_char so that cuts fall between characters.
// split() and text_ngrams() measure their result and charge it to the query before building it,
// while replace() checks its size as it grows. The only state shared between calls here is the
// regular-expression cache used by text_match_regex().
enum class StringFn {
  ToUpper, ToLower, ToString, Trim, LTrim, RTrim, Left, Right, Substring, Replace, Split,
  Normalize, EditDistance, Jaccard, Ngrams, ContainsAny, StartsWithAny, MatchRegex,
};

// Switches on the length first, so a name is compared only with the few candidates of that size. A
// new name must go under the case for its exact length, or it is never found. The comparison is
// exact and the candidates are lower case, so "toUpper" has to arrive as "toupper". Aliases share
// an enumerator: "btrim" is Trim, and "touppercase" is ToUpper.
std::optional<StringFn> lookup_string_fn(std::string_view n) noexcept {
  switch (n.size()) {
    case 4:
      if (n == "trim") return StringFn::Trim;
      if (n == "left") return StringFn::Left;
      break;
    case 5:
      if (n == "btrim") return StringFn::Trim;
      if (n == "ltrim") return StringFn::LTrim;
      if (n == "rtrim") return StringFn::RTrim;
      if (n == "right") return StringFn::Right;
      if (n == "split") return StringFn::Split;
      break;
    case 7:
      if (n == "toupper") return StringFn::ToUpper;
      if (n == "tolower") return StringFn::ToLower;
      if (n == "replace") return StringFn::Replace;
      break;
    case 8:
      if (n == "tostring") return StringFn::ToString;
      break;
    case 9:
      if (n == "substring") return StringFn::Substring;
      break;
    case 11:
      if (n == "touppercase") return StringFn::ToUpper;
      if (n == "tolowercase") return StringFn::ToLower;
      if (n == "text_ngrams") return StringFn::Ngrams;
      break;
    case 12:
      if (n == "text_jaccard") return StringFn::Jaccard;
      break;
    case 14:
      if (n == "text_normalize") return StringFn::Normalize;
      break;
    case 16:
      if (n == "text_match_regex") return StringFn::MatchRegex;
      break;
    case 17:
      if (n == "text_contains_any") return StringFn::ContainsAny;
      break;
    case 18:
      if (n == "text_edit_distance") return StringFn::EditDistance;
      break;
    case 20:
      if (n == "text_starts_with_any") return StringFn::StartsWithAny;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Work between two looks at the query's deadline in the quadratic text functions.
constexpr std::size_t kCellsPerLimitCheck = std::size_t{1} << 20;

// The returned Value holds the text, so callers keep it in a local for as long as they use a view
// of it. Null is passed on for the caller to test, which lets a function evaluate its remaining
// arguments first.
Value eval_text(FunctionArgs& args, std::size_t i) { return coerce_to_string_or_null(args.eval(i)); }

// Decodes the text so that characters can be reached by index. The byte length is a sufficient
// reservation, as a character takes at least one byte.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
  return out;
}

// ---- openCypher text functions -----------------------------------------------------------

Value case_map(FunctionArgs& args, std::string_view name, bool upper) {
  require_leading_argument(args, name);
  const Value v = args.eval(0);
  if (!v.is_string()) return Value::null();
  return Value::string(upper ? to_upper_full(v.as_str()) : to_lower_full(v.as_str()));
}

// The two flags select the ends to trim, so trim, ltrim and rtrim share this body. Trimming only
// narrows the view; the one copy is made when the result is built.
Value trim_fn(FunctionArgs& args, std::string_view message, bool left, bool right) {
  require_argument_count(args, 1, 1, message);
  const Value v = eval_text(args, 0);
  if (v.is_null()) return v;
  std::string_view s = v.as_str();
  if (left) s = trim_unicode_white_space_left(s);
  if (right) s = trim_unicode_white_space_right(s);
  return Value::string(s);
}

// Both arguments are evaluated before either is tested, so a failure in the length expression
// surfaces even when the text is Null.
Value left_right(FunctionArgs& args, bool left) {
  require_argument_count(args, 2, 2,
                         left ? "left() requires 2 arguments: string, length"
                              : "right() requires 2 arguments: string, length");
  const Value text = eval_text(args, 0);
  const Value n = args.eval(1);
  if (text.is_null() || !n.is_int64()) return Value::null();
  const std::string_view s = text.as_str();
  const std::int64_t len = n.as_int64();
  // A negative length returns the whole text, not an empty one. This must come before the casts to
  // unsigned types below, where a negative value would turn into a huge one.
  if (len < 0) return text;
  if (left) return Value::string(s.substr(0, byte_offset_of_char(s, static_cast<std::size_t>(len))));
  const std::size_t count = char_count(s);
  // right() is done by skipping characters from the front: for "hello" and 2, count is 5, skip is
  // 3 and "lo" remains. A length beyond the text gives skip 0, the whole text, and the comparison
  // keeps the subtraction from wrapping.
  const std::size_t skip =
      static_cast<std::uint64_t>(len) <= count ? count - static_cast<std::size_t>(len) : 0;
  return Value::string(s.substr(byte_offset_of_char(s, skip)));
}

Value substring_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 3, "substring() requires 2-3 arguments: string, start [, length]");
  const Value text = eval_text(args, 0);
  const Value start = args.eval(1);
  Value length;
  // An omitted length means "to the end", while a length given as Null makes the result Null. The
  // two are told apart by args.size(), not by the value of length.
  if (args.size() == 3) length = args.eval(2);
  if (text.is_null() || !start.is_int64()) return Value::null();
  if (args.size() == 3 && !length.is_int64()) return Value::null();
  const std::string_view s = text.as_str();
  // A negative start is moved to 0 and the length is not shortened to make up for it: start -2
  // with length 3 gives the first three characters.
  const std::int64_t from = std::max<std::int64_t>(start.as_int64(), 0);
  const std::size_t begin = byte_offset_of_char(s, static_cast<std::size_t>(from));
  // substr throws when its start lies past the end, so this relies on byte_offset_of_char stopping
  // at s.size() for a start beyond the text.
  std::string_view rest = s.substr(begin);
  if (args.size() == 3) {
    const std::int64_t take = std::max<std::int64_t>(length.as_int64(), 0);
    // The length is counted from the start of rest, not of s. For ("hello", 1, 3), rest is "ello"
    // and the result is "ell". A negative length has become 0 and gives an empty string.
    rest = rest.substr(0, byte_offset_of_char(rest, static_cast<std::size_t>(take)));
  }
  return Value::string(rest);
}

Value replace_fn(FunctionArgs& args) {
  require_argument_count(args, 3, 3, "replace() requires 3 arguments: string, search, replacement");
  const Value text = eval_text(args, 0);
  const Value search = args.eval(1);
  const Value replacement = args.eval(2);
  if (text.is_null() || !search.is_string() || !replacement.is_string()) return Value::null();
  const std::string_view s = text.as_str();
  const std::string_view what = search.as_str();
  const std::string_view with = replacement.as_str();
  // Each replacement may make the text longer; it stops at the collection safety limit.
  std::string out;
  // Everything appended to out goes through here, so the size is checked before the memory is
  // taken. The sum is made in 64 bits.
  auto add = [&out](std::string_view piece) {
    check_built_string_size(static_cast<std::uint64_t>(out.size()) + piece.size(), "replace()");
    out += piece;
  };
  // Needs its own branch: in the loop below an empty search would be found at pos again and again
  // without moving it. With "-" as replacement, "ab" becomes "-a-b-" and an empty text becomes
  // "-".
  if (what.empty()) {
    // An empty search matches at every character boundary, the end included.
    for (std::size_t pos = 0; pos < s.size();) {
      add(with);
      const std::size_t start = pos;
      next_char(s, pos);
      add(s.substr(start, pos - start));
    }
    add(with);
    return Value::string(out);
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(what, pos);
    if (hit == std::string_view::npos) break;
    add(s.substr(pos, hit - pos));
    add(with);
    // The search resumes after the match in the original text, so matches do not overlap and
    // replaced text is not searched again: replacing "aa" with "b" in "aaa" gives "ba".
    pos = hit + what.size();
  }
  add(s.substr(pos));
  return Value::string(out);
}

Value split_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "split() requires 2 arguments: string, delimiter");
  const Value text = eval_text(args, 0);
  const Value delimiter = args.eval(1);
  if (text.is_null() || !delimiter.is_string()) return Value::null();
  const std::string_view s = text.as_str();
  const std::string_view d = delimiter.as_str();
  // The pieces are counted before any is built: past the collection safety limit nothing is.
  std::uint64_t pieces = 1;
  // Starts as the whole text and loses one delimiter per hit, which leaves the bytes the pieces
  // will hold. For "a,b,c" split at ",", pieces is 3 and piece_bytes is 5 - 2 = 3.
  std::uint64_t piece_bytes = s.size();
  // The branches here must cut the text exactly as the building branches below do, because the
  // limit check, the charges and the reservation all rest on this count. An empty text keeps the
  // initial count of one piece with no bytes.
  if (!s.empty() && d.empty()) {
    pieces = 0;
    for (std::size_t pos = 0; pos < s.size(); next_char(s, pos)) ++pieces;
  } else if (!s.empty()) {
    for (std::size_t hit = s.find(d); hit != std::string_view::npos; hit = s.find(d, hit + d.size())) {
      ++pieces;
      piece_bytes -= d.size();
    }
  }
  // The limit check and both charges come before the reservation, so a refused call has not
  // allocated the list.
  check_built_text_list_size(pieces, piece_bytes, "split()");
  args.charge_work_units(pieces, "split()");
  args.charge_collection_items(pieces, "split()");
  ValueList out;
  out.reserve(static_cast<std::size_t>(pieces));
  // An empty text gives a list with one empty string whatever the delimiter is, an empty delimiter
  // included.
  if (s.empty()) {
    out.push_back(Value::string(""));
  } else if (d.empty()) {
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      next_char(s, pos);
      out.push_back(Value::string(s.substr(start, pos - start)));
    }
  } else {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = s.find(d, pos);
      if (hit == std::string_view::npos) break;
      out.push_back(Value::string(s.substr(pos, hit - pos)));
      pos = hit + d.size();
    }
    // The rest after the last delimiter is a piece even when empty, so "a," gives "a" and "".
    out.push_back(Value::string(s.substr(pos)));
  }
  return Value::list(std::move(out));
}

// ---- text_* functions --------------------------------------------------------------------

Value normalize_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "text_normalize() requires 1 argument");
  const Value text = eval_text(args, 0);
  if (text.is_null()) return text;
  const std::string_view s = text.as_str();
  std::string out;
  // Starting as true drops leading white space, since a blank is written only after a kept
  // character.
  bool after_space = true;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_char(s, pos);
    if (is_alphanumeric_char(c)) {
      append_lower_char(out, c);
      after_space = false;
    } else if (is_unicode_white_space(c)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return Value::string(out);
}

// Counts the fewest single-character insertions, deletions and substitutions that turn one text
// into the other. Memory grows with the second text only, while time grows with the product of
// both lengths.
Value edit_distance_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "text_edit_distance() requires 2 arguments");
  const Value a = eval_text(args, 0);
  const Value b = eval_text(args, 1);
  if (a.is_null() || b.is_null()) return Value::null();
  // Equal texts need no decoding and no table.
  if (a.as_str() == b.as_str()) return Value::int64(0);
  const std::vector<char32_t> x = chars_of(a.as_str());
  const std::vector<char32_t> y = chars_of(b.as_str());
  if (x.empty()) return Value::int64(static_cast<std::int64_t>(y.size()));
  if (y.empty()) return Value::int64(static_cast<std::int64_t>(x.size()));
  // One row of the classic table at a time.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  // The table grows with the product of the lengths, so a long pair stays interruptible.
  std::size_t cells_since_check = 0;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cells_since_check += y.size();
    // Checked once per row, so the inner loop carries no extra work. When y alone reaches the
    // threshold, a check is made before every row.
    if (cells_since_check >= kCellsPerLimitCheck) {
      args.check_deadline_and_cancel();
      cells_since_check = 0;
    }
    // Saves the previous row's value at j - 1 before it is overwritten; the substitution step
    // needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // row[j] still holds the previous row, row[j - 1] already the current one. For "ab" and "b"
      // the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return Value::int64(static_cast<std::int64_t>(row[y.size()]));
}

// Returns the distinct tokens in ascending byte order, which the merge in jaccard_fn depends on.
// The tokens are views into s, whose text must outlive them. A null separator means white space,
// where runs produce no empty tokens; a given separator keeps empty pieces, so "a,,b" at "," gives
// "", "a" and "b".
std::vector<std::string_view> token_set(std::string_view s, const std::string_view* separator) {
  std::vector<std::string_view> tokens;
  if (separator != nullptr) {
    if (separator->empty()) {
      // Splitting at an empty separator gives the characters, with an empty piece at each end.
      tokens.push_back({});
      for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        next_char(s, pos);
        tokens.push_back(s.substr(start, pos - start));
      }
    } else {
      std::size_t pos = 0;
      for (;;) {
        const std::size_t hit = s.find(*separator, pos);
        if (hit == std::string_view::npos) break;
        tokens.push_back(s.substr(pos, hit - pos));
        pos = hit + separator->size();
      }
      tokens.push_back(s.substr(pos));
    }
  } else {
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t here = pos;
      if (is_unicode_white_space(next_char(s, pos))) {
        if (here > start) tokens.push_back(s.substr(start, here - start));
        // The next token starts after the white-space character, whose width in bytes can vary, so
        // pos is used and not here + 1.
        start = pos;
      }
    }
    if (s.size() > start) tokens.push_back(s.substr(start));
  }
  std::sort(tokens.begin(), tokens.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Size of the intersection of the two token sets divided by the size of their union. Repeated
// tokens count once: "a b" and "b c" share 1 of 3 tokens and score about 0.33.
Value jaccard_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 3, "text_jaccard() requires 2-3 arguments: (a, b [, separator])");
  const Value a = eval_text(args, 0);
  const Value b = eval_text(args, 1);
  Value separator;
  if (args.size() == 3) {
    separator = args.eval(2);
    // A third argument that is not a String fails the call, Null included, and it does so even
    // when one of the texts is Null.
    if (!separator.is_string()) function_failure("text_jaccard(): separator must be a string");
  }
  if (a.is_null() || b.is_null()) return Value::null();
  std::string_view sep;
  // A null pointer tells token_set that no separator was given, which must stay distinct from a
  // separator that is an empty string.
  const std::string_view* sep_ptr = nullptr;
  if (separator.is_string()) {
    sep = separator.as_str();
    sep_ptr = &sep;
  }
  const auto x = token_set(a.as_str(), sep_ptr);
  const auto y = token_set(b.as_str(), sep_ptr);
  // Two texts without tokens count as identical. The early return also avoids dividing 0 by 0
  // below.
  if (x.empty() && y.empty()) return Value::float64(1.0);
  std::size_t common = 0;
  // Walks both sorted lists once, always advancing the smaller side, so a common token is met on
  // both sides at the same time.
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] < y[j]) {
      ++i;
    } else if (y[j] < x[i]) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  // Shared tokens are in both sizes, so they are subtracted once to get the union.
  const std::size_t all = x.size() + y.size() - common;
  return Value::float64(static_cast<double>(common) / static_cast<double>(all));
}

Value ngrams_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "text_ngrams() requires 2 arguments: (string, n)");
  const Value text = eval_text(args, 0);
  const Value n = args.eval(1);
  if (text.is_null() || !n.is_int64()) return Value::null();
  // After this check n is positive, so the cast to an unsigned width keeps its value. A Null or
  // non-integer n has already given Null above.
  if (n.as_int64() < 1) function_failure("text_ngrams(): n must be ≥ 1");
  const std::string_view s = text.as_str();
  const auto width = static_cast<std::uint64_t>(n.as_int64());
  // Each window is the text from one character to the one `width` characters on: two cursors
  // walk it, once to count the windows and their bytes, which must stay within the collection
  // safety limit before anything is built, and once to build them.
  std::size_t first_end = 0;
  std::uint64_t reached = 0;
  // Finds the byte where the first window ends. The loop also stops at the end of the text, so a
  // huge n costs no more than one pass.
  while (reached < width && first_end < s.size()) {
    next_char(s, first_end);
    ++reached;
  }
  // A text shorter than one window, an empty one included, gives an empty list, not Null.
  if (reached < width) return Value::list(ValueList{});
  // Both cursors move by one character, so the window keeps its width in characters while its byte
  // length may vary. The visit precedes the end test, so the window that touches the end is
  // included: "abcd" with n = 2 gives "ab", "bc" and "cd". Counting and building share this walk
  // and therefore agree on the windows.
  auto each_window = [&](auto&& visit) {
    std::size_t start = 0;
    std::size_t end = first_end;
    for (;;) {
      visit(start, end);
      if (end >= s.size()) return;
      next_char(s, start);
      next_char(s, end);
    }
  };
  std::uint64_t windows = 0;
  std::uint64_t window_bytes = 0;
  std::uint64_t bytes_since_check = 0;
  each_window([&](std::size_t start, std::size_t end) {
    ++windows;
    window_bytes += end - start;
    bytes_since_check += end - start;
    if (bytes_since_check >= kCellsPerLimitCheck) {
      args.check_deadline_and_cancel();
      bytes_since_check = 0;
    }
    // Checked at each window, so an oversized result stops the count early. The total can far
    // exceed the text, since windows overlap: the three windows of "abcd" hold 6 bytes.
    check_built_text_list_size(windows, window_bytes, "text_ngrams()");
  });
  args.charge_work_units(windows, "text_ngrams()");
  args.charge_collection_items(windows, "text_ngrams()");
  ValueList out;
  out.reserve(static_cast<std::size_t>(windows));
  each_window([&](std::size_t start, std::size_t end) {
    out.push_back(Value::string(s.substr(start, end - start)));
  });
  return Value::list(std::move(out));
}

// text_contains_any and text_starts_with_any: the same shape with another test.
Value any_match_fn(FunctionArgs& args, bool prefix) {
  if (args.size() == 0) {
    function_failure(prefix ? "text_starts_with_any() requires at least 1 argument"
                            : "text_contains_any() requires at least 1 argument");
  }
  const Value text = eval_text(args, 0);
  if (text.is_null()) return text;
  const std::string_view s = text.as_str();
  const auto matches = [&](std::string_view needle) {
    // An empty needle matches any text in both modes. A needle longer than the text cannot be a
    // prefix, as substr then yields the shorter text and the comparison fails.
    return prefix ? s.substr(0, needle.size()) == needle : s.find(needle) != std::string_view::npos;
  };
  const auto any_in = [&](const ValueList& items) {
    for (const Value& item : items) {
      // Items that are not Strings are passed over; they neither match nor fail the call.
      if (item.is_string() && matches(item.as_str())) return true;
    }
    return false;
  };
  // With a text but no needles the answer is false. A Null text has already returned Null, without
  // the other arguments being evaluated.
  if (args.size() == 1) return Value::boolean(false);
  if (args.size() == 2) {
    const Value v = args.eval(1);
    if (v.is_string()) {
      const std::string_view t = v.as_str();
      // A single String argument in square brackets is read as a list and its items are the
      // needles, so the bracketed text is not itself searched for. The size test keeps a lone "["
      // or "]" an ordinary needle.
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        return Value::boolean(any_in(executor::value_as_list(v)));
      }
      return Value::boolean(matches(t));
    }
    if (v.is_list()) return Value::boolean(any_in(v.as_list()));
    return Value::boolean(false);
  }
  // With three or more arguments each one is a plain needle: lists are ignored and bracketed
  // Strings are taken literally. Arguments are evaluated one by one, and those after the first
  // match are not evaluated.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value v = args.eval(i);
    if (v.is_string() && matches(v.as_str())) return Value::boolean(true);
  }
  return Value::boolean(false);
}

// Whitespace outside character classes is dropped and "#" starts a comment to the end of the
// line, as the x flag asks; the regular-expression library has no such mode of its own.
std::string strip_extended_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t pos = 0; pos < pattern.size();) {
    const std::size_t start = pos;
    const char32_t c = next_char(pattern, pos);
    // Escapes are handled before the class and comment tests, so an escaped "]", "[" or "#" is
    // copied with its backslash and changes no state. A backslash at the very end of the pattern
    // has nothing to pair with and is copied as it is.
    if (c == '\\' && pos < pattern.size()) {
      const std::size_t escaped = pos;
      const char32_t e = next_char(pattern, pos);
      if (!in_class && is_unicode_white_space(e)) {
        // An escaped blank stays a literal blank.
        out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(e));
      } else {
        out += '\\';
        out += pattern.substr(escaped, pos - escaped);
      }
      continue;
    }
    // Inside a class, white space and "#" are ordinary members and are copied unchanged.
    if (in_class) {
      if (c == ']') in_class = false;
      out += pattern.substr(start, pos - start);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += '[';
      // A "]" right after "[" or "[^" is a member, not the end.
      if (pos < pattern.size() && pattern[pos] == '^') out += pattern[pos++];
      if (pos < pattern.size() && pattern[pos] == ']') out += pattern[pos++];
      continue;
    }
    if (is_unicode_white_space(c)) continue;
    if (c == '#') {
      while (pos < pattern.size() && pattern[pos] != '\n') ++pos;
      // The newline that ends the comment is not consumed here; the next round drops it as white
      // space.
      continue;
    }
    out += pattern.substr(start, pos - start);
  }
  return out;
}

// Takes its text and pattern as they are, without the conversion eval_text does, so a number in
// either place fails the call. Null in either gives Null.
Value match_regex_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 3,
                         "text_match_regex() requires 2 or 3 args: (text, pattern[, flags])");
  const Value text = args.eval(0);
  const Value pattern = args.eval(1);
  Value flags;
  if (args.size() == 3) {
    flags = args.eval(2);
    // Null flags count as no flags. Other values that are not Strings fail here, before the Null
    // tests on text and pattern, so bad flags are reported even for a Null text.
    if (!flags.is_string() && !flags.is_null()) {
      function_failure("text_match_regex() flags must be a string");
    }
  }
  if (text.is_null()) return text;
  if (pattern.is_null()) return pattern;
  if (!text.is_string() || !pattern.is_string()) {
    function_failure("text_match_regex() expects (string, string[, string])");
  }
  std::string compiled;
  bool extended = false;
  if (flags.is_string() && !flags.as_str().empty()) {
    std::string kept;
    const std::string_view f = flags.as_str();
    for (std::size_t pos = 0; pos < f.size();) {
      const std::size_t start = pos;
      const char32_t c = next_char(f, pos);
      // These flags are handed to the regular-expression library as a prefix; x is the one handled
      // here, by rewriting the pattern.
      if (c == 'i' || c == 'm' || c == 's' || c == 'U') {
        kept += static_cast<char>(c);
      } else if (c == 'x') {
        extended = true;
      } else {
        function_failure(fmt::format("text_match_regex() unknown flag '{}'; valid: i, m, s, x, U",
                                     f.substr(start, pos - start)));
      }
    }
    // Flags "im" with pattern "a.b" compile as "(?im)a.b". The bare flag group is added only when
    // there is a flag to put in it, so "x" alone leaves no prefix.
    if (!kept.empty()) compiled = "(?" + kept + ")";
  }
  if (extended) {
    compiled += strip_extended_syntax(pattern.as_str());
  } else {
    compiled += pattern.as_str();
  }
  // The key is the final text, flag prefix included, so the same pattern with different flags is
  // looked up separately.
  const RegexCompileResult re = SharedRegexCache::get_or_compile(compiled);
  if (!re.ok()) function_failure(text_match_regex_error_message(re.error));
  return Value::boolean(re.regex->search(text.as_str()).matched);
}

}  // namespace

// An empty optional means the name is not one of these functions, which differs from an optional
// holding Null, a real result. The name is looked up before any argument is evaluated, so an
// unknown name leaves args untouched.
std::optional<Value> call_string_function(std::string_view name, FunctionArgs& args) {
  const auto fn = lookup_string_fn(name);
  if (!fn) return std::nullopt;
  switch (*fn) {
    case StringFn::ToUpper: return case_map(args, name, true);
    case StringFn::ToLower: return case_map(args, name, false);
    case StringFn::ToString: {
      require_leading_argument(args, name);
      const Value v = args.eval(0);
      // Null stays Null and does not become text; any other value takes its compact string form.
      return v.is_null() ? v : Value::string(compact_string(v));
    }
    case StringFn::Trim: return trim_fn(args, "trim() requires 1 argument: string", true, true);
    case StringFn::LTrim: return trim_fn(args, "ltrim() requires 1 argument: string", true, false);
    case StringFn::RTrim: return trim_fn(args, "rtrim() requires 1 argument: string", false, true);
    case StringFn::Left: return left_right(args, true);
    case StringFn::Right: return left_right(args, false);
    case StringFn::Substring: return substring_fn(args);
    case StringFn::Replace: return replace_fn(args);
    case StringFn::Split: return split_fn(args);
    case StringFn::Normalize: return normalize_fn(args);
    case StringFn::EditDistance: return edit_distance_fn(args);
    case StringFn::Jaccard: return jaccard_fn(args);
    case StringFn::Ngrams: return ngrams_fn(args);
    case StringFn::ContainsAny: return any_match_fn(args, false);
    case StringFn::StartsWithAny: return any_match_fn(args, true);
    case StringFn::MatchRegex: return match_regex_fn(args);
  }
  // Each enumerator returns from its case above; this line gives the function a result on the path
  // after the switch.
  return std::nullopt;
}

}  // namespace tovlex::cypher
