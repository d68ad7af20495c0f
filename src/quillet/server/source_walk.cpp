/*
 * Finds the files under a list of roots that a source search should see, leaving out hidden names,
 * special folders and what ignore rules exclude. Each ignore file is compiled into regular
 * expressions when it is loaded, and the walk keeps a stack of the rule sets of the directories
 * around it and another of the enclosing repositories. An entry is judged against these before it
 * is entered or reported, so nothing below an ignored directory is looked at. Matching uses
 * canonical paths, while the callback gets paths spelled from the root as given. A callback that
 * returns false ends the walk for the remaining roots too.
 */
#include "quillet/server/source_walk.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <re2/re2.h>

#include "engine/graph/storage/disk/disk_lease.h"
#include "quillet/server/env.h"
#include "quillet/workspace/git.h"

namespace tovlex::quillet::source {

namespace fs = std::filesystem;

struct IgnoreRules::Rule {
  // Held by pointer because an RE2 object cannot be copied, while the vector of rules has to move
  // its elements as it grows.
  std::unique_ptr<RE2> re;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, else against the name
};

// These members are defined here because Rule is incomplete in the header, and moving or
// destroying the vector needs the full type.
IgnoreRules::IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;
bool IgnoreRules::empty() const { return rules_.empty(); }

namespace {

void escape_into(std::string& out, char c) {
  if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
  out += c;
}

// A gitignore glob (already without "!", the leading "/" and the trailing "/") as a regular
// expression over "/"-separated paths.
std::string glob_regex(std::string_view g) {
  std::string out;
  std::size_t i = 0;
  while (i < g.size()) {
    const char c = g[i];
    if (c == '*') {
      if (i + 1 < g.size() && g[i + 1] == '*') {
        // Two stars span directories only when they fill a whole path component; in "a**b" each
        // star falls through to the single-star case and stays within one name.
        const bool at_start = i == 0 || g[i - 1] == '/';
        const bool at_end = i + 2 == g.size() || g[i + 2] == '/';
        if (at_start && at_end) {
          if (i + 2 == g.size()) {
            out += ".*";  // "x/**": everything inside
            i += 2;
          } else {
            out += "(?:.*/)?";  // "**/x" or "a/**/x": any number of directories
            i += 3;
          }
          continue;
        }
      }
      out += "[^/]*";
      ++i;
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '\\' && i + 1 < g.size()) {
      escape_into(out, g[i + 1]);
      i += 2;
    } else if (c == '[') {
      // The search starts past the first class character, so a "]" directly after the bracket is a
      // member of the class: "[]a]" matches "]" or "a".
      const std::size_t close = g.find(']', i + 2 <= g.size() ? i + 2 : g.size());
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed character class; missing ']'");
      std::string_view body = g.substr(i + 1, close - i - 1);
      out += '[';
      if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
        out += '^';
        body.remove_prefix(1);
      }
      for (char b : body) {
        // The hyphen is left alone so that ranges such as "a-z" keep their meaning.
        if (b == '\\' || b == '[' || b == ']') out += '\\';
        out += b;
      }
      out += ']';
      i = close + 1;
    } else {
      escape_into(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    // The end of the text stands in for a missing final newline, so the last line is read either
    // way.
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(start, nl - start));
    start = nl + 1;
    // The carriage return must go before the blanks are trimmed, or it would shield them and
    // become part of the pattern.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    std::string_view g = line;
    if (g[0] == '!') {
      rule.negated = true;
      g.remove_prefix(1);
    } else if (g.starts_with("\\!") || g.starts_with("\\#")) {
      g.remove_prefix(1);
    }
    if (!g.empty() && g.back() == '/') {
      rule.dir_only = true;
      g.remove_suffix(1);
    }
    if (g.empty()) continue;
    // Judged after the trailing slash is gone but before the leading one is: "build/" stays a name
    // rule that matches at any depth, while "/build" is tied to the directory of its ignore file.
    rule.anchored = g.find('/') != std::string_view::npos;
    if (g[0] == '/') g.remove_prefix(1);
    RE2::Options opts;
    opts.set_log_errors(false);
    rule.re = std::make_unique<RE2>(glob_regex(g), opts);
    if (!rule.re->ok()) throw std::invalid_argument(rule.re->error());
    out.rules_.push_back(std::move(rule));
    if (nl == text.size()) break;
  }
  return out;
}

IgnoreRules::Verdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Going backwards makes the first hit the last matching line: with "*.log" followed by
  // "!keep.log", "keep.log" gets Admit and "a.log" gets Ignore.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    // Files inside such a directory need no match of their own, because the walk does not enter a
    // directory that is ignored.
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(it->anchored ? relative : name, *it->re)) {
      return it->negated ? Verdict::Admit : Verdict::Ignore;
    }
  }
  return Verdict::None;
}

namespace {

// The rules of an ignore file, empty when it is missing or unreadable; a malformed line drops
// only that file's rules rather than failing the search.
IgnoreRules load_rules(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return IgnoreRules::parse(text);
  } catch (const std::invalid_argument&) {
    return {};
  }
}

std::optional<fs::path> global_excludes_file() {
  try {
    // With --path git expands a leading "~/" itself. A failed lookup, as when the key is not set,
    // or an empty value goes on to the default locations.
    const GitOutput out = run_git("", {"config", "--global", "--path", "--get", "core.excludesFile"});
    if (out.success()) {
      std::string path = decode_git_text(out.out);
      if (!path.empty()) return fs::path(path);
    }
  } catch (const std::exception&) {
    // no git: fall back to the default location
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "git" / "ignore";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "git" / "ignore";
  }
  return std::nullopt;
}

// "/"-separated `path` relative to `base`, which it lies under.
std::string relative_to(const fs::path& path, const fs::path& base) {
  // Works on the text of the paths alone, without resolving links, so both must be canonical
  // already.
  return path.lexically_relative(base).generic_string();
}

// Any entry of that name counts, including the plain file that linked worktrees and submodules
// have in place of a directory.
bool has_git_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / ".git", ec));
}

struct Layer {
  fs::path base;  // canonical
  IgnoreRules ignore;
  IgnoreRules gitignore;  // only inside a repository
};

struct Repo {
  fs::path top;
  IgnoreRules exclude;
};

// The layer and repository stacks belong to one root and are cleared for the next. The global
// rules are only pointed to, so they must outlive the walker.
class Walker {
 public:
  Walker(FunctionRef<bool(const fs::path&, const std::string&)> on_file, const IgnoreRules* global)
      : on_file_(on_file), global_(global) {}

  // Returns false when the callback stopped the walk.
  bool walk_root(const std::string& root) {
    linked_.emplace(root);
    std::error_code ec;
    const fs::path canon = fs::canonical(root, ec);
    // A root that does not resolve or is no directory is passed over with true, so the roots after
    // it are still walked.
    if (ec || !fs::is_directory(canon, ec)) return true;
    layers_.clear();
    repos_.clear();
    // The repository the root lies in, and the ignore files of the directories above it.
    std::vector<fs::path> chain;
    for (fs::path p = canon;; p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::optional<fs::path> top;
    // The chain runs from the root upwards, so the first hit is the nearest enclosing repository.
    for (const fs::path& p : chain) {
      if (has_git_dir(p)) {
        top = p;
        break;
      }
    }
    if (top) repos_.push_back(Repo{*top, load_rules(*top / ".git" / "info" / "exclude")});
    // Goes from the top of the file system down, so that deeper layers end up last. For the root
    // /w/r/src in a repository at /w/r, the layers of /, /w and /w/r are pushed here and walk_dir
    // adds that of src.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (*it == canon) break;
      push_layer(*it);
    }
    return walk_dir(fs::path(root), canon, root);
  }

 private:
  void push_layer(const fs::path& dir) {
    Layer layer{dir, load_rules(dir / ".ignore"), {}};
    // Reads the top of the repository stack, so a repository has to be pushed before the layer of
    // its own directory.
    if (!repos_.empty() && has_within(dir, repos_.back().top)) {
      layer.gitignore = load_rules(dir / ".gitignore");
    }
    layers_.push_back(std::move(layer));
  }

  static bool has_within(const fs::path& dir, const fs::path& top) {
    const std::string rel = relative_to(dir, top);
    return rel == "." || (!rel.empty() && !rel.starts_with(".."));
  }

  bool ignored(const fs::path& canon, bool is_dir) const {
    using V = IgnoreRules::Verdict;
    // The deepest layer with a verdict decides, and Admit ends the search as well: "!x" in a
    // .ignore file wins over "x" in a .gitignore.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (it->ignore.empty()) continue;
      const V v = it->ignore.match(relative_to(canon, it->base), is_dir);
      if (v != V::None) return v == V::Ignore;
    }
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (it->gitignore.empty()) continue;
      const V v = it->gitignore.match(relative_to(canon, it->base), is_dir);
      if (v != V::None) return v == V::Ignore;
    }
    if (!repos_.empty()) {
      const std::string rel = relative_to(canon, repos_.back().top);
      V v = repos_.back().exclude.match(rel, is_dir);
      // The global rules count only inside a repository and only when its exclude file has no
      // verdict; both are matched relative to the repository's top.
      if (v == V::None && global_ != nullptr) v = global_->match(rel, is_dir);
      if (v != V::None) return v == V::Ignore;
    }
    return false;
  }

  bool walk_dir(const fs::path& dir, const fs::path& canon, const std::string& root) {
    // When the root is itself a repository's top, walk_root has pushed it already, and the
    // comparison keeps it from being pushed twice.
    const bool new_repo = has_git_dir(canon) && (repos_.empty() || repos_.back().top != canon);
    if (new_repo) repos_.push_back(Repo{canon, load_rules(canon / ".git" / "info" / "exclude")});
    push_layer(canon);
    bool go_on = true;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened adds no files, but the walk goes on with its siblings.
    if (!ec) {
      for (const fs::directory_iterator end; go_on && it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (is_graph_writer_folder(dir, name) || name.starts_with('.')) continue;
        std::error_code st_ec;
        const fs::file_status st = it->symlink_status(st_ec);
        if (st_ec) continue;
        const bool is_dir = fs::is_directory(st);
        if (!is_dir && !fs::is_regular_file(st)) continue;  // links and special files
        // Stays canonical without another lookup, since links were skipped above.
        const fs::path child_canon = canon / name;
        if (ignored(child_canon, is_dir)) continue;
        // The environment the server loaded (its token among it) is no source to search.
        if (!is_dir && env::is_env_file(it->path().native(), &*linked_)) continue;
        if (is_dir) {
          go_on = walk_dir(it->path(), child_canon, root);
        } else {
          go_on = on_file_(it->path(), root);
        }
      }
    }
    // Reached on a stopped walk too, because the loop ends without returning; each push is thus
    // matched by its pop.
    layers_.pop_back();
    if (new_repo) repos_.pop_back();
    return go_on;
  }

  FunctionRef<bool(const fs::path&, const std::string&)> on_file_;
  const IgnoreRules* global_;
  std::vector<Layer> layers_;
  std::vector<Repo> repos_;
  // The root's environment files by identity, for a file of more than one name.
  std::optional<env::LinkedEnvFiles> linked_;
};

}  // namespace

bool is_graph_writer_folder(const fs::path& dir, const std::string& name) {
  return is_disk_writer_folder(dir.native(), name);
}

bool in_graph_writer_folder(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Steps over as many components as the root has, not counting the empty one a trailing slash
  // leaves. For the root /a and the path /a/b/c, the loop below then tests "b" in /a and "c" in
  // /a/b.
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r) {
    if (!r->empty()) ++p;
  }
  fs::path dir = root;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (is_graph_writer_folder(dir, p->native())) return true;
    dir /= *p;
  }
  return false;
}

// Appends to what the string already holds; after an error the bytes read so far stay in it.
bool read_whole_fd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // An interrupted read has delivered nothing, so trying again loses no bytes.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void walk_source_files(const std::vector<std::string>& roots,
                       FunctionRef<bool(const fs::path& file, const std::string& root)> on_file) {
  IgnoreRules global;
  if (const auto file = global_excludes_file()) global = load_rules(*file);
  // One walker and one set of global rules serve all the roots, so the git lookup runs once per
  // call.
  Walker walker(on_file, &global);
  for (const std::string& root : roots) {
    if (!walker.walk_root(root)) return;
  }
}

}  // namespace tovlex::quillet::source
