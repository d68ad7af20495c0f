// The source fingerprint of a vault: a 64-bit summary of what a build would read, taken from the
// metadata of those files (one stat each, no file is opened), so that a graph built from a vault
// can tell cheaply whether the directory has moved on since.
//
// The hash is FNV-1a over one record per file (path, size, modification time); under obsidian the
// files of `.tovlex` count too, since that dialect reads its declaration, skills and recipes
// there, but the files the graph cache and the export write into `.tovlex` do not: rewriting the
// cache must never make the cache look stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "okf/config.h"
#include "okf/failure.h"
#include "okf/walk.h"

namespace tovlex::okf {

// The file name of the default graph cache inside `.tovlex`.
inline constexpr std::string_view kGraphCacheName = "graph.tvx";
// The export's manifest inside `.tovlex`.
inline constexpr std::string_view kExportManifestName = "export-manifest.json";
// The files an export running now is about to write, one "<hash> <path>" line each, beside the
// manifest until that is written: an export stopped part-way leaves it for the next to read.
inline constexpr std::string_view kExportJournalName = "export-manifest.pending";

// One file under `.tovlex` as the fingerprint folds it.
struct ConfigFolderRecord {
  std::string path;  // root-relative, "/"-separated, first component ".tovlex"
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // whole seconds; none when unreadable
  std::uint32_t modified_nanos = 0;
};

// `hash` with one file record folded in: the path's byte length and bytes, the size, the
// modification time (the smallest signed 64-bit value standing for a missing one) and its
// nanoseconds.
std::uint64_t fingerprint_record(std::uint64_t hash, std::string_view path, std::uint64_t size,
                                 std::optional<std::int64_t> modified,
                                 std::uint32_t modified_nanos);

// Whether a vault-relative path is a file the cache or the export writes: exactly
// ".tovlex/<name>" with <name> the cache file, the manifest, the cache's lease files, or one of
// the temporary files a save of the cache writes beside it.
bool is_cache_artifact(std::string_view rel_path);

// The regular files under `<root>/.tovlex`, at any depth, cache artifacts and the caller's own
// files (vault-relative, see own_files_inside) left out, sorted by path. Symbolic links below
// `.tovlex` are neither entered nor recorded (a link loop cannot make the listing endless), and
// entries that cannot be read are skipped.
std::vector<ConfigFolderRecord> config_folder_records(const std::string& root,
                                                      const std::vector<std::string>& own = {});

// The fingerprint of an already walked vault, with the `.tovlex` records when the dialect reads
// them (`config` is ignored otherwise).
std::uint64_t fingerprint_hash(const VaultWalk& walk, VaultDialect dialect,
                               const std::vector<ConfigFolderRecord>& config);
// The same, listing `.tovlex` now (the walk's own files left out).
std::uint64_t fingerprint_hash(const std::string& root, const VaultWalk& walk,
                               VaultDialect dialect);

// Loads the configuration a build would read with, walks the vault and hashes the walk.
std::variant<std::uint64_t, Failure> fingerprint(const std::string& root,
                                                 const BuildOptions& options);

}  // namespace tovlex::okf
