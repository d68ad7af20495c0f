#include "cli/agent_response/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::size_t kHandleDigits = 32;
constexpr std::uint64_t kMaxSequence = UINT64_MAX;

}  // namespace

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- where the cache is and what it is called ----------------------------------------------

std::string resolve_cache_dir() {
  if (const char* dir = std::getenv("TOVLEX_AGENT_CACHE_DIR")) return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    std::string out = xdg;
    if (out.back() != '/') out += '/';
    return out + "tovlex/agent-responses";
  }
  if (const char* home = std::getenv("HOME")) {
    std::string out = home;
    if (out.empty() || out.back() != '/') out += '/';
    return out + ".cache/tovlex/agent-responses";
  }
  throw CliError("cannot determine the per-user cache directory");
}

std::string cache_namespace(const std::string& graph_path) {
  char resolved[PATH_MAX];
  if (::realpath(graph_path.c_str(), resolved) != nullptr) return lossy_utf8(resolved);
  return lossy_utf8(graph_path);
}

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

bool is_temp_name(std::string_view name) noexcept { return name.find(".tmp-") != name.npos; }

bool is_record_name(std::string_view name) noexcept {
  return name.size() >= 5 && name.ends_with(".json") && !is_temp_name(name) &&
         is_valid_utf8(name);
}

std::string record_name(std::string_view handle) { return fmt::format("{}.json", handle); }

std::string temp_record_name(std::string_view handle) {
  return fmt::format(".{}.tmp-{}", handle, ::getpid());
}

// ---- the record format ---------------------------------------------------------------------

std::string serialize_record(const Record& r) {
  // Written field by field: the JSON writer would sort the keys, and the order is fixed.
  return fmt::format(
      "{{\"format_version\":{},\"handle\":{},\"namespace\":{},\"created_at_unix_seconds\":{},"
      "\"creation_sequence\":{},\"envelope\":{}}}",
      r.format_version, dump_compact(Json(r.handle)), dump_compact(Json(r.namespace_)),
      r.created_at_unix_seconds, r.creation_sequence, dump_compact(r.envelope));
}

namespace {

constexpr const char* kFields[] = {"format_version",          "handle",
                                   "namespace",               "created_at_unix_seconds",
                                   "creation_sequence",       "envelope"};

[[noreturn]] void bad_record(std::string message) {
  throw CliError("decode retained result", CliError(std::move(message)));
}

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

Record record_of(const Json* fields[6]) {
  Record r;
  const std::uint64_t version = unsigned_field(*fields[0], kFields[0]);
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
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && !repeated) {
        repeated = parsed.get<std::string>();
      }
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::parse_error& e) {
    bad_record(e.what());
  }
  const Json* fields[6] = {};
  if (value.is_array()) {
    if (value.size() != 6) bad_record(fmt::format("expected 6 fields, found {}", value.size()));
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
    return record_of(fields);
  }
  if (!value.is_object()) bad_record("a record must be an object");
  if (repeated) bad_record(fmt::format("duplicate field `{}`", *repeated));
  for (std::size_t i = 0; i < 6; ++i) {
    const auto it = value.find(kFields[i]);
    if (it == value.end()) bad_record(fmt::format("missing field `{}`", kFields[i]));
    fields[i] = &*it;
  }
  return record_of(fields);
}

// ---- the lock ------------------------------------------------------------------------------

CacheLock lock_cache(const std::string& dir) {
  CacheLock lock;
  lock.root = ensure_private_cache_dir(dir);
  lock.entries = ensure_private_subdir(lock.root, "entries");
  const std::string path = child_path(lock.root, "lock");
  const auto check = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode)) throw CliError(fmt::format("refusing unsafe cache lock {}", shown(path)));
    if ((st.st_mode & 0077) != 0) throw CliError(accessible_by_another_user(path));
    if (st.st_uid != ::geteuid()) {
      throw CliError(fmt::format("cache path is owned by another user: {}", shown(path)));
    }
  };
  struct stat st{};
  if (::fstatat(lock.root.fd.get(), "lock", &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
  const int fd = ::openat(lock.root.fd.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw CliError(fmt::format("refusing unsafe cache lock {}", shown(path)));
    throw os_error(fmt::format("lock result cache {}", shown(path)), err);
  }
  lock.lock_fd_ = UniqueFd(fd);
  // What was opened is checked too: the name may have been replaced after the first look.
  if (::fstat(fd, &st) != 0) throw os_error(fmt::format("lock result cache {}", shown(path)), errno);
  check(st);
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
  const int fd = ::openat(lock.entries.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(fmt::format("read {}", shown(lock.entries.path)), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    throw os_error(fmt::format("read {}", shown(lock.entries.path)), err);
  }
  std::vector<std::string> names;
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

std::uint64_t entry_size(const CacheLock& lock, const std::string& name) {
  struct stat st{};
  if (::fstatat(lock.entries.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw os_error(fmt::format("inspect {}", shown(child_path(lock.entries, name))), errno);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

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
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw CliError(fmt::format("refusing non-regular cache entry {}", shown(path)));
    throw os_error(fmt::format("read {}", shown(path)), errno);
  }
  const UniqueFd held(fd);
  if (::fstat(fd, &st) != 0) throw os_error(fmt::format("inspect {}", shown(path)), errno);
  check(st);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (true) {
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
  if (record.format_version != 1 || record_name(record.handle) != name) {
    throw CliError(fmt::format("invalid retained-result record {}", shown(path)));
  }
  validate_handle(record.handle);
  return record;
}

std::vector<CacheEntry> list_entries(const CacheLock& lock) {
  std::vector<CacheEntry> out;
  for (const std::string& name : entry_names(lock)) {
    if (!is_record_name(name)) continue;
    std::optional<Record> record = read_record(lock, name);
    if (!record) continue;
    out.push_back(CacheEntry{name, record->creation_sequence, entry_size(lock, name)});
  }
  return out;
}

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
}

namespace {

std::uint64_t age_of(const Record& r, std::uint64_t now) {
  return now > r.created_at_unix_seconds ? now - r.created_at_unix_seconds : 0;
}

}  // namespace

void sweep_cache(const CacheLock& lock, const CacheSettings& settings, std::uint64_t now) {
  for (const std::string& name : entry_names(lock)) {
    if (!is_record_name(name)) {
      remove_retained_entry(lock.entries, name);
      continue;
    }
    std::optional<Record> record;
    try {
      record = read_record(lock, name);
    } catch (const CliError&) {
      record.reset();
    }
    if (!record) {
      remove_retained_entry(lock.entries, name);
    } else if (age_of(*record, now) >= settings.time_to_live) {
      remove_record(lock, name);
    }
  }
  make_room(lock, settings, 0, 0);
}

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
    const std::uint64_t bytes =
        total > UINT64_MAX - incoming_bytes ? UINT64_MAX : total + incoming_bytes;
    return count + incoming_entries > settings.max_entries || bytes > settings.max_total_bytes;
  };
  while (over()) {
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
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool name_taken(const CacheLock& lock, const std::string& name) {
  struct stat st{};
  return ::fstatat(lock.entries.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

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
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw os_error(fmt::format("write {}", shown(temp_path)), errno);
      if (n == 0) throw CliError(fmt::format("write {}: no progress", shown(temp_path)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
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
      sequence = largest + 1;
    }
  }
  std::string handle;
  for (int attempt = 0; attempt < 8 && handle.empty(); ++attempt) {
    std::string candidate = new_handle();
    if (!name_taken(lock, record_name(candidate))) handle = std::move(candidate);
  }
  if (handle.empty()) throw CliError("could not allocate a collision-free retained-result handle");
  std::string bytes;
  try {
    bytes = serialize_record(Record{1, handle, namespace_, now, sequence, envelope});
  } catch (const std::exception& e) {
    throw CliError("serialize retained result", e);
  }
  if (bytes.size() > settings.max_total_bytes) {
    throw CliError("retained result exceeds the global cache byte limit");
  }
  make_room(lock, settings, bytes.size(), 1);
  const std::string temp = temp_record_name(handle);
  try {
    publish_atomically(lock, temp, record_name(handle), bytes);
  } catch (const CliError&) {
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
  for (const std::string& name : entry_names(lock)) remove_retained_entry(lock.entries, name);
}

}  // namespace tovlex::cli::agent_response
