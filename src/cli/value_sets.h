// The closed value sets that command-line options accept: the result format of the statement
// commands, the listing format of the listing commands and the vault dialect.
//
// Each set is its own type, even where members coincide (ResultFormat and ListFormat share
// table, csv and json), so a value parsed for one option can never be read as the other. A
// member's code is its position in the set; the dialect's codes are not the vault build's own,
// which is why dialects travel by name between the two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::cli {

template <class Self, std::size_t N>
struct NamedValueSet {
  std::uint8_t code = 0;

  // The member whose text is exactly `text` (case-sensitive), or none.
  static std::optional<Self> parse(std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Self::kNames[i] == text) return of(static_cast<std::uint8_t>(i));
    }
    return std::nullopt;
  }
  static Self of(std::uint8_t member) {
    Self s;
    s.code = member;
    return s;
  }
  // Every member's text, in declaration order.
  static std::vector<std::string> possible_values() {
    return std::vector<std::string>(Self::kNames.begin(), Self::kNames.end());
  }
  std::string_view text() const { return Self::kNames[code]; }
  friend bool operator==(const Self& a, const Self& b) { return a.code == b.code; }
};

struct ResultFormat : NamedValueSet<ResultFormat, 4> {
  enum : std::uint8_t { Table, Csv, Json, Agent };
  static constexpr std::array<std::string_view, 4> kNames{"table", "csv", "json", "agent"};
};

struct ListFormat : NamedValueSet<ListFormat, 3> {
  enum : std::uint8_t { Table, Csv, Json };
  static constexpr std::array<std::string_view, 3> kNames{"table", "csv", "json"};
};

struct CliDialect : NamedValueSet<CliDialect, 3> {
  enum : std::uint8_t { Obsidian, Okf, Loose };
  static constexpr std::array<std::string_view, 3> kNames{"obsidian", "okf", "loose"};
};

}  // namespace tovlex::cli
