/*
 * Counts the commits in the log beside a graph file that lie above a checkpoint, and turns a count
 * above zero into words. One path writes a warning and lets the command answer; the other throws,
 * so the command stops before it saves. Both consult the lease record to tell a writer that is
 * still open from one that ended, as the user must act differently for each. An unreadable log
 * ends the warning path quietly but fails the refusal path.
 */
#include "cli/wal_notice.h"

#include <vector>

#include <fmt/format.h>

#include "cli/dispatch.h"
#include "engine/io/file/open_graph.h"
#include "engine/session/wal_log.h"
#include "engine/util/error.h"

namespace tovlex::cli {

namespace {

// How many commits the log beside `path` holds above `checkpoint`, and the log's path; none
// when it holds none or cannot be read.
std::optional<std::pair<std::size_t, std::string>> commits_after(const std::string& path,
                                                                std::uint64_t checkpoint) {
  try {
    std::optional<std::string> log = wal::sidecar_with_commits_after(path, checkpoint);
    if (!log) return std::nullopt;
    std::size_t newer = 0;
    // The comparison is strict, as the frame at the checkpoint is already in the file: with
    // checkpoint 7 and frames 6, 7, 8 and 9 the count is 2.
    for (const wal::WalFrame& frame : wal::open_and_validate(*log))
      if (frame.lsn > checkpoint) ++newer;
    return std::pair{newer, std::move(*log)};
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// ", left by pid 12 (since …), which ended without closing the graph" or the same without a
// known writer.
std::string left_by(const std::optional<WriterLeaseHolder>& ended) {
  if (!ended) return "left by a durable writer that ended without closing the graph";
  return fmt::format("left by {}, which ended without closing the graph",
                     describe_lease_holder(*ended));
}

// Ends without a full stop, since one message closes it with a stop and the other goes on with ";
// then run this again".
constexpr const char* kReplayAdvice =
    "To keep them, open the path once with tovlex.open(path) in Python and close() it, which "
    "replays them into the file; to discard them, move the sidecar aside";

}  // namespace


void warn_if_checkpoint_behind_log(const std::string& path, std::uint64_t checkpoint) {
  if (const std::optional<std::string> text = log_by_link_name_warning(path))
    write_stderr(fmt::format("warning: {}\n", *text));
  const auto found = commits_after(path, checkpoint);
  if (!found) return;
  const auto& [newer, log] = *found;
  std::string text;
  // A live writer can still save these commits, so the text asks the user to wait and leaves out
  // the replay advice.
  if (const std::optional<WriterLeaseHolder> live = live_lease_holder(path)) {
    text = fmt::format(
        "warning: the write-ahead log at '{}' holds {} commit(s) newer than this checkpoint: {} "
        "is open for writing by {}, which has not saved them into the file yet. This answer "
        "comes from the checkpoint only — those commits are NOT in it; run this again once that "
        "process has saved or closed the graph.\n",
        log, newer, path, describe_lease_holder(*live));
  } else {
    text = fmt::format(
        "warning: the write-ahead log at '{}' holds {} commit(s) newer than this checkpoint, {}. "
        "This answer comes from the checkpoint only — those commits are NOT in it. {}.\n",
        log, newer, left_by(ended_lease_holder(path)), kReplayAdvice);
  }
  write_stderr(text);
}

void refuse_if_log_ahead(const std::string& path, std::uint64_t checkpoint,
                         const std::optional<WriterLeaseHolder>& ended, bool holds_lease) {
  std::vector<wal::WalFrame> frames;
  try {
    frames = wal::open_and_validate(wal::sidecar_path(path));
  } catch (const EngineError&) {
    // When this call returns without failing, the rethrow below keeps the first error, so an
    // unreadable log cannot pass for one with no newer commits.
    check_open_wal(path, checkpoint);  // the log's read failure, in the open's own words
    throw;
  }
  std::size_t newer = 0;
  for (const wal::WalFrame& frame : frames)
    if (frame.lsn > checkpoint) ++newer;
  if (newer == 0) return;
  const std::string log = wal::sidecar_path(path);
  if (!holds_lease) {
    if (const std::optional<WriterLeaseHolder> live = live_lease_holder(path)) {
      throw live_writer_log_refusal(path, *live, log);
    }
  }
  // Without the lease the ended writer is read only now; with it, the caller's earlier reading is
  // the one that names that writer.
  throw EngineError::file_io(
      fmt::format("the write-ahead log at '{}' holds {} commit(s) that {} does not contain, {}, "
                  "and this command attaches no log: nothing was changed. {}; then run this "
                  "again.",
                  log, newer, path, left_by(holds_lease ? ended : ended_lease_holder(path)),
                  kReplayAdvice),
      IoKind::InvalidData);
}

}  // namespace tovlex::cli
