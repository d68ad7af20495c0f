// Writing files so that a crash or a failure never leaves a half-written target.
//
// Every file goes to a temporary sibling first ("{name}.tmp.{pid}.{counter}" in the target's
// directory, the name cut to fit in 255 bytes, created exclusively), is written in full, flushed
// to stable storage, and renamed over the target; then the directory is flushed so the rename
// itself survives a crash. Readers of the target see either the old file or the complete new
// one. A target that is a symbolic link is followed to the file it names, which is written
// beside that file and renamed over it (the link stays); a FIFO, socket or device in the
// target's place is refused with "not a regular file". On any failure the temporary file is removed and the target is left as it was. Failures
// are EngineErrors in the form "{operation} '{path}': {reason}", naming the target path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tovlex {

struct DurableWriteOptions {
  // Permission bits of the new file (before the process umask).
  mode_t mode = 0644;
  // Flush the file and its directory to stable storage. Off, the rename still makes the
  // replacement atomic for other readers, but not across a power loss.
  bool sync = true;
  // Open the temporary file for reading too: a writer that maps the new file instead of
  // appending to it (and keeps the descriptor, see commit_keep_open).
  bool read_write = false;
  // With `sync`: start the writing to storage of each mebibyte or so as soon as it is appended,
  // so the flush at commit waits for the tail alone. For large files written in pieces while
  // other work goes on (an export rendering its next part).
  bool early_writeback = false;
  // Write the file a symbolic link at the target names (see follow_links), and refuse a FIFO,
  // socket or device there. Off, a link or special file at the target is replaced by the new
  // file itself: for writers of the files inside a directory they own (a disk graph's), where a
  // planted link must never lead a write outside it.
  bool follow_links = true;
  // Set, the commit replaces only the file this judges: the new file and the one at the target
  // trade places in one step, and the file displaced is handed to it (its stat, or null when no
  // file was there). When it throws, the two trade back, so another program's file that took
  // the target's place meanwhile stays, and its error is the commit's.
  std::function<void(const struct stat* displaced)> check_displaced;
};

// A file being written: open, append, commit. Destroying it without commit() removes the
// temporary file and leaves the target untouched.
class DurableFile {
 public:
  static DurableFile open(std::string target, DurableWriteOptions options = {});

  DurableFile(DurableFile&& o) noexcept;
  DurableFile& operator=(DurableFile&& o) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  void append(std::string_view bytes);
  void append(const void* data, std::size_t size) {
    append(std::string_view(static_cast<const char*>(data), size));
  }
  // Bytes appended so far.
  std::uint64_t size() const { return written_ + buffer_.size(); }

  // Flushes, syncs, renames over the target and syncs the directory. A failure removes the
  // temporary file. The object is spent afterwards either way.
  void commit();
  // commit() without closing the file: its descriptor, now naming the target, goes to the caller,
  // who closes it. A failure removes the temporary file and closes the descriptor.
  int commit_keep_open();
  // Drops the temporary file without touching the target.
  void abandon() noexcept;

  const std::string& target() const { return target_; }
  // The file the commit replaces: the target, or the file a link there names.
  const std::string& written_path() const { return written_path_; }
  const std::string& temp_path() const { return temp_; }
  // The temporary file's descriptor, for a writer that sizes and maps it itself.
  int fd() const noexcept { return fd_; }

 private:
  DurableFile(std::string target, std::string written, std::string temp, int fd,
              DurableWriteOptions options);
  void flush_buffer();
  void fail(std::string_view operation, int err);
  int finish(bool keep_open);

  std::string target_;
  std::string written_path_;
  std::string temp_;
  int fd_ = -1;
  DurableWriteOptions options_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_to_storage_ = 0;  // bytes whose writing out was started early
  void start_writeback() noexcept;
};

// `target` with a symbolic link in its last place followed to the file it names (a chain of
// links to the last; a relative link read from the link's directory). Any other path is itself.
// A loop of links is thrown as "create '{target}': {reason}" (ELOOP).
std::string follow_links(const std::string& target);

// Replaces `target` with `bytes` through a temporary sibling.
void write_file_atomic(const std::string& target, std::string_view bytes,
                       DurableWriteOptions options = {});

// The whole content of a file. A FIFO, socket or device is refused (never waited on), as is a
// NUL byte in the path.
std::string read_file(const std::string& path);

// Refuses a path holding a NUL byte, which the system calls would cut short and so name
// another file: "file name contained an unexpected NUL byte" (invalid input).
void check_path_has_no_nul(std::string_view path);

// Opens a graph file for reading without waiting: a FIFO, a device or a socket in its place is
// refused ("graph file '{}' is not a regular file; refusing to read it", invalid data) instead
// of blocking the caller; so is a path holding a NUL byte. The descriptor is returned in
// blocking mode; open errors are thrown as I/O errors "opening '{path}': {reason}" with the
// kind of the system's error.
int open_regular_file_for_read(const std::string& path);

// Opens an input file for reading without waiting on it: a FIFO, a device or a socket in its
// place is refused ("not a regular file") instead of blocking the caller or being read without
// end. Gives the descriptor, in blocking mode, or -1 with `reason` set to the cause: that
// text, the system's own text (a directory reads "Is a directory"), or "file name contained
// an unexpected NUL byte". `os_error`, when given, receives the system's error number (0 for
// the two refusals of its own).
int open_regular_input(const std::string& path, std::string& reason, int* os_error = nullptr);

// Flushes the directory holding `path` so that a new or renamed entry survives a crash. A bare
// file name flushes the current directory; an empty path does nothing. Every failure is ignored
// (the operation itself already succeeded, only its durability is at stake).
void fsync_parent_dir(const std::string& path) noexcept;

// Test hooks for I/O faults. The hook is asked before each system call of the writer; a nonzero
// return is taken as the errno that call failed with.
enum class IoOp : std::uint8_t { Create, Write, Fsync, Close, Rename, DirFsync, Read };
using IoFaultHook = int (*)(IoOp op);
void set_io_fault_hook(IoFaultHook hook) noexcept;
// The errno the installed hook asks `op` to fail with, else 0. Writers outside this file (the
// write-ahead log) ask it before their own system calls.
int io_fault_injected(IoOp op) noexcept;

// Removes the file at `path`; a file that is already gone is no failure. Other failures (a NUL
// byte in the path, a permission problem) are thrown as I/O errors naming the path.
void remove_file_if_exists(const std::string& path);

}  // namespace tovlex
