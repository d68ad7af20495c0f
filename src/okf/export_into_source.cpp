/*
 * Decides which files an export into the graph's own source vault may replace as if an earlier
 * export had written them. The notes that go back to the path they came from are collected first;
 * then the build options are recovered from the graph's recorded signature and the vault is
 * fingerprinted again with them. A matching fingerprint yields all those paths, and a mismatch
 * yields an empty set or a Failure. Nothing is written here.
 */
#include "okf/export_into_source.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/config.h"
#include "okf/fingerprint.h"
#include "okf/rebuild.h"

namespace tovlex::okf::vault_export {

namespace {

// Compares device and inode after following links, so two spellings of one directory match. If
// either path cannot be examined, the answer is false.
bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The value of `name=` in a build's options signature, if it has one.
std::optional<std::string_view> signature_field(std::string_view signature, std::string_view name) {
  // With "a=1;b=2" and the name "b", the first part is "a=1", `at` moves to 4, and "b=2" gives
  // "2". The result is a view into the signature, which must outlive it.
  for (std::size_t at = 0; at <= signature.size();) {
    std::size_t end = signature.find(';', at);
    if (end == std::string_view::npos) end = signature.size();
    const std::string_view part = signature.substr(at, end - at);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// The options the graph was built with, as far as its signature records them.
std::optional<BuildOptions> build_options_of(const DirGraph& graph) {
  auto stamp = stamped_dialect(graph);
  if (std::holds_alternative<Failure>(stamp)) return std::nullopt;
  const VaultDialect dialect =
      std::get<std::optional<VaultDialect>>(stamp).value_or(VaultDialect::Okf);
  VaultOptions options;
  if (graph.source_options) {
    const std::string_view signature = *graph.source_options;
    // Three-state: an absent field stays unset, and a present one is true only when it reads
    // exactly "true".
    auto flag = [&](std::string_view name) -> std::optional<bool> {
      const auto v = signature_field(signature, name);
      if (!v) return std::nullopt;
      return *v == "true";
    };
    options.require_frontmatter = flag("require_frontmatter");
    options.respect_skip = flag("respect_skip").value_or(true);
    options.with_body = flag("with_body");
    // An empty list is skipped because splitting it would add one empty folder name.
    if (const auto dirs = signature_field(signature, "skip_dirs"); dirs && !dirs->empty()) {
      for (std::size_t at = 0; at <= dirs->size();) {
        std::size_t end = dirs->find(',', at);
        if (end == std::string_view::npos) end = dirs->size();
        options.skip_dirs.emplace_back(dirs->substr(at, end - at));
        at = end + 1;
      }
    }
  }
  BuildOptions built = VaultConfig::effective(options, dialect);
  // Proves the parsing by a round trip: if the recovered options do not print the recorded
  // signature again, the fingerprint would be taken with the wrong ones, so none are returned.
  if (graph.source_options && *graph.source_options != options_signature(built)) return std::nullopt;
  return built;
}

// Whether the vault holds what the graph was built from: its fingerprint is the build's.
bool vault_as_built(const DirGraph& graph, const BuildOptions& options) {
  if (!graph.source_root || !graph.source_fingerprint) return false;
  // A fingerprint that fails counts as a changed vault.
  auto now = fingerprint(*graph.source_root, options);
  const auto* hash = std::get_if<std::uint64_t>(&now);
  return hash != nullptr && *hash == *graph.source_fingerprint;
}

}  // namespace

bool is_graph_source_vault(const DirGraph& graph, const std::string& target) {
  return graph.source_root && same_folder(target, *graph.source_root);
}

std::variant<std::set<std::string, std::less<>>, Failure> files_read_by_build(
    const DirGraph& graph, const std::string& target, const std::vector<ExportNote>& notes,
    const std::optional<Manifest>& previous, bool force) {
  std::set<std::string, std::less<>> own;
  for (const ExportNote& note : notes)
    if (note.file_path && *note.file_path == note.path) own.insert(note.path);
  if (own.empty()) return own;
  const std::optional<BuildOptions> options = build_options_of(graph);
  // Comes before the look at `force`, so forcing does not lift this refusal. Unknown options pass
  // it and are then treated as a changed vault.
  if (options && !options->with_body) {
    return Failure{fmt::format(
        "{} is the vault this graph was built from, and the build left the note bodies out: "
        "writing its {} note(s) back would leave them without their bodies; export into another "
        "folder, or build the vault with its bodies first",
        target, own.size())};
  }
  if (options && vault_as_built(graph, *options)) return own;
  // The vault moved on since the build: a file no earlier export recorded may hold edits the
  // graph lacks.
  if (force) return std::set<std::string, std::less<>>{};
  std::uint64_t changed = 0;
  const std::string* first = nullptr;
  for (const ExportNote& note : notes) {
    if (!own.contains(note.path)) continue;
    // Only files that exist and that the previous manifest does not list are counted.
    if (previous && previous->contains(note.path)) continue;
    struct stat st {};
    if (::lstat(fmt::format("{}/{}", target, note.path).c_str(), &st) != 0) continue;
    // The old count is tested, so `first` is set whenever `changed` is not zero, which the message
    // below relies on.
    if (changed++ == 0) first = &note.path;
  }
  if (changed != 0) {
    return Failure{fmt::format(
        "{} is the vault this graph was built from, and it changed since the build: writing the "
        "graph's notes back over {} of its file(s) (first: `{}`) could undo edits made there "
        "since; nothing was written — build the graph from the vault again and export that, or "
        "pass force to write the graph's notes over them",
        target, changed, *first)};
  }
  return std::set<std::string, std::less<>>{};
}

}  // namespace tovlex::okf::vault_export
