/*
 * Converts strings in their written form into the values stored for a property, as described by a
 * ValueCodec: strip a prefix and parse the rest, look the text up in a map, or rewrite it through
 * a regex. decode_query_literals walks the clauses and hands literals that are compared with or
 * assigned to a property with a codec to decode_codec_value. Codecs are found by property name
 * alone, without regard to label or variable. A literal that does not decode stays as written.
 * result_codecs_for_return picks the codecs that belong to the columns of a RETURN.
 */
#include "engine/languages/cypher/planner/value_codecs.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <algorithm>

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// Accepts one optional sign followed by decimal digits and nothing else, so spaces, an empty
// string or a lone sign give nullopt. Leading zeros are allowed: "007" is 7.
std::optional<std::int64_t> parse_codec_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value parses too.
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it can happen. For d = 8 the bound is -922337203685477580, and
    // that acc goes on to reach exactly the minimum; for d = 9 the division truncates to
    // -922337203685477579, so the same acc is refused.
    if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no int64 value, and negating the minimum would
    // overflow.
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    acc = -acc;
  }
  return acc;
}

std::optional<double> parse_codec_float(std::string_view s) {
  // std::from_chars does not take a leading plus, so it is removed here. The second sign check is
  // needed because "+-5" would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing text such as "1.5kg". The test also works for out-of-range numbers, since
  // from_chars reports the end of the number in that case too.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: take the rounded value (infinity or zero).
    std::string copy(s);
    // strtod needs the terminating zero that the copy supplies and a string_view does not promise.
    // "1e999" becomes infinity.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  // "nan(...)" forms are not numbers as written by people.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  return v;
}

// The result is a string whatever the codec's stored_type says.
std::optional<Value> decode_regex(const ValueCodec& codec, std::string_view text) {
  std::optional<std::string> out = regex_rewrite_full_match(codec.match, codec.decode, text);
  if (!out) return std::nullopt;
  return Value::string(*out);
}

// Matches a bare property access such as n.id, not an expression built around one. The pointer
// refers into codecs and is valid while that map is unchanged.
const ValueCodec* codec_of_property_access(const Expression& e, const CodecMap& codecs) {
  const auto* pa = e.as<E::PropertyAccess>();
  if (pa == nullptr) return nullptr;
  auto it = codecs.find(pa->property);
  return it == codecs.end() ? nullptr : &it->second;
}

// Parameters and computed expressions are left alone, as is a literal the codec cannot decode.
void decode_literal_expr(Expression& e, const ValueCodec& codec) {
  if (auto* lit = e.as<E::Literal>()) {
    if (auto v = decode_codec_value(codec, lit->value)) lit->value = std::move(*v);
  }
}

// Members that do not decode are carried over, so the result may mix types: with prefix "Q" and
// stored type Int, {'Q5', 'x'} becomes {5, 'x'}.
MembershipSet decode_set(const MembershipSet& set, const ValueCodec& codec) {
  std::vector<Value> values;
  values.reserve(set.values().size());
  for (const auto& v : set.values()) {
    auto d = decode_codec_value(codec, v);
    values.push_back(d ? std::move(*d) : v);
  }
  return MembershipSet::from_values(std::move(values));
}

void decode_set_items(std::vector<SetItem>& items, const CodecMap& codecs) {
  for (auto& item : items) {
    auto* p = std::get_if<SetItem::Property>(&item.kind);
    // An assignment with a non-empty path is skipped, as is an item of another kind.
    if (p == nullptr || !p->path.empty()) continue;
    if (auto it = codecs.find(p->property); it != codecs.end()) {
      decode_literal_expr(p->expression, it->second);
    }
  }
}

void decode_match(MatchClause& m, const CodecMap& codecs) {
  for (auto& pattern : m.patterns) {
    for (auto& el : pattern.elements) {
      NodePattern* n = el.node();
      if (n == nullptr || !n->properties) continue;
      for (auto& [key, matcher] : *n->properties) {
        auto it = codecs.find(key);
        if (it == codecs.end()) continue;
        if (const auto* eq = matcher.as<PropertyMatcher::Equals>()) {
          if (auto v = decode_codec_value(it->second, eq->value)) {
            // eq points into matcher and is gone after this assignment, so the decoded value has
            // to be complete first.
            matcher = PropertyMatcher::Equals{std::move(*v)};
          }
        } else if (const auto* in = matcher.as<PropertyMatcher::In>()) {
          matcher = PropertyMatcher::In{decode_set(in->values, it->second)};
        }
      }
    }
  }
  if (m.where_clause) decode_predicate_literals(m.where_clause->predicate, codecs);
}

}  // namespace

// Understands $name, ${name} and $$ for a literal dollar sign. A group for which the callback
// returns nullopt adds nothing to the output. With group 1 = "42", "Q$1" gives "Q42" and "$$1"
// gives "$1".
std::string expand_replacement_template(
    std::string_view t, const std::function<std::optional<std::string>(std::string_view)>& group) {
  auto is_name_char = [](char c) {
    // The cast matters: std::isalnum is undefined for a negative char, which bytes outside ASCII
    // can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    // A dollar sign at the very end has nothing to introduce and is copied as it is.
    if (c != '$' || i + 1 >= t.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = t[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      const std::size_t close = t.find('}', i + 2);
      // Without a closing brace the dollar sign is ordinary text; scanning resumes at the brace,
      // so "${ab" comes out unchanged.
      if (close == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      if (auto g = group(t.substr(i + 2, close - i - 2))) out += *g;
      i = close + 1;
    } else if (is_name_char(next)) {
      // The name takes the longest run of letters, digits and underscores, so "$1a" asks for group
      // "1a"; "${1}a" is the way to put a letter after group 1.
      std::size_t j = i + 1;
      while (j < t.size() && is_name_char(t[j])) ++j;
      if (auto g = group(t.substr(i + 1, j - i - 1))) out += *g;
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> regex_rewrite_full_match(std::string_view pattern,
                                                    std::string_view templ,
                                                    std::string_view text) {
  // Result columns run every cell through their codec's pattern, and a result may have several
  // regex columns taken cell by cell in turn: the compiled patterns are kept per thread, by
  // pattern (a manifest declares a handful; the table starts afresh past 64).
  thread_local std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> compiled;
  // std::less<> lets the table be searched with a string_view, without building a std::string on a
  // hit.
  auto found = compiled.find(pattern);
  if (found == compiled.end()) {
    if (compiled.size() >= 64) compiled.clear();
    found = compiled
                .emplace(std::string(pattern),
                         std::make_unique<re2::RE2>(
                             re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet))
                .first;
  }
  const re2::RE2& re = *found->second;
  // A pattern that does not compile stays in the table as well, so later cells fail here without
  // compiling it again.
  if (!re.ok()) return std::nullopt;
  const int ngroups = re.NumberOfCapturingGroups();
  // Slot 0 receives the whole match, hence one more than the number of capturing groups.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups) + 1);
  re2::StringPiece input(text.data(), text.size());
  if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  const re2::StringPiece whole = groups[0];
  // The match RE2 picks must itself span the text; no longer alternative is searched for. Pattern
  // "a|ab" on "ab" matches just "a" and is refused, while "ab|a" is accepted.
  if (whole.data() != input.data() || whole.size() != input.size()) return std::nullopt;
  const auto& names = re.NamedCapturingGroups();
  auto group = [&](std::string_view name) -> std::optional<std::string> {
    int index = -1;
    if (!name.empty() && std::all_of(name.begin(), name.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
      // Keeps atoi within the range of int; ten or more digits count as an unknown group.
      if (name.size() > 9) return std::nullopt;
      index = std::atoi(std::string(name).c_str());
    } else if (auto it = names.find(std::string(name)); it != names.end()) {
      index = it->second;
    }
    // Covers an unknown name (index still -1), a number past the last group, and a group that took
    // no part in the match, whose data is null.
    if (index < 0 || index > ngroups || groups[index].data() == nullptr) return std::nullopt;
    return std::string(groups[index].data(), groups[index].size());
  };
  return expand_replacement_template(templ, group);
}

CodecMap codec_map_from_list(const std::vector<ValueCodec>& codecs) {
  CodecMap map;
  // When two codecs name the same property, the later one in the list wins.
  for (const auto& c : codecs) map.insert_or_assign(c.property, c);
  return map;
}

// nullopt tells the caller to keep the value it has. Values that are not strings take that way
// too. With prefix "user:" and stored type Int, "user:42" gives 42, while "user:" and "user:x"
// give nullopt.
std::optional<Value> decode_codec_value(const ValueCodec& codec, const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = value.as_str();
  switch (codec.kind) {
    case ValueCodec::Kind::Prefix: {
      // substr clamps the length, so a text shorter than the prefix simply compares unequal; after
      // a match the substr below cannot start past the end.
      if (text.substr(0, codec.prefix.size()) != codec.prefix) return std::nullopt;
      const std::string_view rest = text.substr(codec.prefix.size());
      switch (codec.stored_type) {
        case ValueCodec::StoredType::Int:
          if (auto i = parse_codec_int(rest)) return Value::int64(*i);
          return std::nullopt;
        case ValueCodec::StoredType::Float:
          if (auto f = parse_codec_float(rest)) return Value::float64(*f);
          return std::nullopt;
        case ValueCodec::StoredType::Str:
          return Value::string(rest);
      }
      return std::nullopt;
    }
    case ValueCodec::Kind::Map: {
      if (codec.map.empty()) return std::nullopt;
      auto it = codec.map.find(std::string(text));
      if (it == codec.map.end()) return std::nullopt;
      return it->second;
    }
    case ValueCodec::Kind::Regex:
      return decode_regex(codec, text);
  }
  return std::nullopt;
}

void decode_predicate_literals(Predicate& p, const CodecMap& codecs) {
  if (auto* a = p.as<P::And>()) {
    decode_predicate_literals(*a->left, codecs);
    decode_predicate_literals(*a->right, codecs);
  } else if (auto* o = p.as<P::Or>()) {
    decode_predicate_literals(*o->left, codecs);
    decode_predicate_literals(*o->right, codecs);
  } else if (auto* x = p.as<P::Xor>()) {
    decode_predicate_literals(*x->left, codecs);
    decode_predicate_literals(*x->right, codecs);
  } else if (auto* n = p.as<P::Not>()) {
    decode_predicate_literals(*n->operand, codecs);
  } else if (auto* c = p.as<P::Comparison>()) {
    // Equality tests are decoded; in an ordering comparison the literal stays a string.
    if (c->op != ComparisonOp::Equals && c->op != ComparisonOp::NotEquals) return;
    const ValueCodec* codec = codec_of_property_access(c->left, codecs);
    // Either side may hold the property, so 'Q5' = n.id works like n.id = 'Q5'. If both sides have
    // a codec, the left one is used, with no effect unless a side is a literal.
    if (codec == nullptr) codec = codec_of_property_access(c->right, codecs);
    if (codec == nullptr) return;
    decode_literal_expr(c->left, *codec);
    decode_literal_expr(c->right, *codec);
  } else if (auto* in = p.as<P::In>()) {
    if (const ValueCodec* codec = codec_of_property_access(in->expr, codecs)) {
      for (auto& item : in->list) decode_literal_expr(item, *codec);
    }
  } else if (auto* ins = p.as<P::InLiteralSet>()) {
    if (const ValueCodec* codec = codec_of_property_access(ins->expr, codecs)) {
      ins->values = decode_set(ins->values, *codec);
    }
  }
}

void decode_create_property_literals(std::vector<CreateElement>& elements, const CodecMap& codecs) {
  for (auto& el : elements) {
    std::visit(
        [&](auto& x) {
          // Compiles only while each alternative of the element variant has a properties list with
          // key and value members.
          for (auto& entry : x.properties) {
            if (auto it = codecs.find(entry.key); it != codecs.end()) {
              decode_literal_expr(entry.value, it->second);
            }
          }
        },
        el.kind);
  }
}

// Meant to run once over a clause list, because decoding is not idempotent: a Str codec with
// prefix "a:" turns 'a:a:x' into 'a:x', and a second pass would turn that into 'x'.
void decode_query_literals(std::vector<Clause>& clauses, const CodecMap& codecs) {
  if (codecs.empty()) return;
  for (auto& c : clauses) {
    if (auto* m = c.as<Clause::Match>()) {
      decode_match(m->clause, codecs);
    } else if (auto* om = c.as<Clause::OptionalMatch>()) {
      decode_match(om->clause, codecs);
    } else if (auto* w = c.as<Clause::Where>()) {
      decode_predicate_literals(w->clause.predicate, codecs);
    } else if (auto* f = c.as<Clause::Filter>()) {
      decode_predicate_literals(f->clause.predicate, codecs);
    } else if (auto* wi = c.as<Clause::With>()) {
      if (wi->clause.where_clause) decode_predicate_literals(wi->clause.where_clause->predicate, codecs);
    } else if (auto* cr = c.as<Clause::Create>()) {
      for (auto& p : cr->clause.patterns) decode_create_property_literals(p.elements, codecs);
    } else if (auto* me = c.as<Clause::Merge>()) {
      // The pattern and both SET lists are decoded alike, so that MERGE looks for the same stored
      // form that it writes.
      decode_create_property_literals(me->clause.pattern.elements, codecs);
      if (me->clause.on_create) decode_set_items(*me->clause.on_create, codecs);
      if (me->clause.on_match) decode_set_items(*me->clause.on_match, codecs);
    } else if (auto* s = c.as<Clause::Set>()) {
      decode_set_items(s->clause.items, codecs);
    } else if (auto* sub = c.as<Clause::CallSubquery>()) {
      decode_query_literals(sub->body->clauses, codecs);
    }
  }
}

// Entry i belongs to item i of the last RETURN in this list: RETURN n.id, count(*) gives the codec
// of id, then nullopt. Without a RETURN the result is empty.
std::vector<std::optional<ValueCodec>> result_codecs_for_return(const std::vector<Clause>& clauses,
                                                                const CodecMap& codecs) {
  std::vector<std::optional<ValueCodec>> out;
  for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
    const auto* r = it->as<Clause::Return>();
    if (r == nullptr) continue;
    for (const auto& item : r->clause.items) {
      const ValueCodec* codec = codec_of_property_access(item.expression, codecs);
      // The codec is copied, so the result does not depend on the lifetime of codecs.
      out.push_back(codec ? std::optional<ValueCodec>(*codec) : std::nullopt);
    }
    break;
  }
  return out;
}

}  // namespace tovlex::cypher
