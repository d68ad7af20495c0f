#include "cli/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/agent_response/cache.h"
#include "cli/agent_response/presentation.h"
#include "cli/interrupt.h"
#include "cli/migrate.h"
#include "cli/okf_commands.h"
#include "cli/query_commands.h"
#include "cli/session.h"
#include "cli/statement.h"
#include "cli/wal_notice.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/mutation/write_prologue.h"
#include "engine/io/export/export_failure.h"
#include "engine/io/export/element_lines.h"
#include "engine/io/export/graph_exports.h"
#include "engine/io/export/table_exports.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/open_graph.h"
#include "engine/util/deferred_warnings.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/alloc.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/stop_scope.h"
#include "engine/util/utf8.h"

namespace tovlex::cli {

// ---- errors -----------------------------------------------------------------------------------

CliError::CliError(std::string context, const std::exception& cause) {
  chain_.push_back(std::move(context));
  if (const auto* inner = dynamic_cast<const CliError*>(&cause)) {
    chain_.insert(chain_.end(), inner->chain_.begin(), inner->chain_.end());
  } else {
    chain_.emplace_back(cause.what());
  }
  join();
}

void CliError::join() {
  text_.clear();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i != 0) text_ += ": ";
    text_ += chain_[i];
  }
}

// ---- shared operations ------------------------------------------------------------------------

namespace {

void write_fd(int fd, std::string_view text, bool tolerate_closed_reader) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && tolerate_closed_reader) return;
      throw CliError(fmt::format("failed to write to standard {}: {}",
                                 fd == STDOUT_FILENO ? "output" : "error", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the parser prints on its way out is best effort: the status is what counts then.
void write_quietly(int fd, std::string_view text) noexcept {
  try {
    write_fd(fd, text, true);
  } catch (...) {
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text, true); }

namespace {

// One read of standard input into `into`, retried when a signal cut it short; a failed read is a
// CliError.
std::size_t read_stdin_block(char* into, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(STDIN_FILENO, into, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw CliError(fmt::format("failed to read standard input: {}", std::strerror(errno)));
  return static_cast<std::size_t>(n);
}

}  // namespace

void StdinLines::drop_rest_of_line() {
  // The part already held goes first, so that what is read from here on fits in a fixed block.
  std::string().swap(buffer_);
  start_ = 0;
  char block[1 << 16];
  while (true) {
    const std::size_t n = read_stdin_block(block, sizeof block);
    if (n == 0) {
      at_end_ = true;
      return;
    }
    const std::string_view got(block, n);
    const std::size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      buffer_.assign(got.substr(lf + 1));
      return;
    }
  }
}

bool StdinLines::next(std::string_view& line) {
  constexpr std::size_t kBlock = 1 << 16;
  lost_to_memory_ = false;
  std::size_t scanned = start_;
  while (true) {
    const std::size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = end + 1;
      return true;
    }
    if (at_end_) {
      if (start_ >= buffer_.size()) return false;
      line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      return true;
    }
    // Keep the unfinished line, drop what was handed out, and read on.
    buffer_.erase(0, start_);
    start_ = 0;
    scanned = buffer_.size();
    const std::size_t old_size = buffer_.size();
    try {
      buffer_.resize(old_size + kBlock);
    } catch (const std::bad_alloc&) {
      // The line does not fit in the memory left: it is dropped, and said to be.
      drop_rest_of_line();
      lost_to_memory_ = true;
      line = std::string_view();
      return true;
    }
    std::size_t n = 0;
    try {
      n = read_stdin_block(buffer_.data() + old_size, kBlock);
    } catch (...) {
      buffer_.resize(old_size);
      throw;
    }
    buffer_.resize(old_size + n);
    if (n == 0) at_end_ = true;
  }
}

bool StdinLines::line_ready() const noexcept {
  return at_end_ || buffer_.find('\n', start_) != std::string::npos;
}

void write_stderr(std::string_view text) noexcept { write_quietly(STDERR_FILENO, text); }

// What the open of a file had to say without failing (such as texts it mended), on stderr.
static void write_open_warnings() {
  for (const std::string& text : take_deferred_warnings())
    write_stderr(fmt::format("warning: {}\n", text));
}

Arc<DirGraph> open_graph_file(const std::string& path) {
  Arc<DirGraph> graph;
  try {
    graph = graph_file::load_path(path, graph_file::load_env_options());
  } catch (const EngineError& e) {
    throw CliError(fmt::format("failed to open {}", path), e);
  }
  write_open_warnings();
  warn_if_checkpoint_behind_log(path, graph->checkpoint_lsn);
  return graph;
}

OpenedForCommand open_graph_for_command(const std::string& path,
                                        std::optional<StorageMode> create_mode,
                                        const std::optional<WriterLeaseHolder>& ended,
                                        bool holds_lease) {
  // The command attaches no log: one beside the path with commits the opened state lacks is
  // refused below, in words that name who left them.
  OpenedGraph opened = open_graph_at_path(path, create_mode, true);
  write_open_warnings();
  refuse_if_log_ahead(path, opened.created ? 0 : opened.graph->checkpoint_lsn, ended, holds_lease);
  OpenedForCommand out;
  out.state.graph_path = path;
  out.state.fingerprint = std::move(opened.identity);
  out.state.saved_version = opened.graph->change_counter;
  out.state.highest_version = opened.graph->change_counter;
  out.graph = std::move(opened.graph);
  out.created = opened.created;
  return out;
}

std::unique_ptr<WriterLease> take_writer_lock(const std::string& path) {
  LeaseAttempt attempt = acquire_writer_lease(path, kCommandWriterLockWait);
  if (auto* busy = std::get_if<LeaseBusy>(&attempt)) {
    throw CliError(fmt::format("failed to lock {}", path), busy->error);
  }
  if (auto* failed = std::get_if<LeaseFailed>(&attempt)) {
    throw CliError(fmt::format("failed to lock {}", path), failed->error);
  }
  return std::move(std::get<std::unique_ptr<WriterLease>>(attempt));
}

CliError save_failure_error(const std::string& path, bool conflict, std::string_view failure) {
  if (conflict) {
    return CliError(
        fmt::format("refusing to overwrite {}: it changed since this session loaded it", path));
  }
  return CliError(fmt::format("failed to save {}: {}", path, failure));
}

void save_loaded_graph(Arc<DirGraph>& graph, LoadState& state) {
  ServedWriteResult result = state.save(graph);
  if (std::holds_alternative<ServedOk>(result)) return;
  if (std::holds_alternative<ServedStale>(result)) {
    throw save_failure_error(state.graph_path, true, {});
  }
  if (auto* busy = std::get_if<LeaseBusy>(&result)) {
    throw save_failure_error(state.graph_path, false, busy->error.display());
  }
  throw save_failure_error(state.graph_path, false,
                           std::get<LeaseFailed>(result).error.display());
}

std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out = split_comma_list_trimmed(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    throw CliError("system clock is before the Unix epoch: the clock reads " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(-since).count()) +
                   " seconds before it");
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void refuse_unavailable(std::string_view what) {
  throw CliError(fmt::format("the `{}` command is not available in this build yet", what));
}

// ---- the flag checks --------------------------------------------------------------------------

namespace {

template <class Statement>
void check_response_flags(const Statement& c) {
  const bool agent = c.format == ResultFormat::of(ResultFormat::Agent);
  if (!agent && (c.response_max_bytes || c.response_full)) {
    throw CliError("--response-max-bytes and --response-full require --format agent");
  }
  if (agent && c.response_max_bytes && *c.response_max_bytes < kMinResponseMaxBytes) {
    throw CliError(fmt::format("max_bytes must be at least {}", kMinResponseMaxBytes));
  }
  if (agent && c.response_max_bytes && c.response_full) {
    throw CliError("full mode cannot also specify max_bytes");
  }
}

}  // namespace

void validate_response_flags(const Cli& cli) {
  if (!cli.command) return;
  if (const auto* q = std::get_if<CliCommand::Query>(&cli.command->value)) {
    check_response_flags(*q);
  } else if (const auto* w = std::get_if<CliCommand::Write>(&cli.command->value)) {
    check_response_flags(*w);
  }
}

// ---- the subcommands --------------------------------------------------------------------------

namespace {

std::string text_projection_of_file(const std::string& path) {
  Arc<DirGraph> graph = open_graph_file(path);
  return graph_to_text(*graph);
}

// The element lines of a graph file (element_lines), each with the number of times it occurs.
// Counting matters: two parallel identical relationships give two equal lines, and deleting
// one of them is a change the diff must show.
std::map<std::string, std::size_t> element_line_counts(const std::string& path) {
  Arc<DirGraph> graph = open_graph_file(path);
  std::map<std::string, std::size_t> lines;
  for (std::string& line : element_lines(*graph)) ++lines[std::move(line)];
  return lines;
}

// One `mark` line (the mark, a space, the line) for every occurrence `from` holds beyond what `other` holds, in byte order.
void append_surplus(std::string& out, char mark, const std::map<std::string, std::size_t>& from,
                    const std::map<std::string, std::size_t>& other) {
  for (const auto& [line, count] : from) {
    const auto there = other.find(line);
    const std::size_t shared = there == other.end() ? 0 : std::min(count, there->second);
    for (std::size_t i = shared; i < count; ++i) {
      out += mark;
      out += ' ';
      out += line;
      out += '\n';
    }
  }
}

// Runs `make` with Ctrl-C raising the command's cancel flag, which the writers' loops read; a
// stop there ends the command with `nothing` (what the stop left undone) as its one line.
template <class Make>
auto stoppable(std::string_view nothing, Make&& make) -> decltype(make()) {
  InterruptHook interrupt;
  StopScope scope(command_cancel_flag());
  try {
    return make();
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Cancelled || command_cancel_flag().is_cancelled())
      throw CommandInterrupted(fmt::format("tovlex: interrupted (Ctrl-C): {}", nothing));
    throw;
  }
}

constexpr std::string_view kNothingPrinted = "nothing was printed";

void run_export_text(const CliCommand::ExportText& c) {
  write_stdout(stoppable(kNothingPrinted, [&] { return text_projection_of_file(c.file); }));
}

void run_diff(const CliCommand::Diff& c) {
  std::string out = stoppable(kNothingPrinted, [&] {
    const auto a = element_line_counts(c.a);
    const auto b = element_line_counts(c.b);
    std::string text;
    append_surplus(text, '-', a, b);
    append_surplus(text, '+', b, a);
    return text;
  });
  write_stdout(out);
}

void run_export_sqlite(const CliCommand::ExportSqlite& c) {
  const std::string nothing =
      c.output ? fmt::format("nothing was written to {}", *c.output) : std::string(kNothingPrinted);
  std::string script;
  std::vector<std::string> warnings;
  stoppable(nothing, [&] {
    Arc<DirGraph> graph = open_graph_file(c.graph);
    try {
      script = export_sql(*graph, std::nullopt, kCliVersion, &warnings);
    } catch (const EngineError& e) {
      if (e.kind() == ErrorKind::Cancelled) throw;
      throw CliError(fmt::format("SQL export failed: {}", e.display()));
    }
    return 0;
  });
  // What the script names under another column name, before the script itself.
  for (const std::string& w : warnings) write_quietly(STDERR_FILENO, "warning: " + w + "\n");
  if (!c.output) {
    write_stdout(script + "\n");
    return;
  }
  // The script replaces an ordinary file at the output path; the gateway refuses a graph file
  // (the graph being exported among them) and a file another process holds.
  try {
    graph_file::write_export_file(*c.output, script);
  } catch (const EngineError& e) {
    // The path once, then the system's reason.
    throw CliError(fmt::format("failed to write {}: {}", *c.output, io_failure_reason(e)));
  }
  write_quietly(STDERR_FILENO, fmt::format("wrote {} ({} bytes)\n", *c.output, script.size()));
}

void run_schema_version(const CliCommand::SchemaVersion& c) {
  if (!c.set) {
    const Arc<DirGraph> graph = open_graph_file(c.graph);
    write_stdout(fmt::format("{}\n", graph->user_schema_version));
    return;
  }
  // Stamping runs nothing: it records that the data already has the shape of that version.
  OpenedForCommand opened = open_graph_for_write(c.graph, std::nullopt);
  const std::uint32_t old_version = opened.graph->user_schema_version;
  DirGraph& graph = prepare_graph_for_write(opened.graph);
  graph.user_schema_version = *c.set;
  record_change(graph.backend, wal::SchemaVersion{*c.set});
  save_loaded_graph(opened.graph, opened.state);
  write_stdout(fmt::format("{}: user-schema version {} -> {}\n", c.graph, old_version, *c.set));
}

void print_json_line(const nlohmann::json& value) {
  write_stdout(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  write_stdout("\n");
}

void run_response(const ResponseCommand& response) {
  namespace ar = agent_response;
  if (const auto* expand = std::get_if<ResponseCommand::Expand>(&response.value)) {
    const std::string dir = ar::resolve_cache_dir();
    nlohmann::json page;
    try {
      page = ar::expand_retained(
          dir, expand->handle, expand->path, expand->offset,
          response_controls_of(expand->response_max_bytes, expand->response_full));
    } catch (const CliError& e) {
      print_json_line(ar::expansion_failure_document(e.text()));
      throw ReportedAgentFailure{};
    }
    print_json_line(page);
    return;
  }
  ar::purge_all(ar::resolve_cache_dir());
  print_json_line(nlohmann::json{{"ok", true}, {"purged", "all"}});
}

}  // namespace

void run_command(const Cli& cli) {
  TOVLEX_CHECK(cli.command.has_value(), "run_command needs a subcommand");
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CliCommand::Query>) {
          run_query(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Write>) {
          run_write(c);
        } else if constexpr (std::is_same_v<T, CliCommand::ReadySet>) {
          run_ready_set(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Skill>) {
          run_skill(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Describe>) {
          run_describe(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Session>) {
          run_session(c);
        } else if constexpr (std::is_same_v<T, CliCommand::ExportText>) {
          run_export_text(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Diff>) {
          run_diff(c);
        } else if constexpr (std::is_same_v<T, CliCommand::ExportSqlite>) {
          run_export_sqlite(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Migrate>) {
          run_migrate(c);
        } else if constexpr (std::is_same_v<T, CliCommand::SchemaVersion>) {
          run_schema_version(c);
        } else if constexpr (std::is_same_v<T, CliCommand::Response>) {
          run_response(c.command);
        } else {
          static_assert(std::is_same_v<T, CliCommand::Okf>);
          run_okf_command(c.command);
        }
      },
      cli.command->value);
}

// ---- the entry --------------------------------------------------------------------------------

namespace {

// Room a pipe on standard output is given; also the most an unprivileged process may ask for
// unless the system's pipe-max-size says otherwise.
constexpr int kStdoutPipeBytes = 1 << 20;

// A pipe on standard output gets room for a megabyte: a command that prints much more than the
// default 64 KiB then hands its text over in a few large steps instead of waiting for the reader
// at every 64 KiB. Only ever widened; a refusal keeps the pipe as it was.
void widen_stdout_pipe() noexcept {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int have = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (have > 0 && have < kStdoutPipeBytes)
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeBytes);
}

}  // namespace

CliOutcome run_cli(const std::vector<std::string>& args, bool own_process) {
  if (own_process) {
    favour_block_reuse_for_short_process();
    widen_stdout_pipe();
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("tovlex");
  argv.insert(argv.end(), args.begin(), args.end());

  const CommandDef root = cli_command();
  ParseOutcome parsed = parse_command_line(root, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_quietly(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    return CliOutcome{CliOutcome::Kind::Exit, exit->status, {}};
  }
  Cli cli;
  try {
    cli = Cli::from_parsed(std::get<ParsedMatches>(parsed));
  } catch (const ExtractionError& e) {
    const CommandDef fresh = cli_command();
    write_quietly(STDERR_FILENO, render_usage_error(fresh, {}, e.message));
    return CliOutcome{CliOutcome::Kind::Exit, 2, {}};
  }
  try {
    validate_response_flags(cli);
    if (cli.command) {
      run_command(cli);
    } else {
      run_shell(cli.graph);
    }
  } catch (const ReportedAgentFailure&) {
    return CliOutcome{CliOutcome::Kind::ReportedAgentFailure, 1, {}};
  } catch (const CommandInterrupted& e) {
    write_quietly(STDERR_FILENO, std::string(e.what()) + "\n");
    return CliOutcome{CliOutcome::Kind::Exit, kInterruptedStatus, {}};
  } catch (const CliError& e) {
    return CliOutcome{CliOutcome::Kind::Error, 1, e.text()};
  } catch (const EngineError& e) {
    return CliOutcome{CliOutcome::Kind::Error, 1, e.display()};
  } catch (const InternalError&) {
    throw;  // a broken invariant, reported as such at the Python boundary
  } catch (const std::bad_alloc&) {
    return CliOutcome{CliOutcome::Kind::Error, 1, std::string(kOutOfMemoryText)};
  } catch (const std::exception& e) {
    // What the system libraries throw (out of memory, a failed system call) still ends the
    // command as a failure with its text.
    return CliOutcome{CliOutcome::Kind::Error, 1, e.what()};
  }
  return CliOutcome{};
}

}  // namespace tovlex::cli
