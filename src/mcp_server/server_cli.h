// The graph server's command line: sixteen long options read into `Cli`.
//
// The parser checks only what the option definitions state (which options exist, which take a
// value, the value's type, the mutual exclusion of the five mode options and that
// `--vault-cache` needs `--vault`) and fills in the defaults; what the values mean (storage
// conversion, fallbacks, the manifest's say) is decided by the boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"

namespace tovlex::mcp_server {

// The program name the entry puts in front of the caller's arguments.
inline constexpr std::string_view kProgramName = "tovlex-mcp-server";

// The server's parsed command line, in the order of its options. Paths are the operating
// system's bytes, unchanged; texts are valid UTF-8.
struct Cli {
  std::optional<std::string> graph;
  std::optional<std::string> storage;
  std::optional<std::string> source_root;
  std::optional<std::string> workspace;
  std::optional<std::string> watch;
  std::optional<std::string> vault;
  std::optional<std::string> vault_cache;  // a path, or the word "none"
  bool writable = false;
  std::optional<std::string> write_scope;
  std::optional<std::string> lease_label;
  bool parallel = false;
  bool selftest = false;
  std::optional<std::string> selftest_path;
  std::optional<std::string> mcp_config;
  std::optional<std::string> name;
  std::uint32_t stale_after_days = 7;
};

// The command definition: name, about text and the sixteen options in their order. Built anew
// for each use.
cli::CommandDef server_command();

// Help or a refusal: the text to print, where, and the exit status (0 or 2).
using ServerArgsOutcome = std::variant<Cli, cli::ParseExit>;

// Parses the argument vector; its first element is the program name.
ServerArgsOutcome parse_server_args(const std::vector<std::string>& argv);

}  // namespace tovlex::mcp_server
