/*
 * Reduces argument expressions to comparable constant forms, reads the evaluated options of
 * scoring calls, and tells the query's own mistakes from other errors. constant_value_of builds a
 * form and constant_matches walks an expression against one, so both must accept the same shapes.
 * The option readers take evaluated values instead and throw through fail on bad input.
 * is_fallback_user_error knows an error only by its text, so the wording of messages thrown here
 * matters to it.
 */
#include "engine/languages/cypher/executor/constant_args.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher::executor {

namespace {

using E = Expression;

constexpr std::string_view kExpectedShape =
    "vector_score(): expected (node, property, query [, metric] [, options])";

[[noreturn]] void fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  // substr cuts the count to what `s` holds, so a string shorter than the prefix simply compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) noexcept {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// Defined outside the class because ConstMapEntry is still incomplete where Map is declared, and
// comparing the vectors needs the whole type.
bool ConstValue::Map::operator==(const Map& o) const { return entries == o.entries; }

std::optional<ConstValue> constant_value_of(const Expression& e) {
  if (const auto* lit = e.as<E::Literal>()) return ConstValue{lit->value};
  if (const auto* param = e.as<E::Parameter>()) return ConstValue{ConstValue::Param{param->name}};
  if (const auto* list = e.as<E::ListLiteral>()) {
    ConstValue::List out;
    out.items.reserve(list->items.size());
    for (const Expression& item : list->items) {
      const auto* item_lit = item.as<E::Literal>();
      if (item_lit == nullptr) return std::nullopt;
      out.items.push_back(item_lit->value);
    }
    return ConstValue{std::move(out)};
  }
  if (const auto* map = e.as<E::MapLiteral>()) {
    ConstValue::Map out;
    out.entries.reserve(map->entries.size());
    for (const MapEntry& entry : map->entries) {
      // The recursion lets a map hold parameters, literal lists and further maps: {a: $p, b: [1,
      // 2]} is constant, but {a: [$p]} is not, since the list branch takes literals only.
      std::optional<ConstValue> v = constant_value_of(entry.value);
      if (!v) return std::nullopt;
      out.entries.push_back(ConstMapEntry{entry.key, std::move(*v)});
    }
    return ConstValue{std::move(out)};
  }
  return std::nullopt;
}

std::optional<std::vector<ConstValue>> constant_trailing_args(std::span<const Expression> args) {
  // subspan(1) needs at least one element. A lone first argument passes this test and yields an
  // empty vector, which is distinct from nullopt.
  if (args.empty()) return std::nullopt;
  std::vector<ConstValue> out;
  out.reserve(args.size() - 1);
  for (const Expression& arg : args.subspan(1)) {
    std::optional<ConstValue> v = constant_value_of(arg);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

bool constant_matches(const ConstValue& form, const Expression& e) {
  if (const auto* value = std::get_if<Value>(&form.kind)) {
    const auto* lit = e.as<E::Literal>();
    return lit != nullptr && lit->value == *value;
  }
  if (const auto* param = std::get_if<ConstValue::Param>(&form.kind)) {
    const auto* p = e.as<E::Parameter>();
    return p != nullptr && p->name == param->name;
  }
  if (const auto* list = std::get_if<ConstValue::List>(&form.kind)) {
    const auto* l = e.as<E::ListLiteral>();
    if (l == nullptr || l->items.size() != list->items.size()) return false;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      const auto* item = l->items[i].as<E::Literal>();
      if (item == nullptr || !(item->value == list->items[i])) return false;
    }
    return true;
  }
  // Map is the one alternative left after the branches above. Entries are compared by position, so
  // {a: 1, b: 2} does not match {b: 2, a: 1}.
  const auto& map = std::get<ConstValue::Map>(form.kind);
  const auto* m = e.as<E::MapLiteral>();
  if (m == nullptr || m->entries.size() != map.entries.size()) return false;
  for (std::size_t i = 0; i < map.entries.size(); ++i) {
    if (m->entries[i].key != map.entries[i].key ||
        !constant_matches(map.entries[i].value, m->entries[i].value))
      return false;
  }
  return true;
}

VectorMetric parse_vector_score_metric(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "dot_product") return VectorMetric::DotProduct;
  if (name == "euclidean") return VectorMetric::Euclidean;
  if (name == "poincare") return VectorMetric::Poincare;
  fail(fmt::format(
      "vector_score(): unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or "
      "'poincare'.",
      name));
}

bool parse_vector_score_options_map(const Value& options) {
  if (!options.is_map()) {
    fail("vector_score(): options must be a map containing an optional boolean 'exact'");
  }
  bool exact = false;
  // PropMap iterates in ascending name order, so the first unknown key reported is the
  // smallest one.
  for (const PropEntry& entry : *options.as_map()) {
    if (entry.name != "exact") {
      fail(fmt::format("vector_score(): unknown options key '{}'; use 'exact'", entry.name));
    }
    // Name order also decides between two mistakes: {exact: 1, foo: 2} fails here before foo is
    // seen, while {a: 1, exact: 1} fails on a.
    if (!entry.value.is_boolean()) fail("vector_score(): options 'exact' must be a boolean");
    exact = entry.value.as_bool();
  }
  return exact;
}

VectorScoreOptions parse_vector_score_options(std::span<const Value> trailing) {
  VectorScoreOptions out;
  switch (trailing.size()) {
    case 0: return out;
    case 1: {
      const Value& v = trailing[0];
      if (v.is_string()) {
        out.metric = parse_vector_score_metric(v.as_str());
      } else if (v.is_map()) {
        out.exact = parse_vector_score_options_map(v);
      } else {
        // A single number, for example, sets cosine explicitly, whereas no argument at all leaves
        // the metric absent.
        out.metric = VectorMetric::Cosine;
      }
      return out;
    }
    case 2:
      if (!trailing[0].is_string()) fail(std::string(kExpectedShape));
      // The metric is read first, so its error wins when both arguments are bad. The map reader
      // checks the second argument's type itself.
      out.metric = parse_vector_score_metric(trailing[0].as_str());
      out.exact = parse_vector_score_options_map(trailing[1]);
      return out;
    default: fail(std::string(kExpectedShape));
  }
}

std::optional<bool> procedure_exact_option(const PropMap& options, std::string_view procedure) {
  const Value* v = options.get("exact");
  // An explicit null counts as absent here, so the caller can tell "not given" from false.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->as_bool();
  fail(fmt::format("CALL {}: '{}' must be a boolean, got {}", procedure, "exact", v->type_name()));
}

bool is_fallback_user_error(std::string_view message) noexcept {
  if (contains(message, " expects a list to iterate, got ")) return true;
  if (starts_with(message, "Invalid regular expression ")) return true;
  if (contains(message, "() invalid pattern: ")) return true;
  if (starts_with(message, "Missing parameter: $")) return true;
  // The first prefix matches what the vector_score() readers above pass to fail; changing how
  // those messages begin would make this function return false for them.
  if (starts_with(message, "vector_score():") || starts_with(message, "vector_score() requires")) {
    return true;
  }
  static constexpr std::array<std::string_view, 4> kScoringFunctions = {
      "text_score", "embedding_norm", "embedding", "text_bm25"};
  for (std::string_view fn : kScoringFunctions) {
    // A failed name moves on to the next, because one name may be the start of another:
    // "embedding_norm(): no embedding ..." also starts with "embedding", but the rest is then
    // "_norm(): ...", which matches neither ending. The order of the names therefore does not
    // affect the result.
    if (!starts_with(message, fn)) continue;
    const std::string_view rest = message.substr(fn.size());
    if (starts_with(rest, "(): no embedding ") || starts_with(rest, "(): no text index on '")) {
      return true;
    }
  }
  return false;
}

}  // namespace tovlex::cypher::executor
