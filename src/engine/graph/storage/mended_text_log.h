// Where a load notes the cells whose text it mended (bytes that are not UTF-8, which an earlier
// release could save, read as U+FFFD), so that the load can name them in a warning. Column
// decoding runs on pool threads: the thread that loads installs a log with a Scope, and code
// that hands decoding to other threads installs the same log there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/fork_safety.h"

namespace tovlex {

class MendedTextLog {
 public:
  struct Entry {
    std::string type;
    std::string column;
    std::vector<std::uint32_t> rows;
  };

  // `log` (none: nothing is noted) for this thread while the scope lives, its notes under the
  // node type `type`.
  class Scope {
   public:
    Scope(MendedTextLog* log, std::string type);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    MendedTextLog* outer_log_;
    std::string outer_type_;
  };

  static MendedTextLog* current() noexcept;
  static std::string current_type();
  // Notes rows of `column` whose text was mended, under this thread's log and type.
  static void note(std::string_view column, std::vector<std::uint32_t> rows);

  // The notes so far, in the order they came; none are kept.
  std::vector<Entry> take();

 private:
  // Held only to append or take notes; renewed in a forked child.
  ChildRenewedMutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace tovlex
