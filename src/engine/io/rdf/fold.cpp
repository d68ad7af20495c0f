#include "engine/io/rdf/fold.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/util/and_list.h"
#include "engine/util/utf8.h"

namespace tovlex::rdf {

const Value* RdfNodeRecord::property(std::uint32_t name) const {
  for (const auto& [n, v] : properties)
    if (n == name) return &v;
  return nullptr;
}

std::uint32_t RdfFoldState::name_index(std::string_view name) {
  if (auto it = name_index_.find(name); it != name_index_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(names.size());
  names.emplace_back(name);
  name_index_.emplace(std::string(name), index);
  return index;
}

std::optional<std::uint32_t> RdfFoldState::find_name(std::string_view name) const {
  if (auto it = name_index_.find(name); it != name_index_.end()) return it->second;
  return std::nullopt;
}

bool is_node_own_name(std::string_view name) noexcept {
  return name == "id" || name == "title" || name == "type" || name == "uri" ||
         name == "rdf_types";
}

std::uint32_t RdfFoldState::compacted(std::string_view iri) {
  // The table only ever grows, so its size tells whether a remembered name may have changed.
  if (compacted_for_ != prefixes.entries.size()) {
    compacted_.clear();
    compacted_for_ = prefixes.entries.size();
  }
  if (auto it = compacted_.find(iri); it != compacted_.end()) return it->second;
  const std::uint32_t index = name_index(curie::compact(prefixes, iri));
  compacted_.emplace(std::string(iri), index);
  return index;
}

std::uint32_t RdfFoldState::role_name(std::string_view iri, NameRole role) {
  const auto r = static_cast<std::size_t>(role);
  auto& seen = role_iris_[r];
  if (role_iris_for_[r] != prefixes.entries.size()) {
    seen.clear();
    role_iris_for_[r] = prefixes.entries.size();
  }
  if (auto it = seen.find(iri); it != seen.end()) return it->second;
  const std::uint32_t name = compacted(iri);
  seen.emplace(std::string(iri), name);
  auto [first, added] = first_iri_[r].try_emplace(name, iri);
  if (added || first->second == iri) return name;
  auto merged = std::find_if(merged_iris.begin(), merged_iris.end(), [&](const MergedIris& m) {
    return m.name == name && m.role == role;
  });
  if (merged == merged_iris.end()) {
    merged_iris.push_back(MergedIris{name, role, {first->second}});
    merged = merged_iris.end() - 1;
  }
  if (std::find(merged->iris.begin(), merged->iris.end(), iri) == merged->iris.end())
    merged->iris.emplace_back(iri);
  return name;
}

std::string_view RdfFoldState::first_iri(NameRole role, std::uint32_t name) const {
  const auto& firsts = first_iri_[static_cast<std::size_t>(role)];
  const auto it = firsts.find(name);
  return it == firsts.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// The text after an IRI's last '#' or '/', which names an IRI outside every known namespace.
std::string_view local_part(std::string_view iri) {
  const std::size_t cut = iri.find_last_of("#/");
  return cut != std::string_view::npos && cut + 1 < iri.size() ? iri.substr(cut + 1) : iri;
}

}  // namespace

void note_merged_iris(const RdfFoldState& state, std::vector<std::string>& warnings) {
  using Role = RdfFoldState::NameRole;
  for (const RdfFoldState::MergedIris& m : state.merged_iris) {
    const std::string& name = state.names[m.name];
    std::string iris;
    std::size_t by_local_part = 0;
    for (std::size_t i = 0; i < m.iris.size(); ++i) {
      iris += and_list_separator(i, m.iris.size());
      iris += fmt::format("<{}>", m.iris[i]);
      if (local_part(m.iris[i]) == name) ++by_local_part;
    }
    const bool node_type = m.role == Role::NodeType;
    const std::string_view term = node_type ? "class" : "predicate";
    // Why they share the name: each lies outside every known namespace; or one prefix was
    // bound to each of their namespaces in turn; or both.
    std::string why;
    if (by_local_part == m.iris.size())
      why = fmt::format("a {} outside every known namespace is named by the text after its last "
                        "'#' or '/'", term);
    else if (by_local_part == 0)
      why = fmt::format("the file binds the prefix '{}' to each of their namespaces in turn",
                        name.substr(0, name.find("__")));
    else
      why = fmt::format("a {} in a namespace is named by its prefix and the text after it, one "
                        "outside every known namespace by the text after its last '#' or '/'",
                        term);
    warnings.push_back(fmt::format(
        "load_rdf: the {} {} are loaded as one {} '{}': {}; pass keep_full_iris=True to keep "
        "them apart",
        node_type ? "classes" : "predicates", iris,
        node_type ? "node type"
                  : (m.role == Role::RelationshipType ? "relationship type" : "property"),
        name, why));
  }
}

std::uint32_t intern_term(RdfFoldState& state, std::string_view key) {
  const auto [index, added] = state.terms.intern(key);
  if (added) state.nodes.emplace_back();
  return index;
}

std::uint32_t RdfFoldState::subject_index(std::string_view key) {
  if (last_subject_index_ && key == last_subject_) return *last_subject_index_;
  last_subject_index_ = intern_term(*this, key);
  last_subject_.assign(key);
  return *last_subject_index_;
}

namespace {

// The node key of a subject or a resource object: the IRI, or "_:" and the blank identifier
// (built in `scratch`).
std::string_view node_key(RdfObject::Kind kind, std::string_view text, std::string& scratch) {
  if (kind != RdfObject::Kind::Blank) return text;
  scratch.assign("_:").append(text);
  return scratch;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An optional '+' or '-' then decimal digits only, inside the signed 64-bit range.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0),
                                   text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The lexical form without its leading '+' characters, as the integer types read it.
std::string_view strip_plus(std::string_view text) {
  while (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

// The date or date-time form without its zone: a trailing "Z" goes; else the text from the
// last '+'; else the text from the last '-' when that stands at byte 10 or later.
std::string_view strip_zone(std::string_view form) {
  if (!form.empty() && form.back() == 'Z') return form.substr(0, form.size() - 1);
  if (const std::size_t plus = form.rfind('+'); plus != std::string_view::npos)
    return form.substr(0, plus);
  if (const std::size_t minus = form.rfind('-'); minus != std::string_view::npos && minus >= 10)
    return form.substr(0, minus);
  return form;
}

std::optional<Value> date_value(std::string_view form) {
  if (auto ts = typing::parse_date_time_pattern(strip_zone(form), "%Y-%m-%d"))
    return Value::date_time(ts->date);
  // A date with trailing text of its own (a time of day, a zone the stripping missed) still
  // names its day when its first ten bytes do, as long as the cut splits no character.
  if (form.size() >= 10 && (form.size() == 10 || (static_cast<unsigned char>(form[10]) & 0xC0) != 0x80)) {
    if (auto ts = typing::parse_date_time_pattern(form.substr(0, 10), "%Y-%m-%d"))
      return Value::date_time(ts->date);
  }
  return std::nullopt;
}

std::optional<Value> date_time_value(std::string_view form) {
  if (auto ts = cypher::parse_rfc3339_utc(form)) return Value::timestamp(*ts);
  if (auto ts = typing::parse_date_time_pattern(strip_zone(form), "%Y-%m-%dT%H:%M:%S%.f"))
    return Value::timestamp(*ts);
  return date_value(form);
}

// The words of a text split at runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = std::max<std::size_t>(utf8_decode(s.substr(i), c), 1);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// A WKT point, optionally after a reference-system IRI in angle brackets: POINT(x y) is the
// Point at lat y, lon x.
std::optional<Value> wkt_point(std::string_view form) {
  std::string_view text = trim_unicode_white_space(form);
  if (!text.empty() && text.front() == '<') {
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    text = trim_unicode_white_space(text.substr(close + 1));
  }
  if (text.size() < 5 || !ascii_iequals(text.substr(0, 5), "POINT")) return std::nullopt;
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close)
    return std::nullopt;
  const std::vector<std::string_view> parts =
      split_white_space(trim_unicode_white_space(text.substr(open + 1, close - open - 1)));
  if (parts.size() != 2) return std::nullopt;
  const std::optional<double> x = typing::parse_float_text(parts[0]);
  const std::optional<double> y = typing::parse_float_text(parts[1]);
  if (!x || !y) return std::nullopt;
  return Value::point(*y, *x);
}

bool is_integer_type(std::string_view local) {
  constexpr std::string_view kIntegerTypes[] = {
      "int",         "long",           "short",           "byte",
      "integer",     "unsignedInt",    "unsignedLong",    "unsignedShort",
      "unsignedByte", "positiveInteger", "negativeInteger", "nonNegativeInteger",
      "nonPositiveInteger"};
  return std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), local) !=
         std::end(kIntegerTypes);
}

std::optional<Value> typed_value(std::string_view lexical, std::string_view datatype) {
  if (datatype == kWktLiteralIri) return wkt_point(lexical);
  if (!datatype.starts_with(kXsdNamespace)) return std::nullopt;
  const std::string_view local = datatype.substr(kXsdNamespace.size());
  if (is_integer_type(local)) {
    if (auto v = signed_decimal(strip_plus(lexical))) return Value::int64(*v);
    return std::nullopt;
  }
  if (local == "decimal") {
    const std::string_view stripped = strip_plus(lexical);
    if (auto v = signed_decimal(stripped)) return Value::int64(*v);
    if (auto d = typing::parse_float_text(stripped)) return Value::float64(*d);
    return std::nullopt;
  }
  if (local == "float" || local == "double") {
    if (auto d = typing::parse_float_text(lexical)) return Value::float64(*d);
    return std::nullopt;
  }
  if (local == "boolean") {
    if (lexical == "true" || lexical == "1") return Value::boolean(true);
    if (lexical == "false" || lexical == "0") return Value::boolean(false);
    return std::nullopt;
  }
  if (local == "date") return date_value(lexical);
  if (local == "dateTime") return date_time_value(lexical);
  return std::nullopt;
}

// Stores a literal's value under a property: the first value as it is, a second turns the
// property into a List of both, later ones are appended.
void add_property(RdfNodeRecord& record, std::uint32_t name, Value value) {
  for (auto& [n, v] : record.properties) {
    if (n != name) continue;
    if (v.is_list()) {
      v.as_list_mut().push_back(std::move(value));
    } else {
      v = Value::list(std::vector<Value>{std::move(v), std::move(value)});
    }
    return;
  }
  record.properties.emplace_back(name, std::move(value));
}

}  // namespace

Value literal_value(std::string_view lexical, std::string_view datatype) {
  if (std::optional<Value> v = typed_value(lexical, datatype)) return std::move(*v);
  return Value::string(lexical);
}

void fold_statement(RdfFoldState& state, const RdfSubject& subject, std::string_view predicate,
                    const RdfObject& object, const RdfLoadOptions& options) {
  std::string scratch;
  const RdfObject::Kind subject_kind = subject.kind == RdfSubject::Kind::Blank
                                           ? RdfObject::Kind::Blank
                                           : RdfObject::Kind::Named;
  const std::uint32_t s = state.subject_index(node_key(subject_kind, subject.text, scratch));

  if (predicate == kRdfTypeIri) {
    if (object.kind == RdfObject::Kind::Literal) return;
    const std::uint32_t type = state.role_name(node_key(object.kind, object.text, scratch),
                                               RdfFoldState::NameRole::NodeType);
    std::vector<std::uint32_t>& types = state.nodes[s].types;
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    return;
  }

  if (object.kind != RdfObject::Kind::Literal) {
    const std::uint32_t o = intern_term(state, node_key(object.kind, object.text, scratch));
    state.edges.push_back(
        {s, o, state.role_name(predicate, RdfFoldState::NameRole::RelationshipType)});
    return;
  }

  if (!object.language.empty() && options.languages) {
    const auto& keep = *options.languages;
    if (std::find(keep.begin(), keep.end(), object.language) == keep.end()) return;
  }
  if (std::find(options.label_predicates.begin(), options.label_predicates.end(), predicate) !=
      options.label_predicates.end()) {
    RdfNodeRecord& record = state.nodes[s];
    if (record.title.is_null()) record.title = Value::string(object.text);
    return;
  }
  const std::uint32_t name = state.role_name(predicate, RdfFoldState::NameRole::Property);
  if (is_node_own_name(state.names[name])) {
    auto& own = state.own_name_predicates;
    if (std::none_of(own.begin(), own.end(), [&](const auto& e) { return e.first == name; }))
      own.emplace_back(name, std::string(predicate));
  }
  add_property(state.nodes[s], name, literal_value(object.text, object.datatype));
}

}  // namespace tovlex::rdf
