/*
 * Sorts the cells of a column into classes, remembers each class seen as a flag, and derives the
 * column's kind from the flags. classify_cell is called per cell and kind_from_votes after the
 * last one. Flags are set and never cleared here, so parts of a column can be voted on separately
 * and joined with merge_votes in any order.
 */
#include "engine/io/csv/cell_votes.h"

#include "engine/datatypes/text_numbers.h"
#include "engine/util/utf8.h"

namespace tovlex::typing {

namespace {
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

std::string_view trim_cell(std::string_view text) noexcept {
  // Most cells start and end with a printable ASCII byte: nothing to trim.
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return text;
  }
  return trim_unicode_white_space(text);
}

// In one pass over the digits; overflow is looked at only for texts long enough to reach it.
bool is_plain_integer(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!ascii_digit(t[k])) return false;
  if (t.size() - i <= 15) return true;
  std::size_t first = i;
  while (first + 1 < t.size() && t[first] == '0') ++first;
  const std::string_view digits = t.substr(first);
  // Without leading zeros, 18 digits always fit and 20 never do. Strings of 19 digits compare as
  // text just as they do as numbers; the negative limit is one higher, so -9223372036854775808 is
  // accepted and 9223372036854775808 is not.
  if (digits.size() != 19) return digits.size() < 19;
  const bool negative = t[0] == '-';
  return digits <= (negative ? std::string_view("9223372036854775808")
                             : std::string_view("9223372036854775807"));
}

bool is_wide_integer(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (t.size() - i < 19) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!ascii_digit(t[k])) return false;
  // Length alone does not decide: a 1 padded with zeros to 25 digits is still plain.
  return !is_plain_integer(t);
}

void merge_votes(TypeVotes& into, const TypeVotes& other) noexcept {
  into.saw_integer |= other.saw_integer;
  into.saw_float |= other.saw_float;
  into.saw_boolean |= other.saw_boolean;
  into.saw_text |= other.saw_text;
  into.saw_wide_integer |= other.saw_wide_integer;
}

bool is_bool_word(std::string_view t) noexcept {
  return ascii_iequals(t, "true") || ascii_iequals(t, "false");
}

void classify_cell(TypeVotes& votes, std::string_view cell) noexcept {
  // Later votes could not change the outcome, as text wins over every other flag.
  if (votes.saw_text) return;
  const std::string_view t = trim_cell(cell);
  if (t.empty()) return;
  if (is_bool_word(t)) {
    votes.saw_boolean = 1;
  } else if (is_plain_integer(t)) {
    votes.saw_integer = 1;
  } else if (is_wide_integer(t)) {
    // Tested before the float parser, so that such a number makes the column text and not a
    // rounded float.
    votes.saw_wide_integer = 1;
  } else if (parse_float_text(t)) {
    votes.saw_float = 1;
  } else {
    votes.saw_text = 1;
  }
}

ColumnKind kind_from_votes(const TypeVotes& votes) noexcept {
  if (votes.saw_text || votes.saw_wide_integer) return ColumnKind::String;
  // Booleans among numbers: neither kind can hold the other's cells.
  if (votes.saw_boolean && (votes.saw_float || votes.saw_integer)) return ColumnKind::String;
  if (votes.saw_float) return ColumnKind::Float64;
  if (votes.saw_integer) return ColumnKind::Int64;
  if (votes.saw_boolean) return ColumnKind::Boolean;
  return ColumnKind::String;
}

}  // namespace tovlex::typing
