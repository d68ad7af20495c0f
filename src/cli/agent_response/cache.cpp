/*
 * Keeps results as private JSON files, one per handle, in a directory guarded by an exclusive file
 * lock. A caller first takes a CacheLock, and the directory descriptors and in-memory index it
 * carries are shared by the steps that follow. Storing sweeps old entries, picks the next sequence
 * number, evicts the oldest records to make room, then publishes the new file by rename and saves
 * the index. The index is only a shortcut: an entry counts while its file's stat data still match,
 * and otherwise the record itself is read again.
 */
#include "cli/agent_response/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/arg_parser.h"
#include "cli/dispatch.h"
#include "engine/util/utf8.h"

namespace tovlex::cli::agent_response {

namespace {

constexpr std::string_view kHandlePrefix = "tvr_";
// Sixteen random bytes at two hex digits each, so a whole handle is 4 + 32 = 36 characters.
constexpr std::size_t kHandleDigits = 32;
constexpr std::uint64_t kMaxSequence = UINT64_MAX;

}  // namespace

// Writes one line without indentation. Invalid UTF-8 in a string is replaced rather than making
// the writer throw.
std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- where the cache is and what it is called ----------------------------------------------

std::string resolve_cache_dir() {
  // The variables are tried in order of how specific they are. An empty value here is an error,
  // since it was set on purpose, while an empty XDG_CACHE_HOME below counts as unset.
  if (const char* dir = std::getenv("TOVLEX_AGENT_CACHE_DIR")) {
    if (*dir == '\0') {
      throw CliError(
          "TOVLEX_AGENT_CACHE_DIR is set but empty: set it to the directory for retained results, "
          "or unset it to use the per-user cache directory");
    }
    return dir;
  }
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    std::string out = xdg;
    if (out.back() != '/') out += '/';
    return out + "tovlex/agent-responses";
  }
  if (const char* home = std::getenv("HOME")) {
    std::string out = home;
    // The emptiness test must come first, because back() on an empty string is undefined.
    if (out.empty() || out.back() != '/') out += '/';
    return out + ".cache/tovlex/agent-responses";
  }
  throw CliError(
      "cannot determine the per-user cache directory: set TOVLEX_AGENT_CACHE_DIR (or "
      "XDG_CACHE_HOME or HOME) to say where retained results are kept");
}

// Resolves symlinks and relative parts, so different spellings of one existing graph path share a
// namespace. A path that cannot be resolved, such as one that does not exist, is used as given.
std::string cache_namespace(const std::string& graph_path) {
  char resolved[PATH_MAX];
  if (::realpath(graph_path.c_str(), resolved) != nullptr) return lossy_utf8(resolved);
  return lossy_utf8(graph_path);
}

// The handle becomes a file name, so the check is strict: exact length, the prefix, then lowercase
// hex digits. Neither a slash nor a dot can get through, so a handle cannot name anything outside
// the entries directory.
bool is_valid_handle(std::string_view handle) noexcept {
  if (handle.size() != kHandlePrefix.size() + kHandleDigits) return false;
  if (!handle.starts_with(kHandlePrefix)) return false;
  for (char c : handle.substr(kHandlePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void validate_handle(std::string_view handle) {
  if (!is_valid_handle(handle)) throw CliError("invalid result handle");
}

// Matches the temporary names of both records and the index, which share this marker.
bool is_temp_name(std::string_view name) noexcept { return name.find(".tmp-") != name.npos; }

// Looks at the name alone and is looser than the handle check: x.json passes here, and read_record
// then refuses it because no valid handle gives that name.
bool is_record_name(std::string_view name) noexcept {
  return name.size() >= 5 && name.ends_with(".json") && !is_temp_name(name) &&
         is_valid_utf8(name);
}

std::string record_name(std::string_view handle) { return fmt::format("{}.json", handle); }

// The temporary file lives in the same directory as the final one, so the later rename stays
// within one file system. The process id keeps names of different processes apart.
std::string temp_record_name(std::string_view handle) {
  return fmt::format(".{}.tmp-{}", handle, ::getpid());
}

// ---- the record format ---------------------------------------------------------------------

namespace {

// Written field by field: the JSON writer would sort the keys, and the order is fixed. The
// envelope is read where it is, never copied into a Record first.
std::string record_text(std::uint8_t format_version, const std::string& handle,
                        const std::string& namespace_, std::uint64_t created_at,
                        std::uint64_t sequence, const Json& envelope) {
  // Doubled braces are fmt's escape for literal ones. Strings go through dump_compact to be quoted
  // and escaped, so no value can break the record's structure.
  return fmt::format(
      "{{\"format_version\":{},\"handle\":{},\"namespace\":{},\"created_at_unix_seconds\":{},"
      "\"creation_sequence\":{},\"envelope\":{}}}",
      format_version, dump_compact(Json(handle)), dump_compact(Json(namespace_)), created_at,
      sequence, dump_compact(envelope));
}

}  // namespace

std::string serialize_record(const Record& r) {
  return record_text(r.format_version, r.handle, r.namespace_, r.created_at_unix_seconds,
                     r.creation_sequence, r.envelope);
}

namespace {

// The order is shared by parse_record and record_of, which use the same index for a name and its
// value. It is also the order expected when a record is an array.
constexpr const char* kFields[] = {"format_version",          "handle",
                                   "namespace",               "created_at_unix_seconds",
                                   "creation_sequence",       "envelope"};

// Wraps the detail as the cause of one general error, so every malformed record reports the same
// outer message.
[[noreturn]] void bad_record(std::string message) {
  throw CliError("decode retained result", CliError(std::move(message)));
}

// The parser holds non-negative integers as unsigned; the second branch accepts one held as
// signed. Negative numbers and floats, even 1.0, are refused.
std::uint64_t unsigned_field(const Json& v, const char* name) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  bad_record(fmt::format("field `{}` must be a non-negative integer", name));
}

std::string string_field(const Json& v, const char* name) {
  if (!v.is_string()) bad_record(fmt::format("field `{}` must be a string", name));
  return v.get<std::string>();
}

// Needs six non-null pointers in kFields order; parse_record makes sure of that in both of its
// forms.
Record record_of(const Json* fields[6]) {
  Record r;
  const std::uint64_t version = unsigned_field(*fields[0], kFields[0]);
  // Tested before narrowing to eight bits: 257 would otherwise become 1 and pass read_record's
  // version check.
  if (version > 255) bad_record("field `format_version` is out of range");
  r.format_version = static_cast<std::uint8_t>(version);
  r.handle = string_field(*fields[1], kFields[1]);
  r.namespace_ = string_field(*fields[2], kFields[2]);
  r.created_at_unix_seconds = unsigned_field(*fields[3], kFields[3]);
  r.creation_sequence = unsigned_field(*fields[4], kFields[4]);
  r.envelope = *fields[5];
  return r;
}

}  // namespace

Record parse_record(std::string_view text) {
  // The DOM reader keeps the last of two equal keys, so repeated top-level keys are caught as
  // they are read.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means a key of the outermost object. Keys repeated inside the envelope lie deeper
    // and are not looked at.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && !repeated) {
        repeated = parsed.get<std::string>();
      }
    }
    // Returning true keeps the element; false would drop it from the parsed value.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond the double range.
    bad_record(e.what());
  }
  // The pointers refer into value, which stays alive and unmodified until record_of has copied
  // what it needs.
  const Json* fields[6] = {};
  if (value.is_array()) {
    if (value.size() != 6) bad_record(fmt::format("expected 6 fields, found {}", value.size()));
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
    return record_of(fields);
  }
  if (!value.is_object()) bad_record("a record must be an object");
  // Checked after the parse, so a syntax error is reported in preference to a repeated key.
  if (repeated) bad_record(fmt::format("duplicate field `{}`", *repeated));
  // Every known field must be present. Unknown keys are ignored, since nothing walks the object
  // itself.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto it = value.find(kFields[i]);
    if (it == value.end()) bad_record(fmt::format("missing field `{}`", kFields[i]));
    fields[i] = &*it;
  }
  return record_of(fields);
}

// ---- the lock ------------------------------------------------------------------------------

CacheLock lock_cache(const std::string& dir) {
  // Returns holding the lock, which lasts as long as its descriptor stays open. Calling this again
  // in the same process while a lock is held would block for ever, because flock treats each open
  // as a separate holder. That is why the functions below take the lock as a parameter.
  CacheLock lock;
  lock.root = ensure_private_cache_dir(dir);
  lock.entries = ensure_private_subdir(lock.root, "entries");
  const std::string path = child_path(lock.root, "lock");
  const auto check = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode)) throw CliError(fmt::format("refusing unsafe cache lock {}", shown(path)));
    // The mask covers all group and other bits: mode 0600 passes, while 0640 is refused.
    if ((st.st_mode & 0077) != 0) throw CliError(accessible_by_another_user(path));
    if (st.st_uid != ::geteuid()) {
      throw CliError(fmt::format("cache path is owned by another user: {}", shown(path)));
    }
  };
  struct stat st{};
  // Looks before opening, so a file of the wrong kind or owner is refused without being opened. A
  // missing file is fine, as the open below creates it, and other failures are left for that open
  // to report.
  if (::fstatat(lock.root.fd.get(), "lock", &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
  // Opened relative to the checked directory's descriptor, so replacing the directory's path
  // meanwhile cannot redirect it. With O_NOFOLLOW a symlink fails with ELOOP.
  const int fd = ::openat(lock.root.fd.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw CliError(fmt::format("refusing unsafe cache lock {}", shown(path)));
    throw os_error(fmt::format("lock result cache {}", shown(path)), err);
  }
  // Ownership is handed over before the checks that can throw, so the descriptor is closed on
  // every way out.
  lock.lock_fd_ = UniqueFd(fd);
  // What was opened is checked too: the name may have been replaced after the first look.
  if (::fstat(fd, &st) != 0) throw os_error(fmt::format("lock result cache {}", shown(path)), errno);
  check(st);
  // Waits until the other holder lets go. A signal can interrupt the wait, which is then simply
  // resumed.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    throw os_error(fmt::format("lock result cache {}", shown(path)), errno);
  }
  return lock;
}

// ---- reading, listing, removing ------------------------------------------------------------

namespace {

struct Opened {
  UniqueFd fd;
  struct stat st{};
};

// Lists the names in "entries" (not "." and ".."), in directory order.
std::vector<std::string> entry_names(const CacheLock& lock) {
  // Opens the directory anew because closedir closes the descriptor it was given; the one in the
  // lock must stay usable, and its read position is not disturbed.
  const int fd = ::openat(lock.entries.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(fmt::format("read {}", shown(lock.entries.path)), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // When fdopendir fails the descriptor is still ours to close, and errno is saved first because
    // close may change it.
    const int err = errno;
    ::close(fd);
    throw os_error(fmt::format("read {}", shown(lock.entries.path)), err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // therefore cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw os_error(fmt::format("read {}", shown(lock.entries.path)), err);
  return names;
}

}  // namespace

namespace {

// Builds the file's fingerprint from inode, size, modification time and change time. A rewritten
// or replaced file differs in at least one of these in practice, which is what lets known_record
// skip reading it.
IndexedRecord indexed_of(const struct stat& st, std::uint64_t created_at, std::uint64_t sequence) {
  IndexedRecord out;
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  out.ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  out.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  out.created_at_unix_seconds = created_at;
  out.creation_sequence = sequence;
  return out;
}

// The changed mark is set only when an entry was really there, so save_index does not rewrite the
// file for nothing.
void forget_indexed(const CacheLock& lock, const std::string& name) {
  if (lock.index.records.erase(name) != 0) lock.index.changed = true;
}

void note_indexed(const CacheLock& lock, const std::string& name, const IndexedRecord& entry) {
  auto [it, added] = lock.index.records.try_emplace(name, entry);
  // An identical entry leaves the changed mark alone, so rereading an unmodified record causes no
  // index write.
  if (!added && it->second == entry) return;
  it->second = entry;
  lock.index.changed = true;
}

}  // namespace

// Gives nothing when the file is absent, including when it vanishes between the two looks, and
// throws for one that is present but unacceptable. A successful read also records the file in the
// index, which known_record relies on.
std::optional<Record> read_record(const CacheLock& lock, std::string_view name_view) {
  const std::string name(name_view);
  const std::string path = child_path(lock.entries, name);
  const int dirfd = lock.entries.fd.get();
  const auto check = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
      throw CliError(fmt::format("refusing non-regular cache entry {}", shown(path)));
    }
    if ((st.st_mode & 0077) != 0) throw CliError(accessible_by_another_user(path));
    // A record planted by another user is never believed.
    if (st.st_uid != ::geteuid()) {
      throw CliError(fmt::format("cache path is owned by another user: {}", shown(path)));
    }
  };
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(fmt::format("inspect {}", shown(path)), errno);
  }
  check(st);
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the first look; the
  // check on the descriptor then refuses it.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw CliError(fmt::format("refusing non-regular cache entry {}", shown(path)));
    throw os_error(fmt::format("read {}", shown(path)), errno);
  }
  const UniqueFd held(fd);
  if (::fstat(fd, &st) != 0) throw os_error(fmt::format("inspect {}", shown(path)), errno);
  // Repeats the check on what was actually opened, since the name could have been replaced in
  // between.
  check(st);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (true) {
    // The buffer must have room before each read, because a zero-length read returns 0 and would
    // look like the end. A 100-byte file fills the buffer, which grows to 4196; the next read
    // returns 0 and the text is cut back to 100.
    if (have == text.size()) text.resize(text.size() + 4096);
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(fmt::format("read {}", shown(path)), errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  Record record = parse_record(text);
  // The handle inside must match the file name, so a record copied or renamed to another handle is
  // not returned under it.
  if (record.format_version != 1 || record_name(record.handle) != name) {
    throw CliError(fmt::format("invalid retained-result record {}", shown(path)));
  }
  validate_handle(record.handle);
  // The stat data were taken before the read, so a file altered during it no longer matches its
  // entry and is read again next time.
  note_indexed(lock, name, indexed_of(st, record.created_at_unix_seconds, record.creation_sequence));
  return record;
}

// ---- the index ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kIndexName = "index";
constexpr std::string_view kIndexHeader = "tovlex-agent-cache-index 1\n";

// Takes one tab-separated number off the front of the line. From "12" tab "7" the first call
// yields 12 and leaves "7"; the second yields 7 and leaves nothing. An empty field, a sign, stray
// characters or an overflow give false.
bool read_number(std::string_view& line, std::uint64_t& out) {
  const std::size_t end = std::min(line.find('\t'), line.size());
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + end, out);
  if (ec != std::errc() || ptr != line.data() + end || end == 0) return false;
  line.remove_prefix(std::min(end + 1, line.size()));
  return true;
}

// The index text's records; none at all when any line is not one the writer makes.
std::map<std::string, IndexedRecord> parse_index(std::string_view text) {
  std::map<std::string, IndexedRecord> out;
  if (!text.starts_with(kIndexHeader)) return out;
  text.remove_prefix(kIndexHeader.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A last line without its newline means a cut-off file, so the whole index is dropped rather
    // than partly believed.
    if (nl == text.npos) return {};
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::size_t tab = line.find('\t');
    if (tab == line.npos) return {};
    const std::string name(line.substr(0, tab));
    line.remove_prefix(tab + 1);
    std::uint64_t f[8];
    // Eight numbers follow the name, in the order save_index writes them: inode, size, the two
    // modification time parts, the two change time parts, creation time and sequence.
    for (std::uint64_t& v : f) {
      if (!read_number(line, v)) return {};
    }
    if (!line.empty() || !is_record_name(name)) return {};
    for (int i = 2; i < 6; ++i) {
      // The four time fields become signed below, so values above the signed range are refused
      // before the cast.
      if (f[i] > INT64_MAX) return {};
    }
    const auto time = [&](int i) { return static_cast<std::int64_t>(f[i]); };
    const IndexedRecord r{f[0], f[1], time(2), time(3), time(4), time(5), f[6], f[7]};
    // A name listed twice also discards the whole index, as there is no telling which line is
    // right.
    if (!out.emplace(name, r).second) return {};
  }
  return out;
}

// Reads the index once per lock. One that is not a private regular file of this user, or that
// does not parse, counts as empty: the records are then read and the index written anew.
void load_index(const CacheLock& lock) {
  if (lock.index.loaded) return;
  // Set before anything can fail, so a bad index is tried once per lock and not on every lookup.
  lock.index.loaded = true;
  const int fd = ::openat(lock.root.fd.get(), std::string(kIndexName).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing index is normal and needs no rewrite by itself; reading the first record will mark
    // the change. Any other failure marks it now, so that save_index replaces the file.
    if (errno != ENOENT) lock.index.changed = true;
    return;
  }
  const UniqueFd held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    lock.index.changed = true;
    return;
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lock.index.changed = true;
      return;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  lock.index.records = parse_index(text);
  // No records is legitimate only when the text is just the header. Any other text means the
  // parser refused it, so the index is due for rewriting.
  if (lock.index.records.empty() && text != kIndexHeader) lock.index.changed = true;
}

// The record `name` as the index knows it when its file still matches; else the record read
// (and the index told). Absent when nothing is there; a record that cannot be read is refused
// as read_record refuses it.
std::optional<IndexedRecord> known_record(const CacheLock& lock, const std::string& name) {
  load_index(lock);
  const auto it = lock.index.records.find(name);
  if (it != lock.index.records.end()) {
    struct stat st{};
    if (::fstatat(lock.entries.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        forget_indexed(lock, name);
        return std::nullopt;
      }
      throw os_error(fmt::format("inspect {}", shown(child_path(lock.entries, name))), errno);
    }
    // Applies the same type, mode and owner rules as read_record. On a mismatch control falls
    // through to read_record, which either refreshes the entry or throws the precise error.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0077) == 0 && st.st_uid == ::geteuid() &&
        indexed_of(st, it->second.created_at_unix_seconds, it->second.creation_sequence) ==
            it->second) {
      return it->second;
    }
  }
  std::optional<Record> record;
  try {
    record = read_record(lock, name);
  } catch (const CliError&) {
    // The entry goes before the error travels on, so the index does not keep vouching for a record
    // that was refused.
    forget_indexed(lock, name);
    throw;
  }
  if (!record) {
    forget_indexed(lock, name);
    return std::nullopt;
  }
  // The entry must exist at this point, because read_record adds it before returning a record.
  return lock.index.records.at(name);
}

// Drops the index entries whose names are no longer in "entries".
void forget_missing(const CacheLock& lock, const std::vector<std::string>& names) {
  load_index(lock);
  // Holds views into names, which outlives the set, so no string is copied.
  const std::set<std::string_view> present(names.begin(), names.end());
  for (auto it = lock.index.records.begin(); it != lock.index.records.end();) {
    if (present.count(it->first) == 0) {
      // erase returns the following iterator, so the loop advances by hand only when it keeps an
      // entry.
      it = lock.index.records.erase(it);
      lock.index.changed = true;
    } else {
      ++it;
    }
  }
}

}  // namespace

// Saving is best effort: on failure it returns quietly and the changed mark stays set. Nothing is
// lost but time, as the records can rebuild the index.
void save_index(const CacheLock& lock) noexcept {
  if (!lock.index.changed) return;
  std::string text(kIndexHeader);
  for (const auto& [name, r] : lock.index.records) {
    // The field order and tabs must match parse_index; a change here needs the same change there,
    // or the index will be refused at each load.
    text += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", name, r.inode, r.size,
                        r.mtime_sec, r.mtime_nsec, r.ctime_sec, r.ctime_nsec,
                        r.created_at_unix_seconds, r.creation_sequence);
  }
  // Written under a temporary name inside "entries", so that one a crash leaves behind is
  // removed by the next sweep, then renamed into place.
  const int dirfd = lock.entries.fd.get();
  const std::string temp = fmt::format(".index.tmp-{}", ::getpid());
  const int fd = ::openat(dirfd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = true;
  {
    // The inner scope closes the file before it is renamed.
    const UniqueFd held(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Not flushed: an index lost in a crash is read anew from the records.
  if (!written || ::renameat(dirfd, temp.c_str(), lock.root.fd.get(),
                             std::string(kIndexName).c_str()) != 0) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return;
  }
  // Cleared only once the rename has succeeded, so a later call under the same lock tries again
  // after a failure.
  lock.index.changed = false;
}

// An unreadable record makes this throw instead of being skipped, so callers run sweep_cache first
// to clear such files. Names that are not records are passed over, and sizes come from the file's
// stat data.
std::vector<CacheEntry> list_entries(const CacheLock& lock) {
  std::vector<CacheEntry> out;
  const std::vector<std::string> names = entry_names(lock);
  forget_missing(lock, names);
  for (const std::string& name : names) {
    if (!is_record_name(name)) continue;
    const std::optional<IndexedRecord> record = known_record(lock, name);
    if (!record) continue;
    out.push_back(CacheEntry{name, record->creation_sequence, record->size});
  }
  return out;
}

// Unlike the reading functions, this treats a missing file as an error. Only regular files are
// removed, and the index entry is dropped after the unlink succeeds, so a failed removal keeps it.
void remove_record(const CacheLock& lock, std::string_view name_view) {
  const std::string name(name_view);
  const std::string path = child_path(lock.entries, name);
  struct stat st{};
  if (::fstatat(lock.entries.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw os_error(fmt::format("inspect {}", shown(path)), errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw CliError(fmt::format("refusing to remove non-regular cache entry {}", shown(path)));
  }
  if (::unlinkat(lock.entries.fd.get(), name.c_str(), 0) != 0) {
    throw os_error(fmt::format("remove {}", shown(path)), errno);
  }
  forget_indexed(lock, name);
}

namespace {

// A creation time ahead of the clock counts as age 0 instead of wrapping to a huge number. Created
// at 1000, a record has age 600 at 1600 and age 0 at 990.
std::uint64_t age_of(const IndexedRecord& r, std::uint64_t now) {
  return now > r.created_at_unix_seconds ? now - r.created_at_unix_seconds : 0;
}

}  // namespace

void sweep_cache(const CacheLock& lock, const CacheSettings& settings, std::uint64_t now) {
  const std::vector<std::string> names = entry_names(lock);
  forget_missing(lock, names);
  for (const std::string& name : names) {
    // Whatever does not have a record's name goes, including temporary files left by an
    // interrupted write. This holds because the lock is held, so no other holder is in the middle
    // of writing.
    if (!is_record_name(name)) {
      remove_retained_entry(lock.entries, name);
      continue;
    }
    std::optional<IndexedRecord> record;
    try {
      record = known_record(lock, name);
    } catch (const CliError&) {
      // A record refused with CliError is treated as absent and removed below, so one damaged file
      // does not stop the sweep.
      record.reset();
    }
    if (!record) {
      remove_retained_entry(lock.entries, name);
      forget_indexed(lock, name);
    } else if (age_of(*record, now) >= settings.time_to_live) {
      // The limit itself counts as expired: with a time to live of 600, a record aged exactly 600
      // is removed, and with 0 every record is.
      remove_record(lock, name);
    }
  }
  // With nothing incoming this trims the surviving records to the configured limits.
  make_room(lock, settings, 0, 0);
  save_index(lock);
}

// Evicts records, lowest creation sequence first, until the incoming entry fits. With max_entries
// 3 and three records held, one more gives 3 + 1 > 3, so the oldest goes and 2 + 1 fits.
void make_room(const CacheLock& lock, const CacheSettings& settings, std::uint64_t incoming_bytes,
               std::size_t incoming_entries) {
  std::vector<CacheEntry> entries = list_entries(lock);
  std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
    return a.creation_sequence < b.creation_sequence;
  });
  std::uint64_t total = 0;
  for (const CacheEntry& e : entries) total += e.size;
  std::size_t next = 0;
  const auto over = [&] {
    const std::size_t count = entries.size() - next;
    // The sum stops at the largest value instead of wrapping, since a wrapped sum would look small
    // and pass the limit.
    const std::uint64_t bytes =
        total > UINT64_MAX - incoming_bytes ? UINT64_MAX : total + incoming_bytes;
    return count + incoming_entries > settings.max_entries || bytes > settings.max_total_bytes;
  };
  while (over()) {
    // Everything is gone and the incoming data still does not fit, for example with max_entries 0.
    // A call with nothing incoming cannot get here, because zero entries and zero bytes exceed no
    // limit.
    if (next == entries.size()) throw CliError("cache limits cannot admit retained result");
    remove_record(lock, entries[next].name);
    total = total > entries[next].size ? total - entries[next].size : 0;
    ++next;
  }
}

// ---- storing -------------------------------------------------------------------------------

namespace {

std::string new_handle() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until all sixteen are there.
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CliError(fmt::format("OS randomness unavailable: {}",
                                 std::system_error(errno, std::generic_category()).what()));
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHandlePrefix);
  for (unsigned char b : bytes) {
    // The high half comes first: byte 0xA3 becomes "a3". These are the lowercase digits
    // is_valid_handle expects.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The link itself is examined and not its target, so even a dangling symlink counts as taken.
bool name_taken(const CacheLock& lock, const std::string& name) {
  struct stat st{};
  return ::fstatat(lock.entries.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Readers see the final name only once the content is complete: the bytes go to a temporary file,
// are flushed, and the file is then renamed. On failure the temporary file may remain, and the
// caller removes it.
void publish_atomically(const CacheLock& lock, const std::string& temp, const std::string& final_name,
                        std::string_view bytes) {
  const int dirfd = lock.entries.fd.get();
  const std::string temp_path = child_path(lock.entries, temp);
  const int fd = ::openat(dirfd, temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(fmt::format("create {}", shown(temp_path)), errno);
  {
    const UniqueFd held(fd);
    std::string_view rest = bytes;
    // write may accept only part of the data, so the loop goes on with the rest.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw os_error(fmt::format("write {}", shown(temp_path)), errno);
      if (n == 0) throw CliError(fmt::format("write {}: no progress", shown(temp_path)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Must precede the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      throw os_error(fmt::format("flush {}", shown(temp_path)), errno);
    }
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) != 0) {
    throw os_error(fmt::format("atomically publish retained result {}",
                               shown(child_path(lock.entries, final_name))),
                   errno);
  }
}

}  // namespace

std::string store_record_at(const CacheSettings& settings, const std::string& namespace_,
                            const Json& envelope, std::uint64_t now) {
  if (namespace_.empty()) throw CliError("retained-result namespace must not be empty");
  const CacheLock lock = lock_cache(settings.dir);
  // The sweep comes first so that unreadable records are gone before list_entries, which would
  // throw on them.
  sweep_cache(lock, settings, now);
  std::uint64_t sequence = 0;
  {
    const std::vector<CacheEntry> entries = list_entries(lock);
    if (!entries.empty()) {
      std::uint64_t largest = 0;
      for (const CacheEntry& e : entries) largest = std::max(largest, e.creation_sequence);
      if (largest == kMaxSequence) {
        throw CliError(
            "retained-result creation sequence exhausted; purge the cache before storing more "
            "results");
      }
      // One past the largest number still present: records 4, 7 and 9 give 10, and an empty cache
      // starts at 0. The lock is held throughout, so no other process can pick the same number.
      // Eviction goes by this order, not by the clock.
      sequence = largest + 1;
    }
  }
  std::string handle;
  // Tries up to eight random handles. A clash is very unlikely, and the bound keeps a persistent
  // failure from looping for ever.
  for (int attempt = 0; attempt < 8 && handle.empty(); ++attempt) {
    std::string candidate = new_handle();
    if (!name_taken(lock, record_name(candidate))) handle = std::move(candidate);
  }
  if (handle.empty()) throw CliError("could not allocate a collision-free retained-result handle");
  std::string bytes;
  try {
    bytes = record_text(1, handle, namespace_, now, sequence, envelope);
  } catch (const std::exception& e) {
    throw CliError("serialize retained result", e);
  }
  // Checked before make_room, which would otherwise evict every record before finding that this
  // one can never fit.
  if (bytes.size() > settings.max_total_bytes) {
    throw CliError("retained result exceeds the global cache byte limit");
  }
  make_room(lock, settings, bytes.size(), 1);
  const std::string temp = temp_record_name(handle);
  try {
    publish_atomically(lock, temp, record_name(handle), bytes);
    struct stat st{};
    // Taken after the rename, which may itself update the change time; an earlier fingerprint
    // could fail to match. If this look fails, the record is just read and indexed later.
    if (::fstatat(lock.entries.fd.get(), record_name(handle).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
        0) {
      note_indexed(lock, record_name(handle), indexed_of(st, now, sequence));
    }
    save_index(lock);
  } catch (const CliError&) {
    // After a successful rename the temporary name is gone, so this cleans up only when publishing
    // stopped earlier. A failure here is swallowed so that the original error is the one rethrown.
    if (name_taken(lock, temp)) {
      try {
        remove_retained_entry(lock.entries, temp);
      } catch (const CliError&) {
        // The next sweep removes it.
      }
    }
    throw;
  }
  return handle;
}

std::string store_record(const CacheSettings& settings, const std::string& namespace_,
                         const Json& envelope) {
  if (namespace_.empty()) throw CliError("retained-result namespace must not be empty");
  return store_record_at(settings, namespace_, envelope, unix_now_seconds());
}

void purge_all(const std::string& dir) {
  const CacheLock lock = lock_cache(dir);
  // The index must be loaded before entries are forgotten. Without it the map would be empty,
  // nothing would be marked as changed, and save_index would leave the old list on disk.
  load_index(lock);
  for (const std::string& name : entry_names(lock)) {
    // Removes every name without reading or checking records, so damaged ones cannot stop a purge.
    remove_retained_entry(lock.entries, name);
    forget_indexed(lock, name);
  }
  save_index(lock);
}

}  // namespace tovlex::cli::agent_response
