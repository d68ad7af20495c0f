// How a text cell of a table votes for the kind of its column, when no kind is declared: the
// rule by which blueprint columns are typed on load, and by which an export decides whether a
// column it writes needs its kind declared to come back as it was.
//
// A trimmed cell votes boolean for true/false in any ASCII case, integer for a plain integer,
// float for a float text and text for anything else; blank cells do not vote. Text wins, then
// float, then integer, then boolean; a column without a vote is text. A column whose cells vote
// both boolean and a number is text as well: typing it as a number would turn every true and
// false into a missing cell without a word. So is a column holding a whole number written with
// more digits than 64 bits hold: as a float it would lose its last digits, and two distinct
// keys could become one.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/datatypes/data_frame.h"

namespace tovlex::typing {

// Leading and trailing white space removed (ASCII and the Unicode spaces tables use).
std::string_view trim_cell(std::string_view text) noexcept;

// An optional sign and one or more ASCII digits within the signed 64-bit range (not trimmed).
bool is_plain_integer(std::string_view t) noexcept;
// "true" or "false" in any ASCII case (not trimmed).
bool is_bool_word(std::string_view t) noexcept;

struct TypeVotes {
  std::uint8_t saw_integer = 0;
  std::uint8_t saw_float = 0;
  std::uint8_t saw_boolean = 0;
  std::uint8_t saw_text = 0;
  std::uint8_t saw_wide_integer = 0;  // a plain integer past the signed 64-bit range
};

// Adds the votes of another part of a column.
void merge_votes(TypeVotes& into, const TypeVotes& other) noexcept;

// An optional sign and ASCII digits past the signed 64-bit range (not trimmed).
bool is_wide_integer(std::string_view t) noexcept;

// Records the vote of one cell (nothing once text has been seen).
void classify_cell(TypeVotes& votes, std::string_view cell) noexcept;
// The kind the votes give (String, Float64, Int64 or Boolean).
ColumnKind kind_from_votes(const TypeVotes& votes) noexcept;

}  // namespace tovlex::typing
