/*
 * Turns a command line into converted values by checking it against a tree of command definitions,
 * and renders the help pages and usage errors from that same tree. Parsing goes down one level per
 * subcommand: each level stores its own options and positionals, hands the remaining words to the
 * nested level, then checks conflicts and requirements and fills in defaults. Refusals and help
 * requests leave the recursion as exceptions, which are caught at the top and returned as text
 * with an exit status. The level being parsed is tracked as a list of subcommand names, so that
 * usage lines can name the right command.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::cli {

// The pointer refers into `args`, so it holds only while this definition stays alive and its
// vector is unchanged. An unknown id gives null.
const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const ArgDef& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// The match is exact: no prefixes and no case folding. The generated `help` command is not found
// here unless the definition lists one itself.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const CommandDef& c : subcommands) {
    if (c.name == wanted) return &c;
  }
  return nullptr;
}

// Name and result must both be present, otherwise nothing is taken. Both members are reset after
// the move, because a moved-from optional still counts as engaged; a second call therefore returns
// none.
std::optional<std::pair<std::string, ParsedMatches>> ParsedMatches::remove_subcommand() {
  if (!subcommand_name || !subcommand) return std::nullopt;
  std::pair<std::string, ParsedMatches> out{std::move(*subcommand_name), std::move(*subcommand)};
  subcommand_name.reset();
  subcommand.reset();
  return out;
}

// "+7" and "7" give 7, while "", "+", "++7", "-1" and "7a" give none with `overflow` left false.
// That lets a caller tell a malformed number from one that is too large.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The text is known to be digits only by now, so a failure here can only mean that the number is
  // out of range, as with 18446744073709551616.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    if (overflow != nullptr) *overflow = true;
    return std::nullopt;
  }
  return n;
}

// Copies the valid stretch before each fault, appends one U+FFFD and goes on after the faulty
// bytes. Valid text comes back unchanged.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<Utf8Error> bad = utf8_first_error(text);
    if (!bad) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // Skipping at least one byte guarantees progress: a reported length of 0 would otherwise find
    // the same fault forever. The min below keeps the skip inside the text when the sequence is
    // cut off at its end.
    const std::size_t skip = std::max<std::size_t>(bad->error_len, 1);
    text.remove_prefix(std::min(text.size(), bad->valid_up_to + skip));
  }
  return out;
}

namespace {

constexpr std::string_view kHelpAbout = "Print help";
constexpr std::string_view kVersionAbout = "Print version";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// A refusal of the command line: its message; the entry prints it with the usage line.
struct UsageError {
  std::string message;
};

// The form used in messages: `<FILE>` for a positional, `--name <VALUE>` for an option and
// `--name` for a flag.
std::string arg_display(const ArgDef& a) {
  if (a.kind == ArgKind::Positional) return "<" + a.value_name + ">";
  std::string out = "--" + a.long_name;
  if (a.kind == ArgKind::Option) out += " <" + a.value_name + ">";
  return out;
}

// Stops at the first name it cannot find and returns the deepest command reached. An empty path
// gives the root.
const CommandDef& command_at(const CommandDef& root, const std::vector<std::string>& path) {
  const CommandDef* cmd = &root;
  for (const std::string& name : path) {
    const CommandDef* sub = cmd->find_subcommand(name);
    if (sub == nullptr) break;
    cmd = sub;
  }
  return *cmd;
}

// Starts from the defined root name, not from argv[0], so messages do not depend on how the
// program was invoked.
std::string command_line_name(const CommandDef& root, const std::vector<std::string>& path) {
  std::string out = root.name;
  for (const std::string& name : path) out += " " + name;
  return out;
}

std::string usage_line(const CommandDef& root, const std::vector<std::string>& path) {
  const CommandDef& cmd = command_at(root, path);
  const std::string name = command_line_name(root, path);
  std::string line = name;
  line += " [OPTIONS]";  // -h/--help at least
  // Required options and flags are spelled out because the command is refused without them;
  // optional ones are covered by `[OPTIONS]`.
  for (const ArgDef& a : cmd.args) {
    if (a.kind != ArgKind::Positional && a.presence == Presence::Required) {
      line += " " + arg_display(a);
    }
  }
  for (const ArgDef& a : cmd.args) {
    if (a.kind != ArgKind::Positional) continue;
    line += a.presence == Presence::Required ? " <" + a.value_name + ">"
                                             : " [" + a.value_name + "]";
  }
  if (cmd.subcommands.empty()) return line;
  // The seven spaces match the width of "Usage: ", which callers put before the first line, so
  // both forms line up.
  if (cmd.args_conflict_with_subcommands) {
    // The root: either its positional alone or a subcommand.
    return line + "\n       " + name + " <COMMAND>";
  }
  return line + " <COMMAND>";
}

// Aligns the right column two spaces after the widest left text. With left texts of 5 and 10
// bytes, the shorter one is followed by 7 spaces. Widths are counted in bytes, so alignment
// assumes ASCII names.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
    out += "\n";
  }
}

// An empty result means that the type has no fixed set of names, which `arg_help` takes as a sign
// to print no list.
std::vector<std::string> value_set_names(ArgType type) {
  switch (type) {
    case ArgType::ResultFormat: return ResultFormat::possible_values();
    case ArgType::ListFormat: return ListFormat::possible_values();
    case ArgType::Dialect: return CliDialect::possible_values();
    default: return {};
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string arg_help(const ArgDef& a) {
  std::string text = a.help;
  if (a.presence == Presence::Default) text += fmt::format(" [default: {}]", a.default_text);
  const std::vector<std::string> names = value_set_names(a.type);
  if (!names.empty()) text += fmt::format(" [possible values: {}]", join(names, ", "));
  return text;
}

// Four spaces stand in for a missing "-x, ", so that the long names start in the same column.
std::string option_left(const ArgDef& a) {
  std::string left = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : "    ";
  left += "--" + a.long_name;
  if (a.kind == ArgKind::Option) left += " <" + a.value_name + ">";
  return left;
}

}  // namespace

std::string render_help(const CommandDef& root, const std::vector<std::string>& path,
                        bool long_help) {
  const CommandDef& cmd = command_at(root, path);
  std::string out;
  // The long text is used only when it was asked for and exists; otherwise both pages share the
  // short one.
  const std::string& about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(root, path) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& sub : cmd.subcommands) rows.emplace_back(sub.name, sub.about);
    // `help` is not part of the definition tree but handled by the parser itself, so its row is
    // added by hand.
    rows.emplace_back("help", std::string(kHelpCommandAbout));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& a : cmd.args) {
    if (a.kind == ArgKind::Positional) {
      const std::string left = a.presence == Presence::Required ? "<" + a.value_name + ">"
                                                                : "[" + a.value_name + "]";
      positionals.emplace_back(left, arg_help(a));
    } else {
      options.emplace_back(option_left(a), arg_help(a));
    }
  }
  // These two are also recognised directly by the parser rather than found in `args`. The version
  // row appears only where the parser accepts the option, that is, where this command has a
  // version.
  options.emplace_back("-h, --help", std::string(kHelpAbout));
  if (cmd.version) options.emplace_back("-V, --version", std::string(kVersionAbout));
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  return out;
}

std::string render_usage_error(const CommandDef& root, const std::vector<std::string>& path,
                               std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '{} --help'.\n",
                     message, usage_line(root, path), command_line_name(root, path));
}

namespace {

// Converts one raw word to the argument's type or throws a UsageError. The error carries no
// command path, since none is known here; `store` catches it and adds the path. Raw bytes go
// through `lossy_utf8` before they are put in a message.
ParsedValue convert_value(const ArgDef& a, const std::string& raw) {
  auto invalid = [&](std::string_view why) -> UsageError {
    return UsageError{fmt::format("invalid value '{}' for '{}': {}", lossy_utf8(raw),
                                  arg_display(a), why)};
  };
  switch (a.type) {
    case ArgType::Path: return PathValue{raw};
    case ArgType::Text:
      if (!is_valid_utf8(raw)) {
        throw UsageError{fmt::format("invalid UTF-8 was detected in the value of '{}'",
                                     arg_display(a))};
      }
      return raw;
    case ArgType::U64: {
      bool overflow = false;
      if (std::optional<std::uint64_t> n = parse_plus_decimal(raw, &overflow)) return *n;
      throw invalid(overflow ? "number too large to fit in an unsigned 64-bit integer"
                             : "expected an unsigned integer");
    }
    case ArgType::U32: {
      // Read as a signed 64-bit number first, then held to the 32-bit range.
      const bool negative = !raw.empty() && raw.front() == '-';
      // A view into `raw`, not a copy; only the minus sign is cut off.
      const std::string_view body = negative ? std::string_view(raw).substr(1) : raw;
      bool overflow = false;
      const std::optional<std::uint64_t> magnitude =
          negative && body.starts_with('+') ? std::nullopt : parse_plus_decimal(body, &overflow);
      constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!magnitude || *magnitude > kMaxI64) {
        // A magnitude that is present here was parsed but exceeds the signed range, so it counts
        // as too large, just like a 64-bit overflow. Everything else was not a number at all.
        throw invalid(overflow || magnitude ? "number too large to fit in a signed 64-bit integer"
                                            : "expected an integer");
      }
      std::int64_t n = static_cast<std::int64_t>(*magnitude);
      if (negative) n = -n;
      // "-5" becomes -5 and is refused with that number in the message, "-0" becomes 0 and passes,
      // and 4294967296 is refused as one past the limit.
      if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        throw invalid(fmt::format("{} is not in 0..=4294967295", n));
      }
      return static_cast<std::uint32_t>(n);
    }
    case ArgType::ResultFormat:
    case ArgType::ListFormat:
    case ArgType::Dialect: {
      std::optional<ParsedValue> member;
      // Bytes that are not valid UTF-8 skip the lookup and end in the same refusal as an unknown
      // name, which lists the accepted names.
      if (is_valid_utf8(raw)) {
        if (a.type == ArgType::ResultFormat) {
          if (auto m = ResultFormat::parse(raw)) member = *m;
        } else if (a.type == ArgType::ListFormat) {
          if (auto m = ListFormat::parse(raw)) member = *m;
        } else if (auto m = CliDialect::parse(raw)) {
          member = *m;
        }
      }
      if (member) return *member;
      throw UsageError{fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                                   lossy_utf8(raw), arg_display(a),
                                   join(value_set_names(a.type), ", "))};
    }
    // The raw text is ignored: the parser passes an empty string when a flag is given. An absent
    // flag gets its false in `finish_level`.
    case ArgType::Flag: return true;
  }
  throw_internal(__FILE__, __LINE__, "unknown argument type");
}

// Holds references to the definitions and the words, so both must outlive it. One instance serves
// one run.
class Parser {
 public:
  Parser(const CommandDef& root, const std::vector<std::string>& argv) : root_(root), argv_(argv) {}

  // Parsing starts at index 1 to skip the program name. Two exception types are turned into
  // results here: ParseExit already holds its final text, while a UsageError is rendered with the
  // path saved by `fail` and exits with status 2. Anything else passes through to the caller.
  ParseOutcome run() {
    std::vector<std::string> path;
    try {
      ParsedMatches m = parse_level(root_, path, 1);
      return m;
    } catch (ParseExit& e) {
      return std::move(e);
    } catch (UsageError& e) {
      return ParseExit{2, render_usage_error(root_, error_path_, e.message), true};
    }
  }

 private:
  const CommandDef& root_;
  const std::vector<std::string>& argv_;
  // The command a refusal belongs to, copied by `fail` before it throws. It can be deeper than the
  // path in `run`, because `help_command` extends a copy of its own.
  std::vector<std::string> error_path_;

  // A word with no path in it: no separator and no dot (a graph path is `g.tvx`, `dir/`, ...).
  static bool looks_like_command_word(std::string_view word) {
    // "qurey" qualifies, while "g.tvx", "dir/" and the empty word do not.
    return !word.empty() && word.find_first_of("./") == std::string_view::npos;
  }

  // The refusal of a word that names no command, with the nearest command name when one is
  // close (two edits at most).
  static std::string unknown_command_text(const CommandDef& cmd, std::string_view word) {
    std::string text = fmt::format("unrecognized subcommand '{}'", lossy_utf8(std::string(word)));
    const CommandDef* best = nullptr;
    // Starting at 3 with a strict comparison admits distances up to 2. On a tie the subcommand
    // defined first wins.
    std::size_t best_distance = 3;
    for (const CommandDef& sub : cmd.subcommands) {
      const std::size_t d = edit_distance(word, sub.name);
      if (d < best_distance) {
        best_distance = d;
        best = &sub;
      }
    }
    if (best != nullptr) text += fmt::format("\n\n  tip: a similar subcommand exists: '{}'", best->name);
    return text;
  }

  // Insertions, deletions, substitutions and swaps of two neighbours needed to turn `a` into `b`.
  static std::size_t edit_distance(std::string_view a, std::string_view b) {
    // `d[i][j]` is the cost of turning the first i bytes of `a` into the first j bytes of `b`. Row
    // and column 0 are pure deletions and insertions, and the answer is in the last cell.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // Counts a swap of neighbours as one edit instead of two substitutions: "qurey" is at
        // distance 1 from "query".
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.size()][b.size()];
  }

  // Records the path before throwing, since `run` needs it to print the usage line of the right
  // command.
  [[noreturn]] void fail(const std::vector<std::string>& path, std::string message) {
    error_path_ = path;
    throw UsageError{std::move(message)};
  }

  // Help leaves through an exception as well, so words after the request are not looked at and
  // missing arguments are not reported.
  [[noreturn]] void help_exit(const std::vector<std::string>& path, bool long_help) {
    throw ParseExit{0, render_help(root_, path, long_help), false};
  }

  // `help [NAME...]`: the long help of the named command.
  [[noreturn]] void help_command(const CommandDef& cmd, std::vector<std::string> path,
                                 std::size_t i) {
    // Each remaining word must name a subcommand of the one before; with no words left, the page
    // of `cmd` itself is shown. On an unknown name, `path` holds the names matched so far, so the
    // usage line is that of the last command found.
    const CommandDef* at = &cmd;
    for (; i < argv_.size(); ++i) {
      const CommandDef* sub = at->find_subcommand(argv_[i]);
      if (sub == nullptr) {
        fail(path, fmt::format("unrecognized subcommand '{}'", lossy_utf8(argv_[i])));
      }
      path.push_back(sub->name);
      at = sub;
    }
    help_exit(path, true);
  }

  // Positionals are skipped, so they cannot be reached by name. The caller passes the name without
  // dashes or "=value".
  const ArgDef* find_long(const CommandDef& cmd, std::string_view name) {
    for (const ArgDef& a : cmd.args) {
      if (a.kind != ArgKind::Positional && a.long_name == name) return &a;
    }
    return nullptr;
  }
  const ArgDef* find_short(const CommandDef& cmd, char c) {
    for (const ArgDef& a : cmd.args) {
      if (a.kind != ArgKind::Positional && a.short_name == c) return &a;
    }
    return nullptr;
  }

  void store(const std::vector<std::string>& path, ParsedMatches& m, const ArgDef& a,
             const std::string& raw) {
    // Indexing creates the entry, and from then on `values.contains(id)` means that the argument
    // was given; `finish_level` relies on this. If the conversion fails, the empty entry does not
    // matter, because the throw abandons the whole result.
    std::vector<ParsedValue>& slot = m.values[a.id];
    // Only List arguments may repeat. This covers flags too, so giving an Optional flag twice is
    // refused.
    if (!slot.empty() && a.presence != Presence::List) {
      fail(path, fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
    }
    try {
      slot.push_back(convert_value(a, raw));
    } catch (UsageError& e) {
      fail(path, std::move(e.message));
    }
  }

  // An option's value: the text joined to its name, else the next word.
  void store_option_value(const std::vector<std::string>& path, ParsedMatches& m, const ArgDef& a,
                          std::optional<std::string> joined, std::size_t& i) {
    // A joined value may be empty: `--name=` stores "" and does not reach for the next word.
    if (joined) {
      store(path, m, a, *joined);
    } else if (i + 1 < argv_.size()) {
      // Advances the caller's index so that its loop skips the value. The word is taken whatever
      // it looks like, even with a leading dash: in `--name -5` the value is "-5".
      store(path, m, a, argv_[++i]);
    } else {
      fail(path, fmt::format("a value is required for '{}' but none was supplied",
                             arg_display(a)));
    }
  }

  // Parses the words from `i` on for one command. `path` is shared by all levels and must name
  // `cmd` throughout. A nested call consumes the rest of the command line, so this level returns
  // right after it and never resumes its own loop.
  ParsedMatches parse_level(const CommandDef& cmd, std::vector<std::string>& path,
                            std::size_t i) {
    ParsedMatches m;
    std::size_t next_positional = 0;
    std::vector<const ArgDef*> positionals;
    for (const ArgDef& a : cmd.args) {
      if (a.kind == ArgKind::Positional) positionals.push_back(&a);
    }
    bool only_positionals = false;
    bool took_positional = false;

    std::optional<std::string> first_positional;
    auto take_positional = [&](const std::string& word) {
      if (next_positional >= positionals.size()) {
        // A first word that was no command, and more words after it: a mistyped command
        // (`tovlex qurey g.tvx ...`) rather than a path followed by a stray word.
        if (cmd.args_conflict_with_subcommands && first_positional &&
            looks_like_command_word(*first_positional) && cmd.find_subcommand(word) == nullptr) {
          fail(path, unknown_command_text(cmd, *first_positional));
        }
        fail(path, fmt::format("unexpected argument '{}' found", lossy_utf8(word)));
      }
      // Kept as typed, because a second, surplus word may show that this first one was a mistyped
      // command.
      if (!first_positional) first_positional = word;
      store(path, m, *positionals[next_positional++], word);
      took_positional = true;
    };

    for (; i < argv_.size(); ++i) {
      const std::string& word = argv_[i];
      if (only_positionals) {
        take_positional(word);
        continue;
      }
      // Only the first "--" is dropped. After it each word is a positional, even one that starts
      // with a dash or names a subcommand.
      if (word == "--") {
        only_positionals = true;
        continue;
      }
      if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
        const std::size_t eq = word.find('=');
        // For "--format=json", `eq` is 8 and the name is the 6 characters from index 2, "format".
        // Only the first "=" splits, so the value may contain more of them.
        const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // Tested before the definitions, so `--help` cannot be redefined. With "=value" attached
        // it is looked up like any other name.
        if (name == "help" && eq == std::string::npos) help_exit(path, true);
        if (name == "version" && eq == std::string::npos && cmd.version) {
          throw ParseExit{0, fmt::format("{} {}\n", root_.name, *cmd.version), false};
        }
        const ArgDef* a = find_long(cmd, name);
        if (a == nullptr) {
          fail(path, fmt::format("unexpected argument '{}' found", lossy_utf8(word)));
        }
        if (a->kind == ArgKind::Flag) {
          if (eq != std::string::npos) {
            fail(path, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   lossy_utf8(word.substr(eq + 1)), arg_display(*a)));
          }
          // The empty text is a placeholder; going through `store` gives flags the same check for
          // repeats as options.
          store(path, m, *a, "");
          continue;
        }
        store_option_value(path, m, *a,
                           eq != std::string::npos ? std::optional(word.substr(eq + 1))
                                                   : std::nullopt,
                           i);
        continue;
      }
      // A lone "-" is too short for this branch and is treated as a bare word.
      if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
        const char c = word[1];
        if (c == 'h' && word.size() == 2) help_exit(path, false);
        if (c == 'V' && word.size() == 2 && cmd.version) {
          throw ParseExit{0, fmt::format("{} {}\n", root_.name, *cmd.version), false};
        }
        const ArgDef* a = find_short(cmd, c);
        if (a == nullptr) {
          fail(path, fmt::format("unexpected argument '{}' found", lossy_utf8(word)));
        }
        std::string rest = word.substr(2);
        if (a->kind == ArgKind::Flag) {
          // Short flags cannot be bundled: any text after the letter of a flag refuses the whole
          // word.
          if (!rest.empty()) {
            fail(path, fmt::format("unexpected argument '{}' found", lossy_utf8(word)));
          }
          store(path, m, *a, "");
          continue;
        }
        // `-fjson` and `-f=json` both give "json". Just one "=" is dropped, so `-f==x` gives "=x".
        if (!rest.empty() && rest.front() == '=') rest.erase(0, 1);
        // The test is on the length of the word, not on `rest`, which may have just become empty:
        // `-f=` means an empty value, whereas `-f` alone takes the next word.
        store_option_value(path, m, *a,
                           word.size() > 2 ? std::optional(std::move(rest)) : std::nullopt, i);
        continue;
      }
      // A bare word: a subcommand while this level still takes one, else a positional.
      const bool subcommands_open =
          !cmd.subcommands.empty() && !(cmd.args_conflict_with_subcommands && took_positional);
      if (subcommands_open) {
        // Checked ahead of the definitions, so the generated `help` wins over a subcommand of that
        // name. The call does not return.
        if (word == "help") help_command(cmd, path, i + 1);
        if (const CommandDef* sub = cmd.find_subcommand(word)) {
          // The name is on the path while the nested level runs, so that its refusals show the
          // full command. It must come off before `finish_level`, whose refusals concern this
          // level. The nested command line is thus checked first, and its errors are reported
          // ahead of this level's.
          path.push_back(sub->name);
          auto nested = std::make_unique<ParsedMatches>(parse_level(*sub, path, i + 1));
          path.pop_back();
          finish_level(cmd, path, m);
          m.subcommand_name = sub->name;
          m.subcommand = std::move(nested);
          return m;
        }
        // A level that takes positionals lets an unknown word through to become one; without any,
        // the word can only be a wrong command name.
        if (positionals.empty()) {
          fail(path, fmt::format("unrecognized subcommand '{}'", lossy_utf8(word)));
        }
      }
      take_positional(word);
    }
    // Reached only when the words ran out without a subcommand. It comes before `finish_level`, so
    // a bare group prints its help rather than a list of missing arguments.
    if (cmd.subcommand_required) {
      // A bare group shows what it offers, as a refusal.
      throw ParseExit{2, render_help(root_, path, false), true};
    }
    finish_level(cmd, path, m);
    return m;
  }

  // Conflicts, missing required arguments, defaults and flag values of one level.
  void finish_level(const CommandDef& cmd, const std::vector<std::string>& path,
                    ParsedMatches& m) {
    // The order of the passes matters. Conflicts, requirements and missing arguments are judged by
    // which ids have an entry, so defaults and false flags must be added last; added earlier, they
    // would look as if the user had given them.
    for (const ArgDef& a : cmd.args) {
      if (!m.values.contains(a.id)) continue;
      std::vector<std::string_view> excluded;
      if (a.conflicts_with) excluded.push_back(*a.conflicts_with);
      excluded.insert(excluded.end(), a.conflicts_with_all.begin(), a.conflicts_with_all.end());
      for (std::string_view id : excluded) {
        // An id that names no argument of this command is passed over silently. Declaring a
        // conflict on one side is enough, since each given argument checks its own list.
        const ArgDef* other = cmd.find_arg(id);
        if (other != nullptr && m.values.contains(other->id)) {
          fail(path, fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                                 arg_display(*other)));
        }
      }
    }
    for (const ArgDef& a : cmd.args) {
      if (!a.requires_arg || !m.values.contains(a.id)) continue;
      const ArgDef* needed = cmd.find_arg(*a.requires_arg);
      if (needed != nullptr && !m.values.contains(needed->id)) {
        fail(path, "the following required arguments were not provided:\n  " +
                       arg_display(*needed));
      }
    }
    // Collected first so that one refusal names them all, in definition order.
    std::vector<std::string> missing;
    for (const ArgDef& a : cmd.args) {
      if (a.presence == Presence::Required && !m.values.contains(a.id)) {
        missing.push_back(arg_display(a));
      }
    }
    if (!missing.empty()) {
      fail(path, "the following required arguments were not provided:\n  " +
                     join(missing, "\n  "));
    }
    // Optional and List arguments that were not given get no entry, unless they are flags, which
    // become false.
    for (const ArgDef& a : cmd.args) {
      if (m.values.contains(a.id)) continue;
      if (a.presence == Presence::Default) {
        // A default that fails to convert is a mistake in the definition, not in what the user
        // typed, so it is raised as an internal error, and `run` does not turn it into a usage
        // message.
        try {
          m.values[a.id].push_back(convert_value(a, a.default_text));
        } catch (UsageError&) {
          throw_internal(__FILE__, __LINE__,
                         "the default of command-line argument `" + a.id + "` does not parse");
        }
      } else if (a.kind == ArgKind::Flag) {
        m.values[a.id].push_back(false);
      }
    }
  }
};

}  // namespace

// The parser is a temporary that lives until the call ends, and the outcome owns its data, so
// nothing returned refers back to `root` or `argv`.
ParseOutcome parse_command_line(const CommandDef& root, const std::vector<std::string>& argv) {
  return Parser(root, argv).run();
}

}  // namespace tovlex::cli
