#include "quillet/server/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/utf8.h"
#include "quillet/server/env.h"
#include "quillet/server/logging.h"
#include "quillet/server/source_slice.h"
#include "quillet/server/source_walk.h"
#include "quillet/workspace/git.h"

namespace tovlex::quillet::source {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whether `path` lies under `root`, component by component (both canonical or both lexical).
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::vector<fs::path> canonical_roots(const Roots& roots) {
  std::vector<fs::path> out;
  for (const std::string& r : roots) {
    if (auto c = canonical_of(r)) out.push_back(std::move(*c));
  }
  return out;
}

// Whether `path` lies in a repository's `.git` folder (or is one) below `root`: its
// configuration holds remote URLs with their credentials, and nothing there is source.
bool in_git_folder(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r) {
    if (!r->empty()) ++p;
  }
  for (; p != path.end(); ++p) {
    if (*p == ".git") return true;
  }
  return false;
}

// Whether `path` (canonical) lies under one of the roots and outside the folders disk graphs'
// writers keep there.
bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) {
    return lies_under(path, r) && !in_graph_writer_folder(path, r);
  });
}

// `path` relative to `root` when it begins with it (component-wise), else whole; invalid UTF-8
// replaced.
std::string shown_path(const fs::path& path, const fs::path& root) {
  if (!root.empty() && lies_under(path, root)) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (!r->empty()) ++p;
    }
    std::string out;
    for (; p != path.end(); ++p) {
      if (p->empty()) continue;
      if (!out.empty()) out += '/';
      out += p->native();
    }
    return utf8_lossy(out);
  }
  return utf8_lossy(path.native());
}

// A glob of entry names as an anchored regular expression: "*" any run, "?" one character, the
// regex specials $ ( ) + . \ ^ | escaped, everything else (brackets, braces) kept.
std::string glob_to_regex(std::string_view glob) {
  std::string out = "^";
  for (char c : glob) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      case '$': case '(': case ')': case '+': case '.': case '\\': case '^': case '|':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '$';
  return out;
}

void append_tree_lines(env::LinkedEnvFiles& linked, const fs::path& dir, const fs::path& primary,
                       bool dirs_only,
                       const RE2* filter, std::uint64_t level, std::uint64_t depth,
                       std::vector<std::string>& lines) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    const bool is_dir = fs::is_directory(st);
    std::string name = it->path().filename().native();
    if (is_dir && is_graph_writer_folder(dir, name)) continue;
    entries.emplace_back(std::move(name), is_dir);
  }
  std::sort(entries.begin(), entries.end());  // byte order of the names
  for (const auto& [name, is_dir] : entries) {
    if (dirs_only && !is_dir) continue;
    if (filter != nullptr && !is_dir && !RE2::PartialMatch(utf8_lossy(name), *filter)) continue;
    const fs::path path = dir / name;
    if (!is_dir && env::is_env_file(path.native(), &linked)) continue;
    std::string line(static_cast<std::size_t>(level) * 2, ' ');
    line += shown_path(path, primary);
    if (is_dir) line += '/';
    lines.push_back(std::move(line));
    if (is_dir && level + 1 < depth) {
      append_tree_lines(linked, path, primary, dirs_only, filter, level + 1, depth, lines);
    }
  }
}

std::string not_found(std::string_view file_path) {
  return fmt::format("Error: file not found or access denied: {}", file_path);
}

// Streams the file at `path` (already resolved inside the roots) through `renderer` and checks
// that what was opened still lies inside the roots: a component swapped for a symbolic link
// after the check is seen. Only the slice the renderer keeps is held, whatever the file's size.
std::optional<std::string> read_contained(const fs::path& path, const std::vector<fs::path>& roots,
                                          SliceRenderer& renderer, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = fmt::format("Error reading file: {}", std::strerror(errno));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !inside_any(opened, roots)) {
    error.clear();  // reported as not found
    return std::nullopt;
  }
  // Back to blocking reads (O_NONBLOCK only kept a FIFO from stalling the open).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  constexpr std::string_view kNotUtf8 = "Error reading file: stream did not contain valid UTF-8";
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = fmt::format("Error reading file: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (!renderer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
      error = std::string(kNotUtf8);
      return std::nullopt;
    }
  }
  auto text = renderer.finish();
  if (!text) error = std::string(kNotUtf8);
  return text;
}

std::string trimmed(std::string_view s) { return std::string(trim_ascii_white_space(s)); }

// `file_path` as a "/"-separated path inside `root` (its canonical form and the form it was
// configured in), "." and ".." worked out, "" for the root itself; none when it leaves the root.
// An absolute path must begin with the root. The path is judged as text: inside a revision
// there is no file system to consult.
std::optional<std::string> path_within_root(const std::string& file_path, const fs::path& canonical_root,
                                            const fs::path& configured_root) {
  fs::path relative(file_path);
  if (relative.is_absolute()) {
    const fs::path normal = relative.lexically_normal();
    bool found = false;
    for (const fs::path& root : {canonical_root, configured_root.lexically_normal()}) {
      if (!root.is_absolute() || !lies_under(normal, root)) continue;
      relative = normal.lexically_relative(root);
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part.native());
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string read_revision(const ReadSourceArgs& args, const Roots& roots,
                          std::optional<AnswerCap> cap) {
  const std::string& file_path = args.file_path;
  const std::string& rev = *args.rev;
  if (rev.find('\0') != std::string::npos) {
    return fmt::format("Error: `rev` holds a NUL byte: {}", debug_quote(rev));
  }
  // "REV:path" would name its own file, from the repository's top: the path belongs in
  // `file_path`, where it is held to the root.
  if (rev.empty() || rev.find(':') != std::string::npos) {
    return fmt::format(
        "Error: `rev` must name a revision only (a tag, branch or commit), got {}; give the file in "
        "`file_path`.",
        debug_quote(rev));
  }

  std::optional<std::string> git_root;
  std::string prefix;  // the root's place in its repository, "" or ending in "/"
  for (const std::string& root : roots) {
    try {
      const GitOutput out = run_git("", {"-C", root, "rev-parse", "--is-inside-work-tree", "--show-prefix"});
      const std::string text = utf8_lossy(out.out);
      const std::size_t nl = text.find('\n');
      if (out.success() && nl != std::string::npos && text.substr(0, nl) == "true") {
        git_root = root;
        prefix = trimmed(text.substr(nl + 1));
        break;
      }
    } catch (const std::exception&) {
      // git could not start for this root: try the next one
    }
  }
  if (!git_root) {
    return "Error: rev-aware read requires a git repository as the active source root, but the "
           "current root is not a git work tree.";
  }
  const std::optional<fs::path> canonical_root = canonical_of(*git_root);
  if (!canonical_root) return not_found(file_path);
  // A revision is read from the root's own subtree only, as the working tree is.
  const std::optional<std::string> inside = path_within_root(file_path, *canonical_root, *git_root);
  if (!inside) return not_found(file_path);
  // The working tree's file at the path tells of another name of an environment file too.
  env::LinkedEnvFiles linked(canonical_root->native());
  if (!inside->empty() && env::is_env_file((*canonical_root / *inside).native(), &linked)) {
    return not_found(file_path);
  }
  SliceRenderer renderer(fmt::format("{}@{}", file_path, rev), args, SliceRenderer::Utf8::Replace,
                         cap);
  if (renderer.pattern_error()) return *renderer.pattern_error();
  GitOutput shown;
  try {
    // "--end-of-options": a revision beginning with "-" is a revision, never an option. In a
    // partial clone the show may fetch what it lacks, hence the time limit. The file's bytes
    // stream through the renderer, which keeps only the slice.
    GitRunOptions options{kGitNetworkTimeLimit};
    options.on_out = [&renderer](std::string_view bytes) { renderer.feed(bytes); };
    shown = run_git("", {"-C", *git_root, "show", "--end-of-options", rev + ":" + prefix + *inside},
                    options);
  } catch (const std::exception& e) {
    return fmt::format("Error: failed to run git: {}", e.what());
  }
  if (!shown.success()) {
    std::string message = trimmed(utf8_lossy(shown.err));
    if (message.starts_with("fatal: ")) message.erase(0, 7);
    return fmt::format("Error reading {}@{}: {}", file_path, rev, message);
  }
  return *renderer.finish();
}

// The refusal of a path holding a NUL byte: every system call would cut it short there and so
// name another file.
std::optional<std::string> nul_refusal(const std::string& path) {
  if (path.find('\0') == std::string::npos) return std::nullopt;
  return fmt::format("Error: file name contained an unexpected NUL byte: {}", debug_quote(path));
}

}  // namespace

std::optional<std::string> resolve_listing_dir(const std::string& path, const Roots& roots) {
  if (roots.empty()) return std::nullopt;
  const auto first = canonical_of(roots.front());
  if (!first) return std::nullopt;
  std::optional<fs::path> target = path == "." ? first : canonical_of(fs::path(roots.front()) / path);
  if (!target) return std::nullopt;
  if (!inside_any(*target, canonical_roots(roots))) return std::nullopt;
  return target->native();
}

std::optional<std::string> listing_path_refusal(const std::string& path) { return nul_refusal(path); }

std::string list_source_tree(const std::string& dir, const std::string& primary_root,
                             const ListSourceArgs& args) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return fmt::format("Error: path '{}' does not exist.", dir);
  if (!fs::is_directory(st)) return fmt::format("Error: path '{}' is not a directory.", dir);
  const std::uint64_t depth = std::max<std::uint64_t>(args.depth, 1);

  std::optional<RE2> filter;
  if (args.glob) {
    RE2::Options opts;
    opts.set_log_errors(false);
    filter.emplace(glob_to_regex(*args.glob), opts);
    if (!filter->ok()) {
      log::event(log::Level::Warn, log::kServerTarget,
                 fmt::format("ignoring invalid glob: {}", filter->error()));
      filter.reset();
    }
  }
  std::vector<std::string> lines;
  env::LinkedEnvFiles linked(primary_root);
  append_tree_lines(linked, dir, fs::path(primary_root), args.dirs_only, filter ? &*filter : nullptr, 0,
                    depth, lines);
  if (lines.empty()) return fmt::format("No entries in '{}'.", dir);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> resolve_in_root(const std::string& path, const Roots& roots) {
  if (roots.empty()) return std::nullopt;
  std::vector<std::optional<fs::path>> canon;
  for (const std::string& r : roots) canon.push_back(canonical_of(r));
  std::error_code ec;
  // An environment file or a file of a `.git` folder is as good as outside: secrets are no
  // source (a revision is read with `rev`). So is what a disk graph's writer keeps for itself.
  const auto usable = [&](const fs::path& candidate, const fs::path& root) {
    env::LinkedEnvFiles linked(root.native());
    return lies_under(candidate, root) && fs::exists(fs::status(candidate, ec)) &&
           !env::is_env_file(candidate.native(), &linked) && !in_git_folder(candidate, root) &&
           !in_graph_writer_folder(candidate, root);
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!canon[i]) continue;
    const auto candidate = canonical_of(fs::path(roots[i]) / path);
    if (candidate && usable(*candidate, *canon[i])) return candidate->native();
  }
  if (const auto alone = canonical_of(path)) {
    for (const auto& c : canon) {
      if (c && usable(*alone, *c)) return alone->native();
    }
  }
  return std::nullopt;
}

std::string read_at_rev(const ReadSourceArgs& args, const Roots& roots,
                        std::optional<AnswerCap> cap) {
  if (auto refusal = nul_refusal(args.file_path)) return *refusal;
  if (args.rev) return read_revision(args, roots, cap);
  const auto resolved = resolve_in_root(args.file_path, roots);
  if (!resolved) return not_found(args.file_path);
  std::string error;
  SliceRenderer renderer(args.file_path, args, SliceRenderer::Utf8::Refuse, cap);
  if (renderer.pattern_error()) return *renderer.pattern_error();
  const auto text = read_contained(*resolved, canonical_roots(roots), renderer, error);
  if (!text) return error.empty() ? not_found(args.file_path) : error;
  return *text;
}

AnswerCap answer_cap_for(const ResponseOptions& options, std::uint64_t reserved) {
  // A tool result's envelope around its text: the content list, its one block and its type.
  constexpr std::uint64_t kEnvelope = 256;
  AnswerCap cap;
  cap.budget = options.mode == ResponseMode::Full ? response_budget::kMaxRetainedBytes / 2
                                                  : options.effective_max_bytes();
  const std::uint64_t taken = kEnvelope + reserved;
  // Never less than a line or two: a budget smaller than what is appended still shows a start.
  cap.text_bytes = cap.budget > taken + 1024 ? cap.budget - taken : 1024;
  return cap;
}

namespace {

// The bytes one character of a JSON string takes (the first byte of it given).
std::uint64_t json_char_size(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
    return 2;
  if (c < 0x20 || c == 0x7F) return 6;
  return 1;
}

}  // namespace

std::uint64_t json_text_size(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) n += json_char_size(static_cast<unsigned char>(c));
  return n;
}

std::size_t json_fit(std::string_view text, std::uint64_t room) {
  std::uint64_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::uint64_t size = c < 0x80 ? json_char_size(c) : width;
    if (used + size > room || i + width > text.size()) break;
    used += size;
    i += width;
  }
  return i;
}

void truncate_to_max_chars(std::string& text, std::optional<std::uint64_t> max_chars,
                           std::uint64_t match_total) {
  if (!max_chars || text.size() <= *max_chars) return;
  std::size_t cut = static_cast<std::size_t>(*max_chars);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  if (match_total != 0) {
    text += fmt::format("\n\n[... truncated at {} chars — {} matches total]", *max_chars, match_total);
  } else {
    text += fmt::format("\n\n[... truncated at {} chars]", *max_chars);
  }
}

}  // namespace tovlex::quillet::source
