/*
 * Parses one YAML document into a YamlValue tree and formats such values for messages.
 * parse_yaml_document lets the YAML library build its nodes, then a Converter walks them depth
 * first: it handles tags, types scalars from their text and asks yaml_mapping_entries for the
 * merged entries of a map. One counter, shared with the merge step, bounds the total expansion,
 * and a stack of open collections bounds the depth. Library exceptions are rethrown as YamlError.
 * The text functions at the end work on finished values, and the converter uses some of them in
 * its own errors.
 */
#include "quillet/server/yaml_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "quillet/server/yaml_merge.h"

namespace tovlex::quillet {

// Written out because a unique_ptr cannot be copied: inner is cloned recursively, so the copy
// shares nothing with its source. A field added to the struct must be added here too, or copies
// lose it.
YamlValue::YamlValue(const YamlValue& o)
    : kind(o.kind),
      boolean(o.boolean),
      is_unsigned(o.is_unsigned),
      integer(o.integer),
      unsigned_integer(o.unsigned_integer),
      number(o.number),
      text(o.text),
      items(o.items),
      entries(o.entries),
      inner(o.inner ? std::make_unique<YamlValue>(*o.inner) : nullptr) {}

// The copy is complete before the move drops the old contents, so assigning a value from inside
// its own tree, such as `v = *v.inner`, works.
YamlValue& YamlValue::operator=(const YamlValue& o) {
  if (this != &o) *this = YamlValue(o);
  return *this;
}

// The result refers into this tree and lives no longer than it. A tagged value without an inner
// one is returned as it is.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->kind == Kind::Tagged && v->inner) v = v->inner.get();
  return *v;
}

// A number key does not match its text: the entry `1: x` is not found by "1". The pointer leads
// into entries, so changing that vector can invalidate it.
const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind == Kind::String && k.text == key) return &v;
  }
  return nullptr;
}

namespace {

// Aliases and merge keys are expanded when the tree is built; this bounds what a small document
// can expand to.
constexpr std::size_t kMaxValues = 1'000'000;
// The levels of nested collections, as the YAML library bounds the text; aliases can nest deeper,
// and an alias inside the collection it names would nest without end.
constexpr int kMaxDepth = 500;
// The library expands the `!!` shorthand to this prefix, so `!!str` arrives as the prefix followed
// by `str`.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Below base 16 the upper bound is '0' + base, so base 8 takes 0 to 7. Since set_integer checks
// its digits here first, a later from_chars failure can only mean a number too large for 64 bits.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Returns false when s is no integer. A sign goes with decimal only: `0x1F` gives 31 and `0o17`
// gives 15, while `+0x1F` fails because x is no decimal digit. A leading zero does not mean octal,
// so `010` is ten.
bool set_integer(YamlValue& v, std::string_view s) {
  bool negative = false;
  int base = 10;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (!is_digits(digits, base)) return false;
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  v.text = std::string(s);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
    // Only values above the signed maximum take the unsigned form, from 9223372036854775808 on.
    // One number thus has one representation, which same_key and key_identity rely on.
    if (!negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v.kind = YamlValue::Kind::Int;
      v.is_unsigned = true;
      v.unsigned_integer = magnitude;
      return true;
    }
    // The negative range reaches one further: -9223372036854775808 has a magnitude of the signed
    // maximum plus 1. Negating it while still unsigned avoids signed overflow.
    if (!negative || magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      v.kind = YamlValue::Kind::Int;
      v.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // A hex or octal number beyond 64 bits is not turned into a float. set_float refuses it as well,
  // at the x or o, so plain_scalar makes it a string.
  if (base != 10) return false;
  v.kind = YamlValue::Kind::Float;  // beyond 64 bits: a floating-point number
  v.number = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// The shape is checked by hand because strtod accepts more than the schema, such as `inf` or hex
// floats. `1.`, `.5` and `1e3` pass; `.`, `1e` and `1.2.3` fail and become strings.
bool set_float(YamlValue& v, std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double d = 0;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    d = std::numeric_limits<double>::infinity();
  } else if ((s == ".nan" || s == ".NaN" || s == ".NAN")) {
    // The test for this branch looks at s and not body, so a signed `-.nan` does not get here and
    // stays a string.
    d = std::numeric_limits<double>::quiet_NaN();
  } else {
    // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
      if (exp_digits == 0) return false;
    }
    if (i != body.size()) return false;
    d = std::strtod(std::string(body).c_str(), nullptr);
  }
  v.kind = YamlValue::Kind::Float;
  // The sign was cut off before parsing and is put back here, for infinity too: `-.5` is parsed as
  // .5 and stored as -0.5.
  v.number = negative ? -d : d;
  v.text = std::string(s);
  return true;
}

// Types a plain scalar by the core schema: nulls, booleans, integers and floats; everything else
// is a string.
YamlValue plain_scalar(const std::string& s) {
  YamlValue v;
  // The YAML library types untagged nulls itself; a tagged one arrives here as its text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = YamlValue::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    v.text = s;
    return v;
  }
  // The integer test has to come first, since set_float would accept `5` as well and make it a
  // float.
  if (set_integer(v, s) || set_float(v, s)) return v;
  v = YamlValue();
  v.kind = YamlValue::Kind::String;
  v.text = s;
  return v;
}

// Compares by value, not spelling: `1` and `0x1` are the same key, as are `true` and `True`, while
// `1` and "1" differ in kind.
bool same_key(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlValue::Kind::Null:
      return true;
    case YamlValue::Kind::Bool:
      return a.boolean == b.boolean;
    case YamlValue::Kind::Int:
      return a.is_unsigned == b.is_unsigned && a.integer == b.integer &&
             a.unsigned_integer == b.unsigned_integer;
    case YamlValue::Kind::String:
      return a.text == b.text;
    default:
      return false;  // floats, collections and tagged keys are never compared
  }
}

std::string too_large_text() {
  return fmt::format(
      "the document expands to more than {} values through its aliases and merge keys; write the "
      "values out or use fewer aliases of aliases",
      kMaxValues);
}

// The identity of a mapping key as same_key compares them: only scalars and nulls have one.
std::optional<std::string> key_identity(const YamlValue& key) {
  // The leading letter keeps the kinds apart: the integer 1 gives `i1` and the string "1" gives
  // `s1`. This must stay in step with same_key, or a merge could keep a key that the duplicate
  // check then refuses.
  switch (key.kind) {
    case YamlValue::Kind::Null:
      return std::string("n");
    case YamlValue::Kind::Bool:
      return std::string(key.boolean ? "b1" : "b0");
    case YamlValue::Kind::Int:
      return (key.is_unsigned ? "u" : "i") + yaml_scalar_key_text(key);
    case YamlValue::Kind::String:
      return "s" + key.text;
    default:
      return std::nullopt;
  }
}

class Converter {
 public:
  Converter() {
    // The identity comes from the converted key, so typing follows the same rules as in the final
    // tree. A key with a local tag converts to a Tagged value and gets no identity.
    merge_rules_.key_identity = [this](const YAML::Node& key) -> std::optional<std::string> {
      if (!key.IsScalar() && !key.IsNull()) return std::nullopt;
      return key_identity(convert(key));
    };
    // Merging and converting draw on one budget. Converting `{<<: *base, x: 1}` with base `{y: 2}`
    // costs 8: one for the map, two for the identities of x and y, one for the merged entry, and
    // four for converting both keys and both values.
    merge_rules_.walked = &count_;
    merge_rules_.limit = kMaxValues;
    merge_rules_.too_large = too_large_text();
  }
  Converter(const Converter&) = delete;  // the merge rules point into this one
  Converter& operator=(const Converter&) = delete;

  YamlValue convert(const YAML::Node& node) {
    // Keys count as well as values, and a node reached through several aliases counts each time,
    // since each visit builds a new copy.
    if (++count_ > kMaxValues) throw YamlError{too_large_text()};
    if (node.IsSequence() || node.IsMap()) {
      // Checked before the push, so 500 collections can be open and the next one inside them is
      // refused. An alias cycle ends here too, after going round until the stack is full.
      if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) refuse_depth(node);
      open_.push_back(node);
      YamlValue v = convert_tagged(node);
      // Skipped when the conversion throws, which leaves the stack filled; a Converter therefore
      // serves one document and is then dropped.
      open_.pop_back();
      return v;
    }
    return convert_tagged(node);
  }

 private:
  // Tells a cycle from plain depth. An alias shares the node it names, so finding this very node
  // on the stack means that the collection holds itself.
  [[noreturn]] void refuse_depth(const YAML::Node& node) const {
    for (const YAML::Node& open : open_) {
      if (open.is(node)) {
        throw YamlError{fmt::format(
            "an alias names a collection that holds it (the collection begins at line {}); write "
            "the value out in place of the alias",
            node.Mark().line + 1)};
      }
    }
    throw YamlError{"the document " + yaml_nested_too_deeply_text(kMaxDepth, node.Mark().line + 1)};
  }

  YamlValue convert_tagged(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    std::string core;
    if (tag.rfind(kCoreTagPrefix, 0) == 0) core = tag.substr(kCoreTagPrefix.size());
    // Plain nodes carry `?` and quoted scalars `!`, and neither makes a tagged value. `!!int 5`
    // gives a bare integer, while `!env 5` gives a Tagged value with the text `env` around the
    // integer 5.
    const bool local_tag = !tag.empty() && tag != "?" && tag != "!" && core.empty();
    YamlValue v = convert_untagged(node, core);
    if (!local_tag) return v;
    YamlValue tagged;
    tagged.kind = YamlValue::Kind::Tagged;
    tagged.text = tag[0] == '!' ? tag.substr(1) : tag;
    tagged.inner = std::make_unique<YamlValue>(std::move(v));
    return tagged;
  }

  // Of the core tag names, only `str` and `null` change the result here; under others a scalar is
  // typed by its text and a collection by its node type.
  YamlValue convert_untagged(const YAML::Node& node, const std::string& core) {
    YamlValue v;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // `!!str` with nothing after it is an empty string, not a null.
        if (core == "str") {
          v.kind = YamlValue::Kind::String;
        }
        return v;
      case YAML::NodeType::Scalar: {
        const std::string& s = node.Scalar();
        // A quoted scalar (non-specific tag "!") and an explicit !!str are strings.
        if (node.Tag() == "!" || core == "str") {
          v.kind = YamlValue::Kind::String;
          v.text = s;
          return v;
        }
        if (core == "null") return v;
        return plain_scalar(s);
      }
      case YAML::NodeType::Sequence:
        v.kind = YamlValue::Kind::Sequence;
        for (const YAML::Node& item : node) v.items.push_back(convert(item));
        return v;
      case YAML::NodeType::Map:
        v.kind = YamlValue::Kind::Mapping;
        // The merge step has already dropped merged keys that clash, so a duplicate found below
        // was written twice in this map itself. With `1` and `0x1` as keys, the error names key 1.
        for (const auto& [raw_key, raw_value] : yaml_mapping_entries(node, merge_rules_)) {
          YamlValue key = convert(raw_key);
          for (const auto& [seen, unused] : v.entries) {
            if (same_key(seen, key)) {
              throw YamlError{fmt::format("duplicate entry with key {}",
                                          key.kind == YamlValue::Kind::String ? quote_text(key.text)
                                                                              : yaml_scalar_key_text(key))};
            }
          }
          v.entries.emplace_back(std::move(key), convert(raw_value));
        }
        return v;
    }
    return v;
  }

  std::size_t count_ = 0;
  YamlMergeRules merge_rules_;
  std::vector<YAML::Node> open_;  // the collections being converted, outermost first
};

}  // namespace

std::string yaml_nested_too_deeply_text(int limit, int line) {
  return fmt::format(
      "is nested too deeply (the limit is {} levels of nested collections, passed "
      "near line {}); write it with fewer levels",
      limit, line);
}

YamlValue parse_yaml_document(std::string_view text) {
  std::vector<YAML::Node> docs;
  // DeepRecursion derives from the library's Exception, so its handler must come first, or the
  // general one would take it and the depth would go unnamed.
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // The mark is where the scanner had read to, which may lie past the level that was too deep:
    // only its line is named.
    throw YamlError{"the document " + yaml_nested_too_deeply_text(e.depth(), e.mark.line + 1)};
  } catch (const YAML::Exception& e) {
    throw YamlError{e.what()};
  }
  if (docs.size() > 1) {
    throw YamlError{fmt::format("the text holds {} YAML documents; a single one is expected", docs.size())};
  }
  // Returned when there is no document and when the root is null, such as a lone `~`, so a reader
  // gets a mapping without entries in both cases.
  YamlValue empty;
  empty.kind = YamlValue::Kind::Mapping;
  if (docs.empty()) return empty;
  // Reading nodes can throw library exceptions too, hence the second guard. A YamlError from the
  // converter is not one of them and passes through unchanged.
  try {
    YamlValue v = Converter().convert(docs[0]);
    if (v.kind == YamlValue::Kind::Null) return empty;
    return v;
  } catch (const YAML::Exception& e) {
    throw YamlError{e.what()};
  }
}

// Numbers are rebuilt from their value and not from the text as written, so `0x10` gives 16. A
// string gives its own text.
std::string yaml_scalar_key_text(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    case YamlValue::Kind::Int:
      return v.is_unsigned ? std::to_string(v.unsigned_integer) : std::to_string(v.integer);
    case YamlValue::Kind::Float:
      // fmt would write `nan` and `inf`, so the YAML spellings are chosen by hand.
      if (std::isnan(v.number)) return ".nan";
      if (std::isinf(v.number)) return v.number > 0 ? ".inf" : "-.inf";
      return fmt::format("{}", v.number);
    default:
      return v.text;
  }
}

// Collections show only their kind, which keeps a message short however large the value is. A
// tagged value shows its tag and not what is inside.
std::string yaml_debug_notation(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      return "Null";
    case YamlValue::Kind::Bool:
      return v.boolean ? "Bool(true)" : "Bool(false)";
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      return fmt::format("Number({})", yaml_scalar_key_text(v));
    case YamlValue::Kind::String:
      return fmt::format("String({})", quote_text(v.text));
    case YamlValue::Kind::Sequence:
      return "Sequence";
    case YamlValue::Kind::Mapping:
      return "Mapping";
    case YamlValue::Kind::Tagged:
      return fmt::format("Tagged(!{})", v.text);
  }
  return "";
}

// Unlike yaml_debug_notation, this looks through tags by recursion: `!x 5` is described as an
// integer here and as Tagged(!x) there.
std::string yaml_found_description(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case YamlValue::Kind::Int:
      return fmt::format("integer `{}`", yaml_scalar_key_text(v));
    case YamlValue::Kind::Float:
      return fmt::format("floating point `{}`", yaml_scalar_key_text(v));
    case YamlValue::Kind::String:
      return fmt::format("string {}", quote_text(v.text));
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
      return "map";
    case YamlValue::Kind::Tagged:
      return v.inner ? yaml_found_description(*v.inner) : "null";
  }
  return "";
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of 0x80 and above, as in UTF-8 text, do not turn
  // negative and fall under the control character test; they are copied as they are.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string quote_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives `[]`.
    if (i > 0) out += ", ";
    out += quote_text(texts[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tovlex::quillet
