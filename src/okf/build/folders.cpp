/*
 * Turns the folder paths implied by a vault's notes into Folder nodes and edges of containment.
 * The set of folders comes first, since folder notes, node rows and edges are all worked out from
 * it; the nodes are upserted here, while the edges are only gathered and handed back for the
 * caller to write. Paths are compared as plain text without `.md`, which lets one key name both a
 * folder and the note beside it. An index file that cannot be used costs a folder its title or
 * description, not the build; a refused upsert ends the phase.
 */
#include "okf/build/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/build/node_rows.h"
#include "engine/util/utf8.h"

namespace tovlex::okf {

namespace {

std::string folder_note_key(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return std::string(path);
}

// `a/b/c` gives `a/b`, and `a` gives none: the vault root is not a folder here, so a top-level
// note or folder has no holder.
std::optional<std::string> folder_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

std::string_view folder_leaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool index_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view index_strip(std::string_view s) {
  while (!s.empty() && index_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && index_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole index file as UTF-8 text, or nothing. The walk listed it as a regular file; it is
// opened without following a link and read only while it still is one, so a file swapped for a
// link or a pipe since the walk is neither followed nor waited on.
std::optional<std::string> read_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The check is made on the open descriptor, not on the path, so what was checked is what is
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    bool failed = false;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        // A signal may interrupt a read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // Text cut short by a read error or not valid UTF-8 is given up whole; the folder then falls
    // back to its own name as title.
    if (!failed && is_valid_utf8(text)) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

FolderIndexText read_folder_index_text(std::string_view text) {
  FolderIndexText out;
  std::size_t at = 0;
  while (at <= text.size() && !(out.title && out.description)) {
    std::size_t nl = text.find('\n', at);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // One past the end stops the loop after the last line, even when the text has no final
    // newline.
    at = last ? text.size() + 1 : nl + 1;
    line = index_strip(line);
    if (line.empty()) continue;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // `## Plans` is a heading with the title `Plans`; `#plans` and a run of seven hashes are not,
    // and can become the description.
    const bool heading = hashes >= 1 && hashes <= 6 &&
                         (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
    if (heading) {
      // A bare `#` sets an empty title, which still counts as found, so a later heading does not
      // replace it; folders() then uses the folder's name.
      if (!out.title) out.title = std::string(index_strip(line.substr(hashes)));
    } else if (!out.description) {
      out.description = std::string(line);
    }
  }
  return out;
}

// For a note `x/y.md` in a folder with the folder note `x.md`, the config decides which of the two
// is the source; a subfolder of `x` is reached by CONTAINS from the folder note whatever the
// config says.
void folder_edge(PendingEdges& batch, const FolderContainer& container,
                 const std::string& other_label, const std::string& other_id, bool other_is_note,
                 const VaultConfig& config) {
  const VaultNote* m = container.folder_note;
  if (m == nullptr) {
    batch.add("CONTAINS", "Folder", other_label, PendingEdgeRow{container.folder, other_id, {}});
  } else if (!other_is_note) {
    batch.add("CONTAINS", m->label, other_label, PendingEdgeRow{m->id, other_id, {}});
  } else if (config.folder_notes_parent_to_child) {
    batch.add(config.folder_note_edge, m->label, other_label, PendingEdgeRow{m->id, other_id, {}});
  } else {
    batch.add(config.folder_note_edge, other_label, m->label, PendingEdgeRow{other_id, m->id, {}});
  }
}

std::variant<PendingEdges, Failure> folders(
    DirGraph& graph, const std::vector<VaultNote>& notes,
    const std::unordered_map<std::string, std::string>& index_files, const VaultConfig& config,
    VaultReport& report) {
  PendingEdges batch;
  std::set<std::string> folder_set;
  for (const VaultNote& note : notes) {
    // `a/b/c.md` adds `a/b`, then `a`, so a folder holding nothing but subfolders is in the set
    // too.
    std::optional<std::string> parent = folder_parent(folder_note_key(note.rel_path));
    while (parent) {
      if (!folder_set.insert(*parent).second) break;  // its ancestors are in already
      parent = folder_parent(*parent);
    }
  }
  if (folder_set.empty()) return batch;

  std::map<std::string, const VaultNote*> by_key;
  for (const VaultNote& note : notes) {
    by_key.insert_or_assign(folder_note_key(note.rel_path), &note);
  }

  // Folder notes are what the nested-folder conventions of the dialect call them.
  std::map<std::string, const VaultNote*> folder_note_of;
  std::map<std::string, std::string> folder_of_note;
  if (config.nested_folders) {
    for (const std::string& f : folder_set) {
      const std::string_view name = folder_leaf(f);
      auto sibling = by_key.find(f);
      // For `x/plans` the two candidates are the keys `x/plans` (beside the folder) and
      // `x/plans/plans` (inside it).
      auto inside = by_key.find(fmt::format("{}/{}", f, name));
      const VaultNote* chosen = nullptr;
      std::string chosen_key;
      if (sibling != by_key.end() && inside != by_key.end()) {
        report.errors.push_back(fmt::format(
            "folder note declared twice for `{0}/`: `{0}.md` and `{0}/{1}.md`; `{0}.md` is used", f,
            name));
      }
      if (sibling != by_key.end()) {
        chosen = sibling->second;
        chosen_key = sibling->first;
      } else if (inside != by_key.end()) {
        chosen = inside->second;
        chosen_key = inside->first;
      }
      if (chosen == nullptr) continue;
      folder_note_of[f] = chosen;
      folder_of_note.insert_or_assign(chosen_key, f);
    }
  }
  report.folder_notes = folder_note_of.size();
  report.add_node_count("Folder", folder_set.size());

  std::vector<std::vector<Value>> rows;
  rows.reserve(folder_set.size());
  for (const std::string& f : folder_set) {
    FolderIndexText index;
    if (auto it = index_files.find(f); it != index_files.end()) {
      if (std::optional<std::string> text = read_index_file(it->second)) {
        index = read_folder_index_text(*text);
      }
    }
    std::string title = index.title && !index.title->empty() ? *index.title
                                                              : std::string(folder_leaf(f));
    rows.push_back({Value::string(f), Value::string(title),
                    index.description ? Value::string(*index.description) : Value::null()});
  }
  if (auto failure = upsert_vault_rows(graph, {"id", "title", "description"}, std::move(rows),
                                       "Folder", "id", "title", "update")) {
    return *failure;
  }

  auto container = [&](const std::string& folder) {
    auto it = folder_note_of.find(folder);
    return FolderContainer{folder, it == folder_note_of.end() ? nullptr : it->second};
  };
  for (const VaultNote& note : notes) {
    const std::string key = folder_note_key(note.rel_path);
    std::optional<std::string> holder;
    // A folder note is held by the parent of the folder it stands for: `x/plans/plans.md` standing
    // for `x/plans` goes under `x`, where its own path would put it under `x/plans`.
    if (auto it = folder_of_note.find(key); it != folder_of_note.end()) {
      holder = folder_parent(it->second);
    } else {
      holder = folder_parent(key);
    }
    if (!holder) continue;
    folder_edge(batch, container(*holder), note.label, note.id, true, config);
  }
  // A folder keeps its Folder node even when a folder note stands for it, and it is that node
  // which hangs under the parent's container.
  for (const std::string& f : folder_set) {
    if (std::optional<std::string> p = folder_parent(f)) {
      folder_edge(batch, container(*p), "Folder", f, false, config);
    }
  }
  return batch;
}

}  // namespace tovlex::okf
