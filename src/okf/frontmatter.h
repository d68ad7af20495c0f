// Front matter: the YAML block that may open a note, a skill or a recipe file, cut off the text
// and turned into Values.
//
// YAML is read through the parser's event stream rather than its document tree, so that every
// scalar is typed here (a quoted "3" stays a string, a plain ".inf" is infinity), aliases are
// expanded within a bound on what their copies hold (an alias bomb is refused), merge keys
// (`<<: *base`, `<<: [*a, *b]`) merge the maps they name beneath a mapping's own keys, and
// nesting is limited before anything recurses.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "okf/failure.h"

namespace tovlex::okf {

// How deeply sequences and mappings may nest in one YAML text.
inline constexpr std::size_t kMaxYamlDepth = 64;
// How many nodes the copies that aliases make of their anchored nodes may hold in one YAML text.
inline constexpr std::size_t kMaxYamlAliasNodes = 10000;

// A note's front matter: keys in byte order, nested mappings lifted under dotted keys
// ("metadata.type"); a mapping tagged `!!map` is one Map value under its own key.
using FrontmatterMap = std::map<std::string, Value>;

struct SplitNote {
  std::optional<std::string> frontmatter;  // the YAML between the delimiter lines
  std::string body;                        // "\n" line ends, no final newline
  bool unclosed = false;  // the text opens with a "---" line that no later "---" line closes
};

// Cuts a leading "---" ... "---" block off the text; without one, the whole text is the body.
SplitNote split_frontmatter(std::string_view text);

// What a front matter holds that its map cannot keep as written.
struct FrontmatterNotices {
  std::vector<std::string> kept_as_text;   // integers past 64 bits, kept as their texts
  std::vector<std::string> repeated_keys;  // keys written twice, of which the last value is kept
};

// The front matter of a whole note text, or "invalid YAML in frontmatter: {}" / "frontmatter must
// be a YAML mapping" / a refusal of a NUL byte. `text_keys` (optional) receives the keys whose
// value is a text tagged `!!str`, or a list holding one: text as written, never a link.
// `notices` (optional) receives what the map does not keep as written. `quoted_keys` (optional)
// receives the keys whose value is a text written in quotes, as a block scalar or tagged
// `!!str`: the text it quotes, which no reader takes for a date.
std::variant<FrontmatterMap, std::string> parse_frontmatter(
    std::string_view text, std::set<std::string>* text_keys = nullptr,
    FrontmatterNotices* notices = nullptr, std::set<std::string>* quoted_keys = nullptr);

// What a YAML document holds that its value cannot keep as written: the key paths (dotted; ""
// for the document itself) of the integers past 64 bits, kept as their texts, with those
// texts, and the keys written twice in one mapping, of which the last value is kept.
struct YamlNotices {
  std::vector<std::pair<std::string, std::string>> big_integers;
  std::vector<std::string> repeated_keys;
};

// The notice for an integer past 64 bits that a value keeps as its text: `where` names the key or
// the directive that holds it, `digits` is the text.
std::string big_integer_notice(std::string_view where, std::string_view digits);

// A whole YAML document as one Value (nested mappings stay Maps), or "invalid YAML: {}" / a
// refusal of a NUL byte. `notices` (optional) receives what the value does not keep as written;
// `quoted_text` (optional) whether the document is one text written in quotes, as a block
// scalar or tagged `!!str`.
std::variant<Value, std::string> parse_yaml(std::string_view text,
                                            YamlNotices* notices = nullptr,
                                            bool* quoted_text = nullptr);

// A String holding a YYYY-MM-DD date becomes a DateTime, one holding an RFC 3339 date-time a
// Timestamp in UTC; anything else comes back unchanged.
Value parse_date_value(Value value);

// The body of the note at `path`, front matter removed, or "reading {}: {}".
std::variant<std::string, Failure> source(const std::string& path);

// The whole file as UTF-8 text, or the reason it cannot be read (the system's error text, or
// that the bytes are not UTF-8). Never waits on a FIFO or device.
std::variant<std::string, Failure> read_utf8_file(const std::string& path);

}  // namespace tovlex::okf
