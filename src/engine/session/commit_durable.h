// Publishing a finished working copy into a shared session, through its write-ahead log.
//
// A commit checks that the session did not move on since the copy was taken, appends the
// mutations the copy captured as one frame of the session's log (when it owns one), publishes
// the commit's change events, and swaps the copy in as the new current graph. A refused commit
// changes nothing: the current graph, its version and the next frame number stay as they were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/session/shared_session.h"
#include "engine/util/arc.h"

namespace tovlex::session {

// The refusal of a commit on a session that was written outside its log.
inline constexpr std::string_view kUnloggedWriteCommitText =
    "this durable session was mutated through Session::write / Session::transact, which the "
    "write-ahead log cannot describe: those mutations are captured but never drained into a "
    "frame, so the log no longer describes the graph. Take a checkpoint (Session::save) to fold "
    "them in and start a fresh log, or run mutations through Session::begin / Session::commit, "
    "which are logged.";
// The refusal of a commit whose working copy has no capture wrapper.
inline constexpr std::string_view kNoRecorderCommitText =
    "durable commit found no recording backend: this session's write-capture layer was "
    "replaced, so the commit cannot be logged and has not been published.";

// What a write statement hands to the commit.
struct PendingCommit {
  // The working copy; null when the statement changed nothing.
  Arc<DirGraph> working;
  // The graph the copy was taken from (released at once by the commit).
  Arc<DirGraph> snapshot;
  // The session's version when the copy was taken.
  std::uint64_t base_version = 0;
};

struct CommitOutcome {
  enum class Kind : std::uint8_t { NothingCommitted, Committed, Conflict, Refused };
  Kind kind = Kind::NothingCommitted;
  // Committed: the new version. Conflict: the session's current version.
  std::uint64_t version = 0;
  // Conflict: the version the working copy was taken at.
  std::uint64_t base_version = 0;
  // Refused: why.
  std::string message;
};

// Publishes `write` into `session`. With `check_version`, a session whose version is no longer
// the write's base gives Conflict. A session with a log appends one frame for a commit that
// captured anything (none otherwise) and refuses, changing nothing, when it was written outside
// the log, when the copy has no capture wrapper, or when the append fails (with the failure's
// text). Change events are published only after the frame is in the log. The published graph
// takes the current version + 1; when nobody else holds it, its fork overlays are folded back
// and its index levels merged.
CommitOutcome commit_durable(SharedSession& session, PendingCommit write, bool check_version);

}  // namespace tovlex::session
