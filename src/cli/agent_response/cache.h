// The per-user on-disk cache of retained agent responses.
//
// An agent response too large for its budget is kept here whole, under a random handle, so a
// later `response expand` (from any process of the same user) can page through it without
// rerunning anything. Layout: the cache directory (0700) holds "lock" (an empty file that
// carries the advisory lock) and "entries" (0700) with one record file per handle,
// "<handle>.json" (0600). Records are written under ".<handle>.tmp-<pid>", flushed and renamed.
// Beside them, "index" (0600) notes each record's handle, size, sequence and age, so that a
// store or an expansion reads its own record only, not every record the cache holds.
//
// Everything that reads or changes "entries" runs while a CacheLock is held; the lock also holds
// both directories open, and every file is reached relative to them, never by a path rebuilt
// from text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent_response/guards.h"
#include "quillet/response_budget.h"

namespace tovlex::cli::agent_response {

using Json = nlohmann::json;

// The compact serialization (no spaces), ill-formed UTF-8 replaced.
std::string dump_compact(const Json& v);

// The directory of the cache: TOVLEX_AGENT_CACHE_DIR as given, else
// $XDG_CACHE_HOME/tovlex/agent-responses, else $HOME/.cache/tovlex/agent-responses.
std::string resolve_cache_dir();

// The namespace a record notes: the graph path made absolute and resolved by the system (as
// given when that fails), with ill-formed UTF-8 replaced.
std::string cache_namespace(const std::string& graph_path);

// "tvr_" and 32 lowercase hexadecimal digits, else "invalid result handle".
void validate_handle(std::string_view handle);
bool is_valid_handle(std::string_view handle) noexcept;

// A name in "entries" that is a record's: valid UTF-8, ends with ".json", no ".tmp-" inside.
bool is_record_name(std::string_view name) noexcept;
bool is_temp_name(std::string_view name) noexcept;

struct CacheSettings {
  std::string dir;
  std::size_t max_entries = quillet::response_budget::kMaxRetained;
  std::uint64_t max_total_bytes = quillet::response_budget::kMaxRetainedBytes;
  std::uint64_t time_to_live = quillet::response_budget::kRetentionSeconds;
};

struct Record {
  std::uint8_t format_version = 1;
  std::string handle;
  std::string namespace_;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t creation_sequence = 0;
  Json envelope;
};

// The record's file text: one compact object, fields in their fixed order, no newline.
std::string serialize_record(const Record& record);
// Reads a record text (the object form or an array of the six fields in order); a missing or
// repeated field, or text after the value, is refused.
Record parse_record(std::string_view text);

struct CacheEntry {
  std::string name;  // the file name inside "entries"
  std::uint64_t creation_sequence = 0;
  std::uint64_t size = 0;
};

// What the cache knows of a record without reading it: the file as its metadata showed it
// when the record was last read or written, and the two fields that listing, expiry and
// eviction need. An entry is believed only while the file's metadata still matches it.
struct IndexedRecord {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // The change time too: no one but the system sets it, so a file rewritten in place always
  // shows.
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t creation_sequence = 0;
  bool operator==(const IndexedRecord&) const = default;
};

// The index file "index" beside "entries": one line per record name. It is only ever a
// shortcut: a missing, unreadable or stale index costs a read of the records it does not
// vouch for, never a wrong answer.
struct CacheIndex {
  std::map<std::string, IndexedRecord> records;
  bool loaded = false;
  bool changed = false;
};

// The exclusive advisory lock of the cache, with its two checked directories held open.
// Dropping it closes the lock file, which releases the lock.
class CacheLock {
 public:
  PrivateDir root;
  PrivateDir entries;
  // The index as this holder of the lock has it; written back by the operations that change
  // the cache.
  mutable CacheIndex index;

 private:
  friend CacheLock lock_cache(const std::string& dir);
  UniqueFd lock_fd_;
};

CacheLock lock_cache(const std::string& dir);

// The record file `name` of "entries": absent when nothing is there, else the record or a
// refusal (not a regular file, reachable by others, undecodable, wrong version or handle).
std::optional<Record> read_record(const CacheLock& lock, std::string_view name);
std::string record_name(std::string_view handle);
std::string temp_record_name(std::string_view handle);

std::vector<CacheEntry> list_entries(const CacheLock& lock);
// Removes one record file; anything but a regular file is refused.
void remove_record(const CacheLock& lock, std::string_view name);
// Writes the lock holder's index back when it changed; a failure only loses the shortcut.
void save_index(const CacheLock& lock) noexcept;
// Removes stray names, unreadable and expired records, then makes room for nothing.
void sweep_cache(const CacheLock& lock, const CacheSettings& settings, std::uint64_t now);
void make_room(const CacheLock& lock, const CacheSettings& settings, std::uint64_t incoming_bytes,
               std::size_t incoming_entries);

// Stores `envelope` and returns its new handle.
std::string store_record(const CacheSettings& settings, const std::string& namespace_,
                         const Json& envelope);
// The same with an explicit clock reading (seconds since the epoch).
std::string store_record_at(const CacheSettings& settings, const std::string& namespace_,
                            const Json& envelope, std::uint64_t now);

// Removes every name in "entries"; the lock file and both directories stay.
void purge_all(const std::string& dir);

}  // namespace tovlex::cli::agent_response
