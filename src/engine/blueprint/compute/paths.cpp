/*
 * Gives each output of the compute steps its own file name under the "computed" folder before any
 * step runs. The names already taken are gathered first, from the folder's listing and from the
 * paths the blueprint mentions, and compared in lower case. The keys of all steps are then planned
 * as a set, and each gets either a descriptive name or, if that is too long, shared or taken, a
 * numbered one. Steps later look their path up by an equal key, so planning and steps must build
 * keys alike. The hierarchy registry at the end keeps the key values recorded per level.
 */
#include "engine/blueprint/compute/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "engine/blueprint/compute/messages.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::compute {

namespace {

// lstat() does not follow links, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ASCII lowering is enough for candidate names, because sanitize_name() and the fixed parts around
// it yield ASCII only.
std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(s, c);
    if (n == 0) {
      // One byte is dropped per replacement, so decoding resumes at the very next byte and valid
      // text after a bad one is kept.
      append_utf8(out, U'\uFFFD');
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Names found on disk or in the blueprint may hold any bytes, hence the repair to valid UTF-8
// before full Unicode lowering. For ASCII names the result agrees with ascii_lower_copy(), which
// is what candidates are compared with.
std::string reserved_form(std::string_view file_name) {
  return to_lower_full(lossy_utf8(file_name));
}

// The components of a path: "/" for the root, then the names between slashes.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Resolves a path by its text alone, without asking the file system: "/a/./b/../c" gives "/a/c".
// Repeated and trailing slashes vanish too.
std::string lexical_form(std::string_view path) {
  std::vector<std::string_view> kept;
  bool rooted = false;
  for (std::string_view c : components(path)) {
    if (c == "/") {
      rooted = true;
    } else if (c == ".") {
      continue;
    } else if (c == "..") {
      // A ".." directly under the root has nothing to remove, so "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(c);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

// The parent of a normalised path and its last component; nothing for the root or "".
std::optional<std::pair<std::string, std::string>> split_last(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::pair<std::string, std::string>{"", path};
  // For "/x" the parent is "/" and not an empty text, which would mean a relative path.
  return std::pair<std::string, std::string>{slash == 0 ? "/" : path.substr(0, slash),
                                             path.substr(slash + 1)};
}

}  // namespace

// Works from the outside in: the parent is created by recursion before the folder itself. The
// result is an errno value, or nothing on success, including when the folder was already there.
std::optional<int> create_directories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return ENOTDIR;
  }
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto err = create_directories(std::string(trimmed.substr(0, slash)))) return err;
  }
  // EEXIST is accepted because another process may create the folder between the stat() above and
  // this call.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return std::nullopt;
}

namespace {

// Collects the key of every output the steps can write. Being a set, it merges equal keys, so two
// calendars that both have a month edge share one "Month" table and one file name.
void plan_keys(const Blueprint& bp, std::set<OutputKey>& keys) {
  using K = OutputKey::Kind;
  for (const blueprint::ComputeOp& op : bp.compute) {
    struct Visitor {
      std::set<OutputKey>& keys;
      void operator()(const blueprint::ComputeOp::Derive& d) const {
        keys.insert(OutputKey::derived(d.from));
      }
      void operator()(const blueprint::ComputeOp::Filter& f) const {
        keys.insert(OutputKey::filtered(f.into ? *f.into : f.from));
      }
      void operator()(const blueprint::ComputeOp::Chain& c) const {
        keys.insert(OutputKey::chain(c.from, c.edge));
      }
      void operator()(const blueprint::ComputeOp::Calendar& c) const {
        keys.insert({K::CalendarTable, {c.type}});
        keys.insert({K::CalendarNext, {c.type, c.next_edge}});
        if (c.in_month_edge) {
          keys.insert({K::CalendarTable, {"Month"}});
          keys.insert({K::CalendarHierarchy, {c.type, "Month", *c.in_month_edge}});
        }
        if (c.in_quarter_edge) {
          keys.insert({K::CalendarTable, {"Quarter"}});
          keys.insert({K::CalendarHierarchy, {c.type, "Quarter", *c.in_quarter_edge}});
        }
        // A link without an edge name is keyed with an empty text, and a step has to look it up
        // the same way.
        for (const blueprint::CalendarLink& link : c.links)
          keys.insert({K::CalendarLink, {link.from, c.type, link.edge.value_or("")}});
      }
      void operator()(const blueprint::ComputeOp::Aggregate& a) const {
        keys.insert(OutputKey::aggregate(a.into));
      }
    };
    std::visit(Visitor{keys}, op.op);
  }
}

}  // namespace

// Distinct texts can give the same result, as "a b" and "a-b" both become "a_b";
// allocate_compute_outputs() resolves such clashes.
std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text.front();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      text.remove_prefix(1);
      continue;
    }
    out += '_';
    // A multi-byte character is one character; a byte that starts none is one on its own.
    const std::size_t n = utf8_sequence_length(text);
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// The name leaves out some of the key's texts, so different keys may share it: a chain uses only
// its second text, and a hierarchy with the texts Date, Month, IN_MONTH gives
// "calendar_Date_IN_MONTH.csv". The result is therefore a wish, not a unique name.
std::string output_file_name(const OutputKey& key) {
  auto part = [&](std::size_t i) {
    return sanitize_name(i < key.texts.size() ? key.texts[i] : std::string_view{});
  };
  using K = OutputKey::Kind;
  switch (key.kind) {
    case K::Derived: return fmt::format("{}_derived.csv", part(0));
    case K::Filtered: return fmt::format("{}_filtered.csv", part(0));
    case K::Aggregate: return fmt::format("aggregate_{}.csv", part(0));
    case K::Chain: return fmt::format("chain_{}.csv", part(1));
    case K::CalendarTable: return fmt::format("calendar_{}.csv", part(0));
    case K::CalendarNext: return fmt::format("calendar_{}_{}.csv", part(0), part(1));
    case K::CalendarHierarchy: return fmt::format("calendar_{}_{}.csv", part(0), part(2));
    case K::CalendarLink: return fmt::format("calendar_link_{}_{}.csv", part(0), part(2));
  }
  return {};
}

// Returns nothing when the numbered name is taken, and the caller goes on with the next number.
std::optional<std::string> default_output_name(const ReservedNames& reserved,
                                               const std::string& dir, std::uint64_t n) {
  std::string name = fmt::format("compute_{}.csv", n);
  if (reserved.contains(ascii_lower_copy(name))) return std::nullopt;
  if (exists(blueprint::join_path(dir, name))) return std::nullopt;
  return name;
}

// realpath() resolves symbolic links but needs an existing path; for others the lexical form
// stands in. Text with a NUL byte skips the call, since a C string would end there and name a
// different path.
std::string normalize_path(const std::string& path) {
  if (path.find('\0') == std::string::npos) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) return std::string(real.get());
  }
  return lexical_form(path);
}

void reserve_path(ReservedNames& reserved, const std::string& root,
                  const std::string& computed_dir, const std::string& path) {
  const std::string full = blueprint::join_path(root, path);
  const std::string p = normalize_path(full);
  auto split = split_last(p);
  if (!split) return;
  // The parent is normalised again because a file that does not exist yet got only the lexical
  // form, in which links among its folders are unresolved. `computed_dir` must be normalised
  // already for the comparison to hold. Only direct children of that folder are reserved.
  if (normalize_path(split->first) != computed_dir) return;
  if (split->second == "." || split->second == "..") return;
  reserved.insert(reserved_form(split->second));
}

void reserve_spec_paths(ReservedNames& reserved, const std::string& root,
                        const std::string& computed_dir, const NodeSpec& spec) {
  if (spec.csv) reserve_path(reserved, root, computed_dir, *spec.csv);
  for (const auto& [_, edge] : spec.connections.junction_edges)
    if (edge.csv) reserve_path(reserved, root, computed_dir, *edge.csv);
  for (const auto& [_, sub] : spec.sub_nodes) reserve_spec_paths(reserved, root, computed_dir, sub);
}

// Names are handed out in two passes, descriptive ones first and numbered ones for the rest. If
// the folder already holds "Person_filtered.csv", the key wanting that name gets "compute_0.csv"
// when this is free. The paths returned are relative to the input root.
std::variant<OutputAllocation, std::string> allocate_compute_outputs(
    const Blueprint& bp, const std::string& input_root) {
  // The folder is created before paths are normalised, so that realpath() can resolve it.
  const std::string out_dir = blueprint::join_path(input_root, "computed");
  if (auto err = create_directories(out_dir))
    return fmt::format("compute: failed to create {}: {}", out_dir, os_error_text(*err));

  const std::string root = normalize_path(input_root);
  const std::string computed = normalize_path(blueprint::join_path(root, "computed"));

  ReservedNames reserved;
  struct stat st {};
  if (::stat(computed.c_str(), &st) == 0) {
    DIR* dir = ::opendir(computed.c_str());
    if (dir == nullptr)
      return fmt::format("compute: inspect {}: {}", computed, os_error_text(errno));
    for (;;) {
      // readdir() returns null both at the end and on an error; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // Saved at once, because closedir() may change errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return fmt::format("compute: inspect output: {}", os_error_text(err));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      reserved.insert(reserved_form(name));
    }
  }

  for (const auto& [_, file] : bp.files)
    if (file.path) reserve_path(reserved, root, computed, *file.path);
  if (std::optional<std::string> graph_out = blueprint::output_path(bp, root))
    reserve_path(reserved, root, computed, *graph_out);
  for (const auto& [_, spec] : bp.nodes) reserve_spec_paths(reserved, root, computed, spec);

  std::set<OutputKey> keys;
  plan_keys(bp, keys);

  // Counted in lower case, so names differing only in case also clash, as they would on a
  // case-insensitive file system. All keys that share a name go to the second pass, and none is
  // favoured.
  std::map<std::string, std::size_t> counts;
  for (const OutputKey& key : keys) ++counts[ascii_lower_copy(output_file_name(key))];

  OutputAllocation allocation;
  std::vector<const OutputKey*> waiting;
  for (const OutputKey& key : keys) {
    const std::string name = output_file_name(key);
    std::string lower = ascii_lower_copy(name);
    if (name.size() <= kMaxOutputNameBytes && counts[lower] == 1 && !reserved.contains(lower) &&
        !exists(blueprint::join_path(computed, name))) {
      // Reserving the name keeps the numbered pass from handing it out again.
      reserved.insert(std::move(lower));
      allocation.emplace(key, "computed/" + name);
    } else {
      waiting.push_back(&key);
    }
  }
  for (const OutputKey* key : waiting) {
    // Trying 0 to the number of reserved names gives one candidate more than there are reserved
    // names, so one must be unreserved. With three reserved, among them "compute_0.csv" and
    // "compute_1.csv", numbers 0 to 3 are tried and 2 is taken.
    const std::uint64_t limit = reserved.size();
    std::optional<std::string> name;
    for (std::uint64_t n = 0; n <= limit && !name; ++n)
      name = default_output_name(reserved, computed, n);
    if (!name) return std::string("compute: could not allocate a unique output filename");
    reserved.insert(ascii_lower_copy(*name));
    allocation.emplace(*key, "computed/" + *name);
  }
  return allocation;
}

// The key must come from the planned set; an unknown one is a programming error and fails the
// check.
std::string output_path(const OutputAllocation& outputs, const OutputKey& key) {
  auto it = outputs.find(key);
  TOVLEX_CHECK(it != outputs.end(), "compute output missing from complete allocation");
  return it->second;
}

// A second call for the same name replaces the earlier key column and keys; they are not merged.
void HierarchyRegistry::record(const std::string& name, std::string key_column,
                               std::vector<std::string> keys) {
  Level level{std::move(key_column), {}};
  for (std::string& k : keys) level.keys.insert(std::move(k));
  levels_.insert_or_assign(name, std::move(level));
}

// Returns the sorted union without duplicates and stores nothing, so a caller that wants to keep
// it has to pass it to record(). A name never recorded contributes no keys.
std::vector<std::string> HierarchyRegistry::merge_keys(const std::string& name,
                                                       std::vector<std::string> keys) const {
  std::set<std::string> merged;
  if (const Level* level = find(name)) merged = level->keys;
  for (std::string& k : keys) merged.insert(std::move(k));
  return {merged.begin(), merged.end()};
}

// The pointer refers to the registry's own entry, and is null for a name never recorded.
const HierarchyRegistry::Level* HierarchyRegistry::find(const std::string& name) const {
  auto it = levels_.find(name);
  return it == levels_.end() ? nullptr : &it->second;
}

}  // namespace tovlex::compute
