// The interactive Cypher shell: one graph, statements and dot commands read from a terminal
// (with line editing) or from piped input, results printed as they come.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/dispatch.h"
#include "cli/result_text.h"
#include "cli/statement_text.h"
#include "engine/param/json_params.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"

namespace tovlex::cli {

// What one shell run keeps between inputs.
struct ShellSession {
  // Where `.save` writes without an argument; none until a path is known.
  std::optional<LoadState> save_target;
  Arc<DirGraph> graph;
  bool timing = false;
  TextFormat mode = TextFormat::Table;
  // Statements that changed the graph since it was opened or last saved.
  std::uint64_t unsaved_writes = 0;
  // Statements and dot commands that failed (a Ctrl-C cancel is none): input that is not a
  // terminal ends with a failing status when there are any.
  std::uint64_t failures = 0;
};

// Why an input that is no UTF-8 text is refused (a script, a migration, piped or typed lines).
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Why a script or migration whose statements do not fit in the memory left is refused.
inline constexpr std::string_view kFileOutOfMemoryText =
    "out of memory — the file is too large for the memory left; split it into smaller files";

// Set by Ctrl-C while the shell runs; cleared before each statement.
const CancelFlag& shell_cancel_flag();

enum class ShellAnswer : std::uint8_t { Continue, Stop };

// The start of the word before `cursor` and the candidates that complete it: the dot commands
// for a word starting with ".", else `words` (labels, then relationship types).
std::pair<std::size_t, std::vector<std::string>> complete_shell_word(
    std::string_view line, std::size_t cursor, const std::vector<std::string>& words);

// Whether a terminal entry is finished: empty (or only comments), a dot command, or a complete
// text ending in ";" (ends_statement).
bool validate_shell_input(std::string_view buffer);

// A non-empty ASCII identifier: a letter or "_", then letters, digits or "_".
bool is_plain_identifier(std::string_view text);

// The save target's path, if any.
std::optional<std::string> shell_save_path(const ShellSession& session);

// Trims the text and its trailing run of ";" and hands what is left to dispatch_shell_line.
ShellAnswer run_shell_text(ShellSession& session, std::string_view text);

// A dot command, or else a Cypher statement.
ShellAnswer dispatch_shell_line(ShellSession& session, std::string_view text);

// The whole text of an input file (a script, a CSV, a migration); none with `failure` set to the
// reason when it cannot be read. What is not a regular file is refused before it is opened for
// reading ("not a regular file"; a folder reads "Is a directory").
std::optional<std::string> read_input_file(const std::string& path, std::string& failure);

// Runs one statement and prints its outcome; true when it succeeded.
bool run_shell_statement(ShellSession& session, std::string_view text, const ParamMap* params);

}  // namespace tovlex::cli
