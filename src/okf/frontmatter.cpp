#include "okf/frontmatter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/prop_map.h"
#include "engine/util/utf8.h"
#include "engine/util/utf8_refusal.h"

namespace tovlex::okf {

namespace {

// One YAML node as the event stream delivered it, before it becomes a Value: mappings keep
// their keys (of any kind) in document order, which flattening needs and a PropMap would lose.
struct YamlNode {
  enum class Kind { Null, Int, Float, String, Bool, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  bool boolean = false;
  std::string text;  // a string's text, a plain scalar's source text
  std::vector<YamlNode> items;
  std::vector<std::pair<YamlNode, YamlNode>> entries;
  // Written with YAML's own tag: a string as `!!str`, which is text whatever it reads as, a
  // mapping as `!!map`, which is one map value rather than keys nested under a dotted name.
  bool tagged = false;
  // Written in quotes, as a block scalar or tagged `!!str`: text whatever it reads as, never a
  // date.
  bool quoted = false;
  // A plain `<<` (or one tagged `!!merge`): as a mapping's key, it merges the map it names.
  bool merge = false;
  // A plain scalar written as an integer that 64 bits do not hold, kept as its text.
  bool big_integer = false;
  std::size_t weight = 1;  // the nodes of this subtree, itself included
};

bool all_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) {
  return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The YAML 1.2 core schema float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or
// the infinity and not-a-number words.
bool looks_like_float(std::string_view s) {
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < rest.size() && dec_digit(rest[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && dec_digit(rest[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && dec_digit(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == rest.size();
}

// Whether the plain scalar is written as an integer (decimal with an optional sign, 0o octal,
// 0x hexadecimal), whatever its size.
bool integer_form(std::string_view s) {
  if (s.starts_with("0o")) return all_digits(s.substr(2), oct_digit);
  if (s.starts_with("0x")) return all_digits(s.substr(2), hex_digit);
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return all_digits(s, dec_digit);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.starts_with("0o") && all_digits(s.substr(2), oct_digit)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x") && all_digits(s.substr(2), hex_digit)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_digits(digits, dec_digit)) return std::nullopt;
  }
  // Parse the magnitude with the sign in place so that the most negative value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  const char* end = signed_digits.data() + signed_digits.size();
  auto [ptr, ec] = std::from_chars(signed_digits.data(), end, v, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Types a plain scalar by the core schema. Its text is kept whatever its kind: a number or
// Boolean written as a mapping key is read as that text.
YamlNode resolve_plain(const std::string& value) {
  YamlNode n;
  n.text = value;
  if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL") {
    return n;
  }
  if (value == "true" || value == "True" || value == "TRUE" || value == "false" ||
      value == "False" || value == "FALSE") {
    n.kind = YamlNode::Kind::Bool;
    n.boolean = value[0] == 't' || value[0] == 'T';
    return n;
  }
  if (auto i = parse_int(value)) {
    n.kind = YamlNode::Kind::Int;
    n.integer = *i;
    return n;
  }
  // An integer no 64-bit value holds keeps every digit as its text, rather than becoming the
  // nearest float.
  if (integer_form(value)) {
    n.kind = YamlNode::Kind::String;
    n.text = value;
    n.big_integer = true;
    return n;
  }
  if (looks_like_float(value)) {
    n.kind = YamlNode::Kind::Float;
    n.text = value;
    return n;
  }
  n.kind = YamlNode::Kind::String;
  n.text = value;
  return n;
}

struct DepthExceeded {
  YAML::Mark mark;
};

struct AliasesTooLarge {
  YAML::Mark mark;
};

struct MergeOfNoMap {
  YAML::Mark mark;
};

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// A mapping key as one text that only the same key shares (kind, then value); none for a
// sequence or mapping key, which no other key equals here.
std::optional<std::string> key_signature(const YamlNode& key) {
  switch (key.kind) {
    case YamlNode::Kind::Null: return std::string("n");
    case YamlNode::Kind::Int: return "i" + std::to_string(key.integer);
    case YamlNode::Kind::Bool: return std::string(key.boolean ? "b1" : "b0");
    case YamlNode::Kind::Float: return "f" + key.text;
    case YamlNode::Kind::String: return "s" + key.text;
    default: return std::nullopt;
  }
}

// The text a mapping key is read as: a text as it is, a number or Boolean as written (`2023:`,
// `true:`, `1.5:`); none for a null, sequence or mapping key, which no text names.
const std::string* key_text(const YamlNode& key) {
  switch (key.kind) {
    case YamlNode::Kind::String:
    case YamlNode::Kind::Int:
    case YamlNode::Kind::Float:
    case YamlNode::Kind::Bool: return &key.text;
    default: return nullptr;
  }
}

// The mapping with its `<<` entries replaced by the keys of the maps they name: its own keys
// win over merged ones, and of a list of maps the first that holds a key gives it. The merged
// maps have had their own `<<` entries resolved when they closed.
void resolve_merges(YamlNode& mapping) {
  std::vector<std::pair<YamlNode, YamlNode>> own;
  std::vector<const YamlNode*> sources;  // by precedence, the first winning
  std::vector<std::pair<YamlNode, YamlNode>> entries = std::move(mapping.entries);
  for (auto& entry : entries) {
    if (!entry.first.merge) {
      own.push_back(std::move(entry));
      continue;
    }
    const YamlNode& value = entry.second;
    if (value.kind == YamlNode::Kind::Mapping) {
      sources.push_back(&value);
    } else {
      for (const YamlNode& item : value.items) sources.push_back(&item);
    }
  }
  std::set<std::string> held;
  for (const auto& entry : own)
    if (std::optional<std::string> sig = key_signature(entry.first)) held.insert(std::move(*sig));
  std::vector<std::pair<YamlNode, YamlNode>> merged;
  for (const YamlNode* source : sources) {
    for (const auto& entry : source->entries) {
      std::optional<std::string> sig = key_signature(entry.first);
      if (sig && !held.insert(std::move(*sig)).second) continue;
      merged.push_back(entry);
    }
  }
  mapping.entries = std::move(merged);
  for (auto& entry : own) mapping.entries.push_back(std::move(entry));
  mapping.weight = 1;
  for (const auto& [key, value] : mapping.entries) mapping.weight += key.weight + value.weight;
}

bool merges_maps(const YamlNode& value) {
  if (value.kind == YamlNode::Kind::Mapping) return true;
  if (value.kind != YamlNode::Kind::Sequence) return false;
  return std::all_of(value.items.begin(), value.items.end(),
                     [](const YamlNode& item) { return item.kind == YamlNode::Kind::Mapping; });
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  std::optional<YamlNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    mark_ = mark;
    add(YamlNode{}, anchor);
  }
  // An alias reads as a copy of the node its anchor named. The copies of one text together hold
  // at most kMaxYamlAliasNodes nodes, so a few lines of aliases of aliases cannot make millions.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    mark_ = mark;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      add(YamlNode{});
      return;
    }
    copied_ += it->second.weight;
    if (copied_ > kMaxYamlAliasNodes) throw AliasesTooLarge{mark};
    add(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    mark_ = mark;
    if (tag == kMergeTag || (tag == "?" && value == "<<")) {
      YamlNode n = resolve_plain(value);
      n.merge = true;
      add(std::move(n), anchor);
      return;
    }
    // "!" marks a quoted or block scalar, which is always a string; so is an explicit !!str.
    if (tag == "!" || tag == kStrTag) {
      YamlNode n;
      n.kind = YamlNode::Kind::String;
      n.text = value;
      n.tagged = tag == kStrTag;
      n.quoted = true;
      add(std::move(n), anchor);
      return;
    }
    add(resolve_plain(value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, YamlNode::Kind::Sequence, anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, YamlNode::Kind::Mapping, anchor, tag == kMapTag);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlNode node;
    std::optional<YamlNode> key;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark key_mark;  // where the key in `key` was written
    bool merges = false;  // whether a `<<` entry waits to be resolved when the mapping closes
  };
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, YamlNode> anchors_;
  std::size_t copied_ = 0;
  YAML::Mark mark_;  // where the latest event began

  void open(const YAML::Mark& mark, YamlNode::Kind kind, YAML::anchor_t anchor, bool tagged) {
    mark_ = mark;
    if (stack_.size() >= kMaxYamlDepth) throw DepthExceeded{mark};
    Frame f;
    f.node.kind = kind;
    f.node.tagged = tagged;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }
  void close() {
    if (stack_.back().merges) resolve_merges(stack_.back().node);
    YamlNode done = std::move(stack_.back().node);
    const YAML::anchor_t anchor = stack_.back().anchor;
    stack_.pop_back();
    add(std::move(done), anchor);
  }
  void add(YamlNode n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, n);
    add(std::move(n));
  }
  void add(YamlNode n) {
    if (stack_.empty()) {
      if (!root) root = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    top.node.weight += n.weight;
    if (top.node.kind == YamlNode::Kind::Sequence) {
      top.node.items.push_back(std::move(n));
    } else if (!top.key) {
      top.key = std::move(n);
      top.key_mark = mark_;
    } else {
      if (top.key->merge) {
        if (!merges_maps(n)) throw MergeOfNoMap{top.key_mark};
        top.merges = true;
      }
      top.node.entries.emplace_back(std::move(*top.key), std::move(n));
      top.key.reset();
    }
  }
};

std::string mark_text(const std::string& fault, const YAML::Mark& mark) {
  return fmt::format("{} at byte {} line {} column {}", fault, mark.pos, mark.line + 1,
                     mark.column + 1);
}

// The first document of the text (nothing when there is none), or the reader's message.
std::variant<std::optional<YamlNode>, std::string> read_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
    // Text after the first document is not ignored: "[[a]], b" is no list with a tail, and a
    // second document would be silently lost.
    TreeBuilder rest;
    if (parser.HandleNextDocument(rest)) {
      return std::string("the text holds more than one YAML document");
    }
  } catch (const DepthExceeded& e) {
    return mark_text(fmt::format("nesting deeper than {} levels", kMaxYamlDepth), e.mark);
  } catch (const AliasesTooLarge& e) {
    return mark_text(fmt::format("aliases that expand to more than {} values; write the values "
                                 "out or use fewer aliases of aliases",
                                 kMaxYamlAliasNodes),
                     e.mark);
  } catch (const MergeOfNoMap& e) {
    return mark_text("a merge key `<<` takes a map or a list of maps; write \"<<\" in quotes "
                     "for a key of that name",
                     e.mark);
  } catch (const YAML::Exception& e) {
    return mark_text(e.msg, e.mark);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::move(builder.root);
}

// Rust-style float syntax: optional sign, digits, point, exponent, or inf / infinity / nan in
// any case. ".inf" does not parse here; yaml_special_float reads YAML's own words.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  std::string_view unsigned_part = body.front() == '-' ? body.substr(1) : body;
  if (unsigned_part.empty()) return std::nullopt;
  const char first = unsigned_part.front();
  if (!(dec_digit(first) || first == '.' || first == 'i' || first == 'I' || first == 'n' ||
        first == 'N')) {
    return std::nullopt;
  }
  if (unsigned_part.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the standard syntax still reads it (as infinity or
    // zero).
    return std::strtod(std::string(body).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> yaml_special_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

Value yaml_to_value(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null: return Value::null();
    case YamlNode::Kind::Int: return Value::int64(n.integer);
    case YamlNode::Kind::Float:
      if (auto f = parse_float_text(n.text)) return Value::float64(*f);
      // YAML's own infinity and not-a-number words, which is how the vault export writes those
      // floats: they must come back as floats, not as the text of the word.
      if (auto f = yaml_special_float(n.text)) return Value::float64(*f);
      return Value::string(n.text);
    case YamlNode::Kind::String: return Value::string(n.text);
    case YamlNode::Kind::Bool: return Value::boolean(n.boolean);
    case YamlNode::Kind::Sequence: {
      std::vector<Value> items;
      items.reserve(n.items.size());
      for (const YamlNode& item : n.items) items.push_back(yaml_to_value(item));
      return Value::list(std::move(items));
    }
    case YamlNode::Kind::Mapping: {
      std::vector<PropEntry> entries;
      for (const auto& [key, value] : n.entries) {
        const std::string* name = key_text(key);
        if (name == nullptr) continue;
        entries.push_back(PropEntry{*name, yaml_to_value(value)});
      }
      return Value::map(PropMap::from_entries(std::move(entries)));
    }
  }
  return Value::null();
}

// Whether the node is a text tagged `!!str`, or a sequence holding one.
bool holds_tagged_text(const YamlNode& n) {
  if (n.kind == YamlNode::Kind::String) return n.tagged;
  if (n.kind != YamlNode::Kind::Sequence) return false;
  return std::any_of(n.items.begin(), n.items.end(), [](const YamlNode& item) {
    return item.kind == YamlNode::Kind::String && item.tagged;
  });
}

// What the node's value does not keep as written, `path` being the node's dotted key path: each
// integer past 64 bits, and each key a mapping names twice. Only what the value holds is walked:
// the items of a sequence and the entries of a mapping under text keys (yaml_to_value leaves out
// the others).
void collect_notices(const YamlNode& n, const std::string& path, YamlNotices& out) {
  if (n.big_integer) out.big_integers.emplace_back(path, n.text);
  for (const YamlNode& item : n.items) collect_notices(item, path, out);
  std::set<std::string_view> seen;
  for (const auto& [key, value] : n.entries) {
    const std::string* name = key_text(key);
    if (name == nullptr) continue;
    const std::string full = path.empty() ? *name : path + "." + *name;
    if (!seen.insert(*name).second) out.repeated_keys.push_back(full);
    collect_notices(value, full, out);
  }
}

// The line of `text` (counted from `first_line`) that holds its first NUL byte, if any: the YAML
// reader takes a NUL byte for the end of an escape and changes the text around it, so no value
// would be what the file holds.
std::optional<std::size_t> nul_byte_line(std::string_view text, std::size_t first_line) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const auto before = text.substr(0, nul);
  return first_line + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

void flatten_frontmatter(const YamlNode& mapping, const std::string& prefix, FrontmatterMap& out,
                         std::set<std::string>* text_keys, FrontmatterNotices* notices,
                         std::set<std::string>* quoted_keys) {
  std::set<std::string_view> seen;
  for (const auto& [key, value] : mapping.entries) {
    const std::string* name = key_text(key);
    if (name == nullptr) continue;
    std::string full = prefix.empty() ? *name : prefix + "." + *name;
    if (notices != nullptr && !seen.insert(*name).second) {
      notices->repeated_keys.push_back(fmt::format(
          "the front matter names `{}:` more than once; only its last value is kept — write the "
          "key once (a list holds several values)",
          full));
    } else if (notices != nullptr && value.kind != YamlNode::Kind::Mapping && out.contains(full)) {
      // A dotted key and a nested mapping name the same key (`m.a: 1` beside `m: {a: 2}`).
      notices->repeated_keys.push_back(fmt::format(
          "the front matter names `{}:` twice, once as a dotted key and once inside a mapping; "
          "only the later value is kept — write it once",
          full));
    }
    if (value.kind == YamlNode::Kind::Mapping && !value.tagged) {
      flatten_frontmatter(value, full, out, text_keys, notices, quoted_keys);
    } else {
      if (text_keys != nullptr && holds_tagged_text(value)) text_keys->insert(full);
      if (quoted_keys != nullptr && value.kind == YamlNode::Kind::String && value.quoted)
        quoted_keys->insert(full);
      if (notices != nullptr) {
        // Of a value, the first integer past 64 bits is named, and each key a mapping inside it
        // (an item of a list) names twice.
        YamlNotices held;
        collect_notices(value, full, held);
        if (!held.big_integers.empty()) {
          notices->kept_as_text.push_back(
              big_integer_notice(fmt::format("`{}:`", full), held.big_integers.front().second));
        }
        for (const std::string& repeated : held.repeated_keys) {
          notices->repeated_keys.push_back(fmt::format(
              "the front matter names `{}:` more than once; only its last value is kept — write "
              "the key once in each mapping of `{}:` (a list holds several values)",
              repeated, full));
        }
      }
      out.insert_or_assign(std::move(full), yaml_to_value(value));
    }
  }
}

bool is_date_shape(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!dec_digit(s[i])) return false;
  return true;
}

}  // namespace

SplitNote split_frontmatter(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  SplitNote out;
  if (lines.empty() || trim_unicode_white_space(lines[0]) != "---") {
    out.body = std::string(text);
    return out;
  }
  std::size_t close = 1;
  while (close < lines.size() && trim_unicode_white_space(lines[close]) != "---") ++close;
  if (close == lines.size()) {
    out.body = std::string(text);
    out.unclosed = true;
    return out;
  }
  std::string fm;
  for (std::size_t i = 1; i < close; ++i) {
    if (i > 1) fm += '\n';
    fm += lines[i];
  }
  out.frontmatter = std::move(fm);
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) out.body += '\n';
    out.body += lines[i];
  }
  return out;
}

std::variant<FrontmatterMap, std::string> parse_frontmatter(std::string_view text,
                                                            std::set<std::string>* text_keys,
                                                            FrontmatterNotices* notices,
                                                            std::set<std::string>* quoted_keys) {
  SplitNote split = split_frontmatter(text);
  FrontmatterMap map;
  if (!split.frontmatter || trim_unicode_white_space(*split.frontmatter).empty()) return map;
  // Its first line is the file's second, after the opening "---".
  if (const std::optional<std::size_t> line = nul_byte_line(*split.frontmatter, 2)) {
    return fmt::format("the front matter holds a NUL byte (line {} of the file), which no value "
                       "keeps; remove it",
                       *line);
  }
  auto read = read_yaml(*split.frontmatter);
  if (auto* fault = std::get_if<std::string>(&read)) {
    return fmt::format("invalid YAML in frontmatter: {}", *fault);
  }
  const std::optional<YamlNode>& doc = std::get<0>(read);
  if (!doc || doc->kind == YamlNode::Kind::Null) return map;
  if (doc->kind != YamlNode::Kind::Mapping) {
    return std::string("frontmatter must be a YAML mapping");
  }
  flatten_frontmatter(*doc, "", map, text_keys, notices, quoted_keys);
  return map;
}

std::string big_integer_notice(std::string_view where, std::string_view digits) {
  return fmt::format("{} holds the integer {}, which 64 bits do not hold; it is kept as that text "
                     "(quote it to say so)",
                     where, digits);
}

std::variant<Value, std::string> parse_yaml(std::string_view text, YamlNotices* notices,
                                            bool* quoted_text) {
  if (quoted_text != nullptr) *quoted_text = false;
  if (trim_unicode_white_space(text).empty()) return Value::null();
  if (const std::optional<std::size_t> line = nul_byte_line(text, 1)) {
    return fmt::format("the YAML holds a NUL byte (line {}), which no value keeps; remove it",
                       *line);
  }
  auto read = read_yaml(text);
  if (auto* fault = std::get_if<std::string>(&read)) return fmt::format("invalid YAML: {}", *fault);
  const std::optional<YamlNode>& doc = std::get<0>(read);
  if (!doc) return Value::null();
  if (notices != nullptr) collect_notices(*doc, "", *notices);
  if (quoted_text != nullptr) *quoted_text = doc->kind == YamlNode::Kind::String && doc->quoted;
  return yaml_to_value(*doc);
}

Value parse_date_value(Value value) {
  if (!value.is_string()) return value;
  const std::string_view trimmed = trim_unicode_white_space(value.as_str());
  if (is_date_shape(trimmed)) {
    const int y = (trimmed[0] - '0') * 1000 + (trimmed[1] - '0') * 100 + (trimmed[2] - '0') * 10 +
                  (trimmed[3] - '0');
    const int m = (trimmed[5] - '0') * 10 + (trimmed[6] - '0');
    const int d = (trimmed[8] - '0') * 10 + (trimmed[9] - '0');
    if (cypher::date_is_valid(y, m, d)) {
      return Value::date_time(Date{static_cast<std::int32_t>(cypher::days_from_civil(y, m, d))});
    }
  }
  if (std::optional<Timestamp> ts = cypher::parse_rfc3339_utc(trimmed)) {
    return Value::timestamp(*ts);
  }
  return value;
}

std::variant<std::string, Failure> read_utf8_file(const std::string& path) {
  auto os_error = [](int err) {
    return Failure{std::error_code(err, std::generic_category()).message()};
  };
  if (path.find('\0') != std::string::npos) {
    return Failure{"file name contained an unexpected NUL byte"};
  }
  // Non-blocking, so that a FIFO in the note's place is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failure{"not a regular file"};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (std::optional<Utf8Error> bad = utf8_first_error(data)) {
    // The note is left out whole (the graph keeps only UTF-8 text): its line and bytes are
    // named so that it can be mended.
    const std::size_t line_start = data.rfind('\n', bad->valid_up_to) == std::string::npos
                                       ? 0
                                       : data.rfind('\n', bad->valid_up_to) + 1;
    const std::size_t line_end = data.find('\n', bad->valid_up_to);
    const std::string_view line =
        std::string_view(data).substr(line_start, line_end == std::string::npos
                                                      ? std::string::npos
                                                      : line_end - line_start);
    const auto line_number =
        1 + std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    return Failure{fmt::format("stream did not contain valid UTF-8 (line {}: {} of the line); "
                               "save the note as UTF-8",
                               line_number, describe_invalid_utf8(line).value_or("a byte"))};
  }
  return data;
}

std::variant<std::string, Failure> source(const std::string& path) {
  auto read = read_utf8_file(path);
  if (auto* failure = std::get_if<Failure>(&read)) {
    return Failure{fmt::format("reading {}: {}", path, failure->message)};
  }
  return split_frontmatter(std::get<std::string>(read)).body;
}

}  // namespace tovlex::okf
