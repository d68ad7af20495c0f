// A small declarative argument parser for the command line.
//
// The command tree is plain data (CommandDef, ArgDef); the parser checks a command line against
// it and hands back the converted values by argument id (ParsedMatches), or the text to print
// and the exit status when the command line asks for help or the version or is refused.
//
// Why not a general-purpose parser library: the command line's contract includes a root whose
// positional argument shuts off subcommands, groups that print their own help when called bare,
// separate short and long help pages, a generated `help` subcommand and unsigned values with a
// leading "+"; writing that down directly is shorter than bending a library's formatter and
// error texts into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/value_sets.h"
#include "engine/util/error.h"

namespace tovlex::cli {

enum class ArgKind : std::uint8_t { Positional, Option, Flag };

enum class ArgType : std::uint8_t {
  Path,          // operating-system bytes, taken unchanged
  Text,          // valid UTF-8
  U64,           // decimal digits with an optional leading "+"
  U32,           // a signed 64-bit decimal integer within 0..4294967295
  ResultFormat,  // one of the ResultFormat names
  ListFormat,    // one of the ListFormat names
  Dialect,       // one of the CliDialect names
  Flag,          // no value: true when given
};

enum class Presence : std::uint8_t {
  Required,  // refused when missing (a flag too)
  Default,   // `default_text` stands in when missing
  Optional,  // absent when missing (false for a flag)
  List,      // every occurrence, in command-line order
};

struct ArgDef {
  std::string id;
  ArgKind kind = ArgKind::Option;
  std::string long_name;   // without the leading "--"; empty for a positional
  char short_name = 0;     // 0: none
  std::string value_name;  // shown in usage and help; flags show none
  ArgType type = ArgType::Text;
  Presence presence = Presence::Optional;
  std::string default_text;                 // Presence::Default only
  std::string help;
  std::optional<std::string> conflicts_with;  // an argument id of the same command
  // More argument ids of the same command that cannot be given together with this one.
  std::vector<std::string> conflicts_with_all;
  // An argument id of the same command that must be given whenever this one is.
  std::optional<std::string> requires_arg;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // empty: the long help shows `about`
  std::optional<std::string> version;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  // A group: a subcommand is required, and the bare group prints its help as a usage error.
  bool subcommand_required = false;
  // Once a positional is given, no word after it is taken as a subcommand.
  bool args_conflict_with_subcommands = false;
  // The argument group gathering this command's argument ids (named after its record variant).
  std::string group_id;
  std::vector<std::string> group_args;

  const ArgDef* find_arg(std::string_view id) const;
  const CommandDef* find_subcommand(std::string_view name) const;
};

struct PathValue {
  std::string bytes;
  bool operator==(const PathValue&) const = default;
};

using ParsedValue = std::variant<PathValue, std::string, std::uint64_t, std::uint32_t,
                                 ResultFormat, ListFormat, CliDialect, bool>;

// The parser's result at one command level: the values under each argument id (defaults and
// flag values included) and the chosen subcommand with its own result.
class ParsedMatches {
 public:
  std::map<std::string, std::vector<ParsedValue>, std::less<>> values;
  std::optional<std::string> subcommand_name;
  std::unique_ptr<ParsedMatches> subcommand;

  // Takes the chosen subcommand out of this level.
  std::optional<std::pair<std::string, ParsedMatches>> remove_subcommand();

  // Takes one value of `id`: none when the id holds nothing. A value of another type than T is
  // a definition that drifted from its record: a broken invariant naming the id.
  template <class T>
  std::optional<T> remove_one(std::string_view id) {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    std::vector<ParsedValue> taken = std::move(it->second);
    values.erase(it);
    return checked<T>(std::move(taken.front()), id);
  }
  // Takes every value of `id`, in command-line order.
  template <class T>
  std::vector<T> remove_many(std::string_view id) {
    std::vector<T> out;
    auto it = values.find(id);
    if (it == values.end()) return out;
    std::vector<ParsedValue> taken = std::move(it->second);
    values.erase(it);
    for (ParsedValue& v : taken) out.push_back(checked<T>(std::move(v), id));
    return out;
  }

 private:
  template <class T>
  static T checked(ParsedValue&& v, std::string_view id) {
    T* typed = std::get_if<T>(&v);
    if (typed == nullptr) {
      throw_internal(__FILE__, __LINE__,
                     "command-line argument `" + std::string(id) +
                         "` holds a value of another type than its record field");
    }
    return std::move(*typed);
  }
};

// Help, version or a refusal: what to print, where, and the exit status.
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

using ParseOutcome = std::variant<ParsedMatches, ParseExit>;

// Parses `argv` (its first element is the program name) against `root`.
ParseOutcome parse_command_line(const CommandDef& root, const std::vector<std::string>& argv);

// The help page of the command reached from `root` by `path` (subcommand names), short (-h) or
// long (--help).
std::string render_help(const CommandDef& root, const std::vector<std::string>& path,
                        bool long_help);

// A usage error of the command reached by `path`, as the parser prints it on standard error.
std::string render_usage_error(const CommandDef& root, const std::vector<std::string>& path,
                               std::string_view message);

// Decimal digits with an optional leading "+" as a number; none for any other form, or when the
// number does not fit in 64 bits (then `overflow` is set when given).
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, bool* overflow = nullptr);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tovlex::cli
