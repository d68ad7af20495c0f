// Filter conditions: the predicates a property value is tested with by the fluent filters
// (where, where_any, traversal filters) and by anyone else that takes a condition dictionary.
//
// They rest on the comparison rules of value_compare.h (coerced equality, the ordering that may
// answer Incomparable), so a condition answers the same whether a scan or an index decides it.
// Everything here is a pure function of its arguments: no graph, no shared mutable state.
//
// User patterns run on RE2, the linear-time engine: a pattern from a where() dictionary can never
// stall the process, and look-around or back-references are refused when the dictionary is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"

namespace re2 {
class RE2;
}

namespace tovlex {

// One condition on a value. The kinds, in this order (the order shows in diagnostics).
struct FilterCondition {
  enum class Kind : std::uint8_t {
    Equals,
    NotEquals,
    GreaterThan,
    GreaterThanEquals,
    LessThan,
    LessThanEquals,
    In,
    Between,
    IsNull,
    IsNotNull,
    Contains,
    StartsWith,
    EndsWith,
    Regex,
    Not,
    All,
  };

  Kind kind = Kind::IsNull;
  Value operand;                         // the comparisons and text tests; Between's low end
  Value high;                            // Between's high end
  std::vector<Value> values;             // In
  std::string pattern;                   // Regex
  std::vector<FilterCondition> members;  // Not (exactly one), All

  static FilterCondition compare(Kind kind, Value operand);
  static FilterCondition in(std::vector<Value> values);
  static FilterCondition between(Value low, Value high);
  static FilterCondition is_null();
  static FilterCondition is_not_null();
  static FilterCondition regex(std::string pattern);
  static FilterCondition negate(FilterCondition inner);
  static FilterCondition all(std::vector<FilterCondition> members);

  bool operator==(const FilterCondition&) const = default;
};

// A condition on each named property; a node passes when every entry holds. Keys are distinct
// and kept in the order they were given, so every path that walks the map is deterministic.
struct ConditionEntry {
  std::string property;
  FilterCondition condition;
  bool operator==(const ConditionEntry&) const = default;
};
using ConditionMap = std::vector<ConditionEntry>;

// Compiled user patterns by their text, filled before an evaluation pass and only read during
// it (a compiled RE2 is safe to use from several threads).
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(RegexCache&&) noexcept;
  RegexCache& operator=(RegexCache&&) noexcept;

  // Compiles `pattern` unless it is held already; a pattern that does not compile is left out.
  void add(std::string_view pattern);
  const re2::RE2* find(std::string_view pattern) const;

 private:
  absl::flat_hash_map<std::string, std::unique_ptr<re2::RE2>, SipStringHash, std::equal_to<>>
      compiled_;
};

// Nothing when `pattern` compiles on the engine user patterns run on; else the engine's text
// of why not.
std::optional<std::string> user_regex_error(std::string_view pattern);

// Whether the expression matches anywhere in `text`.
bool regex_is_match(std::string_view text, const re2::RE2& regex);

// One condition against a value the node holds (a missing property is its caller's to decide,
// see condition_accepts_missing).
bool condition_matches(const Value& value, const FilterCondition& condition,
                       const RegexCache& cache);

// Whether the condition holds for a property the node does not have: only IsNull does, and an
// All made of nothing else. Not, NotEquals and IsNotNull fail there like every other kind.
bool condition_accepts_missing(const FilterCondition& condition) noexcept;

// Adds every pattern inside the condition (through Not and All) to the cache.
void compile_condition_regexes(const FilterCondition& condition, RegexCache& cache);
void compile_condition_regexes(const ConditionMap& conditions, RegexCache& cache);

}  // namespace tovlex
