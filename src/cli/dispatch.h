// The command line after parsing: the entry that parses and reports, the agent-response flag
// checks, the dispatch to each subcommand, and the small operations subcommands share (opening
// a graph file, saving it back, the clock, comma lists).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/lib.h"
#include "engine/io/file/served_writer_state.h"
#include "engine/util/arc.h"
#include "quillet/response_budget.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cli {

// A command-line failure: a chain of messages, outermost first, shown joined by ": ".
class CliError : public std::exception {
 public:
  explicit CliError(std::string message) : chain_{std::move(message)} { join(); }
  // `context` over the failure `cause` (a CliError keeps its own chain below the context).
  CliError(std::string context, const std::exception& cause);

  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void join();
  std::vector<std::string> chain_;
  std::string text_;
};

// A subcommand already printed a complete failure on standard output; nothing more to report.
struct ReportedAgentFailure : std::exception {
  const char* what() const noexcept override { return "agent operation failed"; }
};

// What a graph opened for a later save remembers: the path as given, what the path held when it
// was read, the graph's change counter then, and the writer lock while one is held.
using LoadState = ServedWriterState;

// How long a command that will save waits for the graph's writer lock.
inline constexpr std::chrono::seconds kCommandWriterLockWait{30};

// The smallest byte budget an agent response may be given.
inline constexpr std::uint64_t kMinResponseMaxBytes = quillet::response_budget::kMinMaxBytes;

// The three agent-response flag checks of query and write; runs before any file is touched.
void validate_response_flags(const Cli& cli);

// Runs the parsed subcommand (present in `cli`).
void run_command(const Cli& cli);

// Runs the interactive shell on the optional graph path.
void run_shell(const std::optional<std::string>& graph);

// Loads the graph at `path` for a command that never writes it back; a failure is
// "failed to open {path}" over the loader's error. A write-ahead log beside it with newer commits
// is reported on standard error: the answer comes from the checkpoint alone.
Arc<DirGraph> open_graph_file(const std::string& path);

struct OpenedForCommand {
  Arc<DirGraph> graph;
  LoadState state;
  bool created = false;
};

// Opens the graph at `path` for a later save: an existing file is loaded, a missing one becomes
// an empty graph of `create_mode` (refused when none is given). The load state records what was
// read; no writer lock is taken here. A write-ahead log beside the path with commits the file
// lacks is refused, naming `ended` (the writer that left them, read before the caller took the
// lease) when `holds_lease`, else the live holder or the one the owner record names. The open's
// failure is thrown as it is: callers name it.
OpenedForCommand open_graph_for_command(const std::string& path,
                                        std::optional<StorageMode> create_mode,
                                        const std::optional<WriterLeaseHolder>& ended = {},
                                        bool holds_lease = false);

// Takes the writer lock of the graph file at `path`, waiting up to 30 seconds for another holder;
// "failed to lock {path}" over the refusal.
std::unique_ptr<WriterLease> take_writer_lock(const std::string& path);

// Writes `graph` back to the file it was opened from, unless the file changed since.
void save_loaded_graph(Arc<DirGraph>& graph, LoadState& state);

// The error of a failed save: a conflict (the file changed since it was loaded) or any other
// failure with its text.
CliError save_failure_error(const std::string& path, bool conflict, std::string_view failure);

// Splits at ",", trims white space and drops empty pieces; absent when nothing is left.
std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& text);

// The refusal of a subcommand that parses but whose runner this build does not have yet.
[[noreturn]] void refuse_unavailable(std::string_view what);

// Whole seconds since the Unix epoch.
std::uint64_t unix_now_seconds();

// Lines of standard input, read in large blocks from the descriptor itself. The C library's
// stream reads a byte at a time whenever the interpreter runs unbuffered (PYTHONUNBUFFERED or
// -u), a system call per byte of every request.
//
// A line too long for the memory left is read past and dropped: next() then hands out an empty
// line and lost_to_memory() is true until the next call, so that the caller answers that line
// and goes on with the next one.
class StdinLines {
 public:
  // The next line without its line feed (the last one may lack it); false at the end of input.
  // The view stays valid until the next call. A failed read is a CliError.
  bool next(std::string_view& line);
  // Whether next() can answer from what was already read, without waiting on the descriptor.
  bool line_ready() const noexcept;
  // Whether the line next() handed out last was dropped for want of memory.
  bool lost_to_memory() const noexcept { return lost_to_memory_; }

 private:
  // Reads past the rest of the line that did not fit, keeping what follows its line feed.
  void drop_rest_of_line();

  std::string buffer_;
  std::size_t start_ = 0;
  bool at_end_ = false;
  bool lost_to_memory_ = false;
};

// Why a request or a statement of the command line that needs more memory than is left was not
// carried out; the session, the shell and migrate go on (or stop) with everything before it as it
// was.
inline constexpr std::string_view kOutOfMemoryText =
    "out of memory — the memory left cannot hold this request; it was not carried out";

// Writes to standard output; a closed reader (broken pipe) drops the text.
void write_stdout(std::string_view text);

// Writes to standard error, best effort: a failure to write there is not reported.
void write_stderr(std::string_view text) noexcept;

// How one command-line run ended.
struct CliOutcome {
  enum class Kind : std::uint8_t {
    Ok,                    // the command succeeded
    Exit,                  // help, version, a usage error or a Ctrl-C stop was printed: end with `status`
    ReportedAgentFailure,  // the failure was already printed
    Error,                 // `message`: the error chain joined by ": "
  };
  Kind kind = Kind::Ok;
  int status = 0;
  std::string message;
};

// The whole command line: `args` are the arguments without the program name. With
// `own_process` the process is this one command's and ends with it (not a host program that
// calls the command line): its allocator is then set for a short process first, and a pipe on
// its standard output is widened to a megabyte.
CliOutcome run_cli(const std::vector<std::string>& args, bool own_process = false);

}  // namespace tovlex::cli
