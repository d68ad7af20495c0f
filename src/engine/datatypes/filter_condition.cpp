/*
 * Decides whether a value satisfies a tree of conditions. condition_matches peels off the Not
 * layers and hands the rest to matches_inner, which calls back into condition_matches for the
 * members of an All. A regex test first asks the RegexCache, which compile_condition_regexes fills
 * ahead of a pass; a pattern it does not hold is compiled for that one test, at a higher cost but
 * with the same answer.
 */
#include "engine/datatypes/filter_condition.h"

#include <re2/re2.h>

#include "engine/datatypes/value_compare.h"

namespace tovlex {

namespace {

// The memory budget of one compiled user pattern: the same cap the query engine gives RE2.
constexpr std::int64_t kFilterRegexMaxProgramBytes = 0x200000;

// A pattern that does not compile still gives an object, so callers must ask ok() before matching.
// Both user_regex_error and the matching paths compile here and therefore agree on which patterns
// are valid.
std::unique_ptr<re2::RE2> compile_user_regex(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kFilterRegexMaxProgramBytes);
  return std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

bool both_lists_or_maps(const Value& a, const Value& b) noexcept {
  return (a.is_list() && b.is_list()) || (a.is_map() && b.is_map());
}

// For two lists or two maps only a definite True counts as equal. Equals and In share this test,
// so a value is judged alike by both.
bool member_equal(const Value& v, const Value& x) noexcept {
  if (both_lists_or_maps(v, x)) return value_equals_ternary(v, x) == Truth::True;
  return value_equals_coerced(v, x);
}

// A value or operand that is not a string fails instead of being converted. An empty operand text
// matches every string.
bool text_test(const Value& v, const Value& x, FilterCondition::Kind kind) noexcept {
  if (!v.is_string() || !x.is_string()) return false;
  std::string_view s = v.as_str();
  std::string_view t = x.as_str();
  switch (kind) {
    case FilterCondition::Kind::Contains: return s.find(t) != std::string_view::npos;
    case FilterCondition::Kind::StartsWith: return s.starts_with(t);
    default: return s.ends_with(t);
  }
}

bool matches_inner(const Value& v, const FilterCondition& c, const RegexCache& cache) {
  using K = FilterCondition::Kind;
  switch (c.kind) {
    case K::Equals:
      if (v.is_null() || c.operand.is_null()) return false;
      return member_equal(v, c.operand);
    // With the null and list cases below, this is the exact complement of Equals: null against
    // null is false there and true here.
    case K::NotEquals:
      if (v.is_null() || c.operand.is_null()) return true;
      if (both_lists_or_maps(v, c.operand)) return value_equals_ternary(v, c.operand) != Truth::True;
      return !value_equals_coerced(v, c.operand);
    case K::GreaterThan: return value_compare(v, c.operand) == CompareOutcome::Greater;
    // Both accepted outcomes are named because "not Less" would also let Incomparable through.
    case K::GreaterThanEquals: {
      const CompareOutcome o = value_compare(v, c.operand);
      return o == CompareOutcome::Greater || o == CompareOutcome::Equal;
    }
    case K::LessThan: return value_compare(v, c.operand) == CompareOutcome::Less;
    case K::LessThanEquals: {
      const CompareOutcome o = value_compare(v, c.operand);
      return o == CompareOutcome::Less || o == CompareOutcome::Equal;
    }
    // Both ends are included: for 1 to 10, the value 10 is Greater than the low end and Equal to
    // the high one, so it passes. With the ends swapped, no number passes.
    case K::Between: {
      const CompareOutcome lo = value_compare(v, c.operand);
      if (lo == CompareOutcome::Less || lo == CompareOutcome::Incomparable) return false;
      const CompareOutcome hi = value_compare(v, c.high);
      return hi == CompareOutcome::Less || hi == CompareOutcome::Equal;
    }
    // Null members are skipped, and an empty list matches nothing.
    case K::In:
      if (v.is_null()) return false;
      for (const Value& m : c.values) {
        if (!m.is_null() && member_equal(v, m)) return true;
      }
      return false;
    case K::IsNull: return v.is_null();
    case K::IsNotNull: return !v.is_null();
    case K::Contains:
    case K::StartsWith:
    case K::EndsWith: return text_test(v, c.operand, c.kind);
    case K::Regex: {
      if (!v.is_string()) return false;
      if (const re2::RE2* re = cache.find(c.pattern)) return regex_is_match(v.as_str(), *re);
      // A pattern that fails to compile matches no text, so a Not around it holds.
      std::unique_ptr<re2::RE2> re = compile_user_regex(c.pattern);
      return re->ok() && regex_is_match(v.as_str(), *re);
    }
    // An empty All holds. Members go through condition_matches because a Not handed straight to
    // matches_inner would just give false.
    case K::All:
      for (const FilterCondition& m : c.members) {
        if (!condition_matches(v, m, cache)) return false;
      }
      return true;
    case K::Not: break;  // unwrapped by condition_matches
  }
  return false;
}

}  // namespace

// The kind must be one that reads `operand`; with In, for instance, `values` would stay empty and
// nothing would match.
FilterCondition FilterCondition::compare(Kind kind, Value operand) {
  FilterCondition c;
  c.kind = kind;
  c.operand = std::move(operand);
  return c;
}
FilterCondition FilterCondition::in(std::vector<Value> values) {
  FilterCondition c;
  c.kind = Kind::In;
  c.values = std::move(values);
  return c;
}
FilterCondition FilterCondition::between(Value low, Value high) {
  FilterCondition c;
  c.kind = Kind::Between;
  c.operand = std::move(low);
  c.high = std::move(high);
  return c;
}
// Relies on IsNull being the default kind of a new condition.
FilterCondition FilterCondition::is_null() { return FilterCondition{}; }
FilterCondition FilterCondition::is_not_null() {
  FilterCondition c;
  c.kind = Kind::IsNotNull;
  return c;
}
FilterCondition FilterCondition::regex(std::string pattern) {
  FilterCondition c;
  c.kind = Kind::Regex;
  c.pattern = std::move(pattern);
  return c;
}
FilterCondition FilterCondition::negate(FilterCondition inner) {
  FilterCondition c;
  c.kind = Kind::Not;
  c.members.push_back(std::move(inner));
  return c;
}
FilterCondition FilterCondition::all(std::vector<FilterCondition> members) {
  FilterCondition c;
  c.kind = Kind::All;
  c.members = std::move(members);
  return c;
}

// These are defined here because the header only declares re2::RE2, and destroying the unique_ptr
// members needs the complete type.
RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;
RegexCache::RegexCache(RegexCache&&) noexcept = default;
RegexCache& RegexCache::operator=(RegexCache&&) noexcept = default;

// A failed pattern is not remembered, so adding it again compiles it again.
void RegexCache::add(std::string_view pattern) {
  if (compiled_.contains(pattern)) return;
  std::unique_ptr<re2::RE2> re = compile_user_regex(pattern);
  if (re->ok()) compiled_.emplace(std::string(pattern), std::move(re));
}

// The cache owns the result. It stays valid as later patterns are added, since a rehash moves the
// owning pointers and not the compiled objects.
const re2::RE2* RegexCache::find(std::string_view pattern) const {
  auto it = compiled_.find(pattern);
  return it == compiled_.end() ? nullptr : it->second.get();
}

std::optional<std::string> user_regex_error(std::string_view pattern) {
  std::unique_ptr<re2::RE2> re = compile_user_regex(pattern);
  if (re->ok()) return std::nullopt;
  return re->error();
}

// Asking for zero submatches lets RE2 answer yes or no without locating the match.
bool regex_is_match(std::string_view text, const re2::RE2& regex) {
  return regex.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                     re2::RE2::UNANCHORED, nullptr, 0);
}

// Each Not flips `negated`, so two in a row cancel out. The flip applies to the final answer:
// where a comparison is Incomparable, GreaterThan fails and its Not holds.
bool condition_matches(const Value& value, const FilterCondition& condition,
                       const RegexCache& cache) {
  const FilterCondition* c = &condition;
  bool negated = false;
  while (c->kind == FilterCondition::Kind::Not) {
    if (c->members.empty()) return !negated;  // a Not without its inner condition holds nothing
    negated = !negated;
    c = &c->members.front();
  }
  return matches_inner(value, *c, cache) != negated;
}

// This looks at the kinds alone, so it can differ from testing a null value: a Not around
// IsNotNull holds for null but is refused here. An empty All accepts.
bool condition_accepts_missing(const FilterCondition& condition) noexcept {
  switch (condition.kind) {
    case FilterCondition::Kind::IsNull: return true;
    case FilterCondition::Kind::All:
      for (const FilterCondition& m : condition.members) {
        if (!condition_accepts_missing(m)) return false;
      }
      return true;
    default: return false;
  }
}

// Changes the cache, so it must finish before other threads start reading it.
void compile_condition_regexes(const FilterCondition& condition, RegexCache& cache) {
  switch (condition.kind) {
    case FilterCondition::Kind::Regex: cache.add(condition.pattern); break;
    case FilterCondition::Kind::Not:
    case FilterCondition::Kind::All:
      for (const FilterCondition& m : condition.members) compile_condition_regexes(m, cache);
      break;
    default: break;
  }
}

void compile_condition_regexes(const ConditionMap& conditions, RegexCache& cache) {
  for (const ConditionEntry& e : conditions) compile_condition_regexes(e.condition, cache);
}

}  // namespace tovlex
