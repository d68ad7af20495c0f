/*
 * Splits one trimmed line at its closing angle brackets into subject, predicate and object, then
 * reads the object as an item, a literal or neither. A line passes through parse_triple_line,
 * which has classify name the predicate and parse_object unescape the literal; typed_literal_value
 * and literal_text work afterwards on the term this yields. No state is kept between calls, so
 * threads can parse different lines at once. Identifiers, tags and datatypes are views into the
 * caller's bytes, which must outlive the result.
 */
#include "engine/io/ntriples/parser.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "engine/datatypes/text_numbers.h"
#include "engine/util/utf8.h"

namespace tovlex::ntriples {

namespace {

// The four whole predicate IRIs below have different lengths (42, 29, 44 and 47 bytes), and
// classify uses those lengths as case labels. Another IRI of an equal length would not compile
// there as a case of its own.
constexpr std::string_view kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr std::string_view kSchemaDescription = "http://schema.org/description";
constexpr std::string_view kSkosAltLabel = "http://www.w3.org/2004/02/skos/core#altLabel";
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The strict size test makes the read of the byte after the prefix valid. Only the "Q" is checked,
// not the digits, so "Qx" passes here and is turned down later by parse_q_number.
bool is_entity_iri(std::string_view iri) noexcept {
  return iri.size() > kEntityPrefix.size() &&
         std::memcmp(iri.data(), kEntityPrefix.data(), kEntityPrefix.size()) == 0 &&
         iri[kEntityPrefix.size()] == 'Q';
}

// Sets `property` for Direct alone and leaves it untouched otherwise, so callers read it only
// after checking the kind.
PredicateKind classify(std::string_view iri, std::string_view& property) noexcept {
  if (iri.size() >= kDirectPropertyPrefix.size() &&
      std::memcmp(iri.data(), kDirectPropertyPrefix.data(), kDirectPropertyPrefix.size()) == 0) {
    if (iri.size() > kDirectPropertyPrefix.size() && iri[kDirectPropertyPrefix.size()] == 'P') {
      property = iri.substr(kDirectPropertyPrefix.size());
      return PredicateKind::Direct;
    }
    return PredicateKind::Other;
  }
  // The length selects the one candidate, so at most one full comparison is made per predicate.
  switch (iri.size()) {
    case kSchemaDescription.size():
      return iri == kSchemaDescription ? PredicateKind::Description : PredicateKind::Other;
    case kRdfsLabel.size():
      return iri == kRdfsLabel ? PredicateKind::Label : PredicateKind::Other;
    case kSkosAltLabel.size():
      return iri == kSkosAltLabel ? PredicateKind::AltLabel : PredicateKind::Other;
    case kRdfType.size():
      return iri == kRdfType ? PredicateKind::InstanceOf : PredicateKind::Other;
    default:
      return PredicateKind::Other;
  }
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next UTF-8 character of `s` at `i` (one byte when it is not well-formed: the object text
// was validated, so that does not happen in practice).
std::size_t char_len(std::string_view s, std::size_t i) noexcept {
  // A length of at least 1 keeps the loops that step by it moving forward.
  const std::size_t n = utf8_sequence_length(s.substr(i));
  return n == 0 ? 1 : n;
}

// \u and \U: `count` characters read as hexadecimal (a leading "+" accepted), consumed whether
// or not they form a number; the number, or nothing when they do not.
std::optional<std::uint64_t> escaped_number(std::string_view s, std::size_t& i, std::size_t count) {
  // Counts characters, not bytes, so a multi-byte character uses up one place. With at most 8
  // hexadecimal digits the value fits in 32 bits and `v` cannot overflow.
  std::size_t taken = 0;
  std::uint64_t v = 0;
  bool ok = true;
  bool any_digit = false;
  while (taken < count && i < s.size()) {
    const std::size_t len = char_len(s, i);
    const char c = s[i];
    if (len == 1 && c == '+' && taken == 0) {
      // accepted as a sign
    } else if (len == 1 && hex_digit(c) >= 0) {
      v = v * 16 + static_cast<std::uint64_t>(hex_digit(c));
      any_digit = true;
    } else {
      // The loop goes on after a bad character so that `i` ends behind the whole escape.
      ok = false;
    }
    i += len;
    ++taken;
  }
  if (!ok || !any_digit) return std::nullopt;
  return v;
}

// The escape whose letter (u or U) stands at `i - 1`: its character appended, a surrogate pair
// written as two escapes joined into one. An escape that is no number is dropped; one that names
// no character (half a pair alone, a value past U+10FFFF) is noted in `bad`, as written.
void unescape_code_point(std::string_view s, std::size_t& i, std::size_t count, std::string& out,
                         std::optional<std::string>& bad) {
  // The caller has moved `i` just past the letter, so the backslash is two bytes back; refuse()
  // quotes from there.
  const std::size_t start = i - 2;
  const std::optional<std::uint64_t> v = escaped_number(s, i, count);
  if (!v) return;
  auto refuse = [&] {
    if (!bad) bad = std::string(s.substr(start, i - start));
  };
  // A low half reaching this point has no high half before it, since a proper pair is consumed
  // together further down.
  if (*v > 0x10FFFF || (*v >= 0xDC00 && *v <= 0xDFFF)) return refuse();
  if (*v < 0xD800 || *v > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(*v));
    return;
  }
  // A high half: the low one must follow as the next escape.
  if (i + 1 < s.size() && s[i] == '\\' && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
    // A separate index, so that when the next escape is no low half, `i` still stands before it
    // and the caller decodes it on its own.
    std::size_t j = i + 2;
    const std::optional<std::uint64_t> low = escaped_number(s, j, s[i + 1] == 'u' ? 4 : 8);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, static_cast<char32_t>(0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00)));
      i = j;
      return;
    }
  }
  refuse();
}

// The whole text must be one number within 64 bits; `out` is meaningful only when this returns
// true, as "12x" may already have written 12.
bool parse_i64(std::string_view s, std::int64_t& out) noexcept {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '+') i = 1;  // from_chars takes a "-" but no "+"
  if (i == s.size()) return false;
  // Without this, "+-5" would read as -5 once the plus is skipped.
  if (i == 1 && s[1] == '-') return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A 64-bit float as every literal reader takes one (decimal or exponent notation with an
// optional sign, or the words for infinity and not-a-number).
bool parse_f64(std::string_view s, double& out) noexcept {
  const std::optional<double> v = typing::parse_float_text(s);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

// Gathers all bytes by OR and tests the high bits once at the end, with no early exit. Empty text
// counts as ASCII.
bool is_ascii_text(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    // Copying avoids an unaligned read, as the slice may start at any address.
    std::memcpy(&w, p, 8);
    any |= w;
  }
  // The remaining bytes land in the lowest byte of the word, whose high bit the mask also covers.
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

// Leading zeros are accepted, so "Q042" and "Q42" give the same number although the ids differ as
// text.
std::optional<std::uint32_t> parse_q_number(std::string_view id) {
  if (id.size() < 2 || id[0] != 'Q') return std::nullopt;
  std::size_t i = 1;
  if (id[i] == '+') ++i;
  if (i == id.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < id.size(); ++i) {
    const char c = id[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `v` is below 2^32 before each multiplication and cannot
    // overflow: 4294967295 passes, 4294967296 gives none.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

ObjectTerm parse_object(std::string_view text) {
  ObjectTerm t;
  if (text.empty()) return t;
  if (text[0] == '"') {
    std::string value;
    std::size_t i = 1;
    bool closed = false;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) {  // a lone backslash at the very end is dropped
          ++i;
          break;
        }
        // The escaped character may be longer than one byte; stepping over all of it keeps the
        // next round from starting inside it.
        const std::size_t len = char_len(text, i + 1);
        const char e = text[i + 1];
        i += 1 + len;
        if (len != 1) {
          value.push_back('\\');
          // `i` is already past the character, hence the step back by its length.
          value.append(text.substr(i - len, len));
          continue;
        }
        switch (e) {
          case '"': value.push_back('"'); break;
          case '\\': value.push_back('\\'); break;
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case 'u': unescape_code_point(text, i, 4, value, t.bad_escape); break;
          case 'U': unescape_code_point(text, i, 8, value, t.bad_escape); break;
          default:
            value.push_back('\\');
            value.push_back(e);
        }
        continue;
      }
      if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      // Copy a run of ordinary bytes at once.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"' && text[j] != '\\') ++j;
      // Both stop bytes are ASCII, so a run cannot end inside a multi-byte character.
      value.append(text.substr(i, j - i));
      i = j;
    }
    t.value = std::move(value);
    // Plain is the fallback: a literal without a closing quote, or with a suffix not recognised
    // below, keeps this kind and the value read so far.
    t.kind = ObjectTerm::Kind::Plain;
    if (!closed) return t;
    const std::string_view suffix = text.substr(i);
    if (suffix.empty()) return t;
    if (suffix[0] == '@') {
      t.kind = ObjectTerm::Kind::LangTagged;
      t.text = suffix.substr(1);
      return t;
    }
    if (suffix.size() < 3) return t;
    if (suffix.substr(0, 3) == "^^<") {
      std::string_view dt = suffix.substr(3);
      while (!dt.empty() && dt.back() == '>') dt.remove_suffix(1);
      t.kind = ObjectTerm::Kind::Typed;
      t.text = dt;
    }
    return t;
  }
  if (text[0] == '<') {
    std::string_view iri = text;
    while (!iri.empty() && iri.front() == '<') iri.remove_prefix(1);
    while (!iri.empty() && iri.back() == '>') iri.remove_suffix(1);
    // Any other IRI, a property's for instance, leaves the kind at Other with empty text.
    if (is_entity_iri(iri)) {
      t.kind = ObjectTerm::Kind::Entity;
      t.text = iri.substr(kEntityPrefix.size());
    }
    return t;
  }
  return t;
}

std::optional<ParsedTriple> parse_triple_line(std::string_view raw) {
  const std::string_view line = trim_ascii(raw);
  if (line.empty() || line[0] != '<') return std::nullopt;
  const std::size_t subj_end = line.find('>', 1);
  // The size test comes first because the next two bytes are read right after it.
  if (subj_end == std::string_view::npos || subj_end + 2 >= line.size() ||
      line[subj_end + 1] != ' ' || line[subj_end + 2] != '<')
    return std::nullopt;
  ParsedTriple t;
  const std::string_view subject = line.substr(1, subj_end - 1);
  // A subject that is no item does not fail the line; parse_batch skips such triples by the empty
  // `subject`.
  if (is_entity_iri(subject)) t.subject = subject.substr(kEntityPrefix.size());

  const std::size_t pred_start = subj_end + 3;
  const std::size_t pred_end = line.find('>', pred_start);
  if (pred_end == std::string_view::npos || pred_end + 1 >= line.size() ||
      line[pred_end + 1] != ' ')
    return std::nullopt;
  t.predicate = classify(line.substr(pred_start, pred_end - pred_start), t.property);

  // The full stop is looked for at the end only, so stops inside a literal do no harm.
  if (line.back() != '.') return std::nullopt;
  std::size_t obj_end = line.size() - 1;
  const std::size_t obj_start = pred_end + 2;
  while (obj_end > obj_start && is_ascii_space(line[obj_end - 1])) --obj_end;
  if (obj_end <= obj_start) return std::nullopt;
  t.object_text = line.substr(obj_start, obj_end - obj_start);
  // The cheap ASCII test spares most lines the full validation, which char_len relies on.
  if (!is_ascii_text(t.object_text) && !is_valid_utf8(t.object_text)) return std::nullopt;
  t.object = parse_object(t.object_text);
  return t;
}

// An untagged literal passes whatever the filter says. parse_batch spells out the same condition
// for labels and descriptions, so the two must change together.
std::optional<std::string> literal_text(const ObjectTerm& term,
                                        const std::set<std::string, std::less<>>* languages) {
  switch (term.kind) {
    case ObjectTerm::Kind::Plain:
      return term.value;
    case ObjectTerm::Kind::LangTagged:
      if (languages == nullptr || languages->contains(term.text)) return term.value;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A lexical form that does not read as its type falls through to the last line and stays text, so
// no statement is lost.
Value typed_literal_value(std::string_view lexical, std::string_view datatype) {
  if (datatype.size() <= kXsd.size() || datatype.substr(0, kXsd.size()) != kXsd)
    return Value::string(lexical);
  const std::string_view local = datatype.substr(kXsd.size());
  if (local == "double" || local == "float") {
    double d = 0;
    if (parse_f64(lexical, d)) return Value::float64(d);
  } else if (local == "integer") {
    std::int64_t v = 0;
    // An integer beyond 64 bits stays text rather than being rounded to a float.
    if (parse_i64(lexical, v)) return Value::int64(v);
  } else if (local == "decimal") {
    // Decimals try the integer reading first: "+5" becomes the integer 5, while "+5.0" fails at
    // the point and becomes the float 5.0.
    std::string_view rest = lexical;
    while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::int64_t v = 0;
    // The "+" characters are gone: the integer reading must not take another one.
    if (!rest.empty() && rest.front() != '+' && parse_i64(rest, v)) return Value::int64(v);
    double d = 0;
    if (parse_f64(rest, d)) return Value::float64(d);
  } else if (local == "boolean") {
    if (lexical == "1" || lexical == "true") return Value::boolean(true);
    if (lexical == "0" || lexical == "false") return Value::boolean(false);
  }
  return Value::string(lexical);
}

}  // namespace tovlex::ntriples
