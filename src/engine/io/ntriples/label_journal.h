// The label journal: every entity's title, appended during the parse so that the labels of a
// whole dump need not stay in memory, and read back for the few items that name node types.
//
// File `labels.bin`, records back to back, no header:
//   u32 LE  Q-number of the entity
//   u16 LE  N, the title's length in bytes
//   N bytes the title (UTF-8; a title longer than 65,535 bytes is cut at a character boundary)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace tovlex {
class DirGraph;
}

namespace tovlex::ntriples {

inline constexpr std::size_t kMaxJournalTitle = 65535;

// A failure of a load stage, carrying the text the load ends with.
struct LoadFailure {
  std::string text;
  // The load ran short of memory: an out-of-memory error, not a failure of the input. A stage
  // thread that ran short reports it without a text (making one could fail there too); the
  // loader's thread gives it its text when it raises it.
  bool out_of_memory = false;
};

inline constexpr std::string_view kReaderOutOfMemoryText = "N-Triples reader error: out of memory";

// What a stage thread that ran short of memory ends the load with; allocates nothing.
inline LoadFailure reader_out_of_memory() noexcept { return LoadFailure{std::string(), true}; }

class LabelJournalWriter {
 public:
  // Creates `path` for this load alone: a leftover file of that name is removed first and the
  // new one is created exclusively (never through a link), readable by the owner only. Throws
  // LoadFailure "Failed to create label journal: {}".
  explicit LabelJournalWriter(std::string path);
  LabelJournalWriter(LabelJournalWriter&& o) noexcept;
  LabelJournalWriter& operator=(LabelJournalWriter&&) = delete;
  LabelJournalWriter(const LabelJournalWriter&) = delete;
  ~LabelJournalWriter();

  // Throws LoadFailure "Failed to append label journal: {}".
  void append(std::uint32_t qnum, std::string_view title);
  std::uint64_t truncated() const noexcept { return truncated_; }
  const std::string& path() const noexcept { return path_; }

  // Flushes the buffer and syncs the file; returns its size. Throws LoadFailure "Failed to
  // finish label journal: {}".
  std::uint64_t finish();
  // The open file, for reading back (the journal is always read through the descriptor this
  // load created, never reopened by name).
  int fd() const noexcept { return fd_; }
  // Closes the file and removes it when the name still refers to it.
  void remove() noexcept;

 private:
  void flush_buffer();

  std::string path_;
  int fd_ = -1;
  std::uint64_t dev_ = 0, ino_ = 0;
  std::vector<char> buf_;
  std::uint64_t truncated_ = 0;
};

// What a read of the journal found.
struct JournalRead {
  absl::flat_hash_map<std::uint32_t, std::string> labels;
  // A torn record: its byte offset and why ("partial qnum header", "partial length header",
  // "payload extends past end of file"). The labels before it are kept.
  std::optional<std::pair<std::uint64_t, std::string>> torn;
  // A read failure (the labels are then empty).
  std::optional<std::string> failure;
};

// Reads the labels of the wanted Q-numbers from the journal open at `fd` (from offset 0, with
// positioned reads; the file offset is not used). Later records of a number replace earlier
// ones; invalid UTF-8 in a label becomes U+FFFD.
JournalRead read_label_journal(int fd, const absl::flat_hash_set<std::uint32_t>& wanted);

// The line printed for a torn record.
std::string torn_journal_line(std::uint64_t offset, std::string_view reason);

// Finishes the journal (when there is one) and, with `resolve`, renames every node type named
// by a Q-code (Q5) whose item has a label to that label, merging types that share one. Returns
// the (old name, new name) pairs applied. Throws LoadFailure for a journal that cannot be
// finished and for a label whose key collides with another name in the interner (before any
// type changed). The graph must be a memory graph.
std::vector<std::pair<std::string, std::string>> resolve_type_labels(
    DirGraph& g, bool resolve, std::optional<LabelJournalWriter>& journal);

}  // namespace tovlex::ntriples
