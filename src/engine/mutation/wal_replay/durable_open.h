// Durable open: the step between loading a graph file and handing out a durable handle.
//
// It refuses a second durable owner and duplicate node identities, scans the whole log, replays
// the frames newer than the file's checkpoint onto a copy, checks that the log did not change
// while it was read, opens it for appending (which may cut a torn tail or rewrite an older
// version byte, and only then) and wraps the graph's storage so every later change is captured.
// Level 'off' only makes sure no logged commit would be silently lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/session/wal_log.h"
#include "engine/util/arc.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::durable {

enum class DurabilityLevel : std::uint8_t { Off = 0, Normal = 1, Full = 2 };

// Io: reading or opening the log failed, mid-file damage, a log changed while read.
// Replay: the replay refused the frames. Refused: a second owner, commits level 'off' would
// lose, duplicate node identities.
enum class DurableOpenErrorKind : std::uint8_t { Io, Replay, Refused };

class DurableOpenError : public std::runtime_error {
 public:
  DurableOpenError(DurableOpenErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  DurableOpenErrorKind kind() const noexcept { return kind_; }

 private:
  DurableOpenErrorKind kind_;
};

struct DurableAttachment {
  std::unique_ptr<wal::FileWalAppender> appender;
  std::uint64_t next_lsn = 0;
  // What the replay left out, for the caller to warn about.
  std::vector<std::string> warnings;
};

// Refuses a second live node of one exact (primary type, id).
void check_unique_identities(const DirGraph& g);

// None for level 'off' (no log kept); the appender and next sequence number otherwise. On any
// failure the slot and the log file are as they were.
std::optional<DurableAttachment> open_durable_wal(Arc<DirGraph>& slot, const std::string& path,
                                                  DurabilityLevel level);

// A save of a durable graph: syncs the log, then stamps the graph with the last assigned
// sequence number and the log's path (the note the save uses to recognise its own log).
void sync_and_mark(session::WalAppender& appender, std::uint64_t next_lsn, DirGraph& g);

// After a successful save to the graph's own path: the captured changes are in the file (a
// running change log publishes them as events), and the log is emptied to its header, which
// names `base`, the checkpoint just written.
void checkpoint_reset(session::WalAppender& appender, DirGraph& g,
                      const std::optional<StateId>& base);

}  // namespace tovlex::durable
