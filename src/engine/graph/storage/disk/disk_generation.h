// Generations of a disk graph directory and the CURRENT pointer.
//
// A disk graph directory is flat (it holds the graph's files itself) or generational: every saved
// state lives in "generations/gen_<20 digits>" and the file "CURRENT" names the one in force,
// as that name followed by one line feed (25 bytes, nothing else).
//
// Publishing a generation: generation_dir_create makes a private stage directory
// "generations/.stage-<pid>-<nanos>" (removing stages left by crashed saves) and picks the next
// number; the caller writes the complete generation into it, "metadata.json" and
// "disk_graph_meta.json" included; generation_publish syncs every file and directory of the
// stage, renames it to its final name, syncs "generations", writes the new CURRENT into a
// temporary file in the root, syncs it, renames it over CURRENT and syncs the root. The two
// renames are the only visible changes, so a crash at any point leaves either the old or the new
// generation selected, never a half-written one. Both assume a single writer per root (the disk
// writer lease). A published generation carries the empty ".readers.lock" through which its
// readers hold it; which superseded generations go, and when, is generation_hold.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

inline constexpr const char* kDiskCurrentFile = "CURRENT";
inline constexpr const char* kDiskGenerationsDir = "generations";
inline constexpr const char* kDiskMetadataFile = "metadata.json";
inline constexpr const char* kDiskGraphMetaFile = "disk_graph_meta.json";
inline constexpr const char* kDiskSegmentManifestFile = "seg_manifest.json";
// The longest CURRENT a reader takes: a save writes one generation name and a line feed.
inline constexpr std::size_t kDiskCurrentPointerLimit = 4096;

// "gen_" and the number in exactly 20 decimal digits.
std::string generation_name(std::uint64_t number);

// The number of a generation name (without its line feed). Errors (invalid-data I/O errors):
// "CURRENT does not name a Tovlex generation", "CURRENT contains an invalid generation name",
// "CURRENT generation number is out of range".
std::uint64_t parse_generation_name(std::string_view name);

// Where a graph directory keeps its files.
struct ResolvedGraphDir {
  bool generational = false;
  std::uint64_t number = 0;  // generational only
  std::string root;
  std::string data_dir;  // root when flat, else root/generations/<name>
};

// Follows CURRENT. A directory without CURRENT is flat. A CURRENT that exists but cannot be
// examined or read is an error (never taken for flat: that would open stale or no files). Content
// errors (invalid data): "CURRENT must end with one newline", "CURRENT contains a path
// component", the errors of parse_generation_name, and "CURRENT selects incomplete or missing
// generation {name}" when the named directory or its "metadata.json" is missing.
ResolvedGraphDir resolve_current_generation(const std::string& dir);

// Whether `dir` holds a disk graph: CURRENT, or a flat graph's "disk_graph_meta.json".
bool holds_disk_graph(const std::string& dir);

// Whether `dir` may become a disk graph's directory: it is one already (it holds CURRENT, or a
// flat graph's "disk_graph_meta.json"), or it holds nothing but what a disk graph's writers put
// there before their first publication (the lease's lock, working and scratch folders). The name
// of the first entry of someone else's, or none. A folder that is not there or cannot be listed
// holds none: the write that follows names its own failure.
std::optional<std::string> foreign_entry_of_graph_dir(const std::string& dir);
// Why a disk graph is not written into `dir`, which holds `entry` of someone else's.
std::string foreign_graph_dir_text(const std::string& dir, const std::string& entry);

// Opens `path` (file or directory) read-only and flushes it to stable storage.
void sync_path(const std::string& path);

// Shrinks the open file `fd` from `current_len` to `new_len` and flushes it; nothing (no flush
// either) when `new_len` is not below `current_len`.
void truncate_file(int fd, std::uint64_t current_len, std::uint64_t new_len);

struct GenerationStage {
  std::string root;
  std::string generations_dir;
  std::string stage_dir;
  std::string final_dir;
  std::string generation_name;
};

// Begins the next generation of `root` (see the file comment). The number is one above both the
// current generation and every generation directory present, so a number is never reused, even
// after a crash between the two renames of a publication. Errors: the file system's, the errors
// of resolve_current_generation, "generation counter exhausted" (invalid data).
GenerationStage generation_dir_create(const std::string& root);

// Publishes a written stage and returns its final directory. A stage without "metadata.json" or
// "disk_graph_meta.json" as regular files is refused with "generation stage is missing
// completion metadata" (invalid data) before anything changes.
std::string generation_publish(GenerationStage stage);

}  // namespace tovlex
