// Where a LOAD CSV source text points, and whether the statement may read it.
//
// Sources are local files only: a plain path or a file:// URL without a host. HTTP(S) and every
// other URL scheme are refused with a message that says what to do instead. The caller's
// LoadCsvAccess decides which files may be read; with an import directory the file is opened
// here, beneath a descriptor of that directory, so that nothing can swap a link between the
// check and the open, and a file outside the directory and a missing one get the same message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/languages/cypher/executor/load_csv/load_csv_access.h"

namespace tovlex::cypher {

// A resolved source: the canonical path (for messages) and, when the access check had to open
// the file itself, its descriptor (owned; -1 when the reader opens the path).
class LoadCsvSource {
 public:
  LoadCsvSource(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  ~LoadCsvSource();
  LoadCsvSource(LoadCsvSource&& other) noexcept;
  LoadCsvSource& operator=(LoadCsvSource&&) = delete;
  LoadCsvSource(const LoadCsvSource&) = delete;
  LoadCsvSource& operator=(const LoadCsvSource&) = delete;

  const std::string& path() const noexcept { return path_; }
  // Hands the descriptor over (-1 when there is none).
  int release_fd() noexcept;

 private:
  std::string path_;
  int fd_ = -1;
};

// The rest of `text` after `prefix` when `text` starts with it, ASCII letters compared without
// case and every other byte exactly.
std::optional<std::string> strip_prefix_ignore_ascii_case(std::string_view text,
                                                          std::string_view prefix);

// The file system's canonical form (absolute, links resolved) of an existing path; throws
// "LOAD CSV cannot open {path}: {reason}" when there is none.
std::string canonical_load_path(const std::string& path);

// Checks and resolves a source text under `access`; throws the statement's error on refusal.
LoadCsvSource load_csv_open_source(std::string_view source_text, const LoadCsvAccess& access);

// The refusal when the caller granted no file access.
std::string load_csv_disabled_message();

}  // namespace tovlex::cypher
