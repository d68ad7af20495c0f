// Bringing a source onto disk before it is built: the clone or update of a repository, or the
// fingerprint of a local root.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/hashing.h"
#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/github_host.h"
#include "quillet/server/source_walk.h"
#include "quillet/workspace/activation_ops.h"
#include "quillet/workspace/git.h"

namespace tovlex::quillet {
namespace {

namespace fs = std::filesystem;

// Runs git for the preparation: a git that cannot be started is the error `spawn_message` with
// the system's reason below it.
GitOutput run_prepare_git(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& spawn_message, GitRunOptions options = {}) {
  try {
    return run_git(dir, args, options);
  } catch (const std::system_error& e) {
    throw Error::with_os_error(spawn_message, e.code().value());
  }
}

// What git said on standard error, fit for an answer: decoded, trimmed, credentials left out.
std::string git_complaint(const GitOutput& r) { return redact_url_credentials(decode_git_text(r.err)); }

PreparedSource prepare_repository(Workspace& ws, const std::string& name) {
  // The callers check the name; checking again here keeps a malformed one from ever becoming a
  // path or a URL, whoever calls.
  if (auto problem = repo_name_problem(name)) throw Error(*problem);
  const std::size_t slash = name.find('/');
  const std::string org = name.substr(0, slash);
  const std::string repos = ws.repos_dir();
  const std::string dir = repos + "/" + name;

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ignored;
    fs::create_directories(repos + "/" + org, ignored);
    const std::string url = "https://" + github_web_host() + "/" + name + ".git";
    // "--" ends the options: the URL and the destination are never read as one.
    const GitOutput r = run_prepare_git(
        "", {"clone", "--filter=tree:0", "--tags", "--", url, dir}, "failed to spawn `git clone`",
        GitRunOptions{kGitNetworkTimeLimit});
    if (!r.success()) {
      // git removes what it began, except when it was stopped at the time limit.
      std::error_code ignored_remove;
      fs::remove_all(dir, ignored_remove);
      throw Error("git clone failed: " + git_complaint(r));
    }
    return PreparedSource{dir, git_rev_parse(dir, "HEAD"), "cloned"};
  }

  // A fetch that fails must fail the update: going on with what an earlier fetch left behind
  // would answer "up to date" (or even "Updated") for a clone that was never brought up to date.
  const GitOutput fetched_out = run_prepare_git(dir, {"fetch", "origin", "--tags"}, "git fetch failed",
                                                GitRunOptions{kGitNetworkTimeLimit});
  if (!fetched_out.success()) throw Error("git fetch failed: " + git_complaint(fetched_out));
  const std::string head = git_rev_parse(dir, "HEAD");
  const std::string fetched = git_rev_parse(dir, "FETCH_HEAD");
  if (head == fetched) return PreparedSource{dir, head, "current"};
  // The clone is partial: the checkout fetches the trees and blobs it lacks.
  const GitOutput reset = run_prepare_git(dir, {"reset", "--hard", "FETCH_HEAD"}, "git reset failed",
                                          GitRunOptions{kGitNetworkTimeLimit});
  if (!reset.success()) throw Error("git reset failed: " + git_complaint(reset));
  return PreparedSource{dir, git_rev_parse(dir, "HEAD"), "updated"};
}

PreparedSource prepare_local(Workspace& ws, const std::string& name,
                             const std::optional<std::string>& root) {
  std::optional<std::string> dir = root ? root : ws.active_root();
  if (!dir) throw Error("internal error: local activation without a root");
  std::string sha = fingerprint_local_root(*dir);
  const std::optional<std::string> last = ws.lookup_last_built_sha(name);
  std::string action = !last ? "cloned" : *last == sha ? "current" : "updated";
  return PreparedSource{std::move(*dir), std::move(sha), std::move(action)};
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

PreparedSource prepare_source(Workspace& ws, const std::string& name,
                              const std::optional<std::string>& root) {
  return ws.is_local() ? prepare_local(ws, name, root) : prepare_repository(ws, name);
}

std::string fingerprint_local_root(const std::string& dir) {
  SipHasher13 h(SipKey{0, 0});
  source::walk_source_files({dir}, [&](const fs::path& file, const std::string&) {
    struct stat target;
    struct stat own;
    if (::stat(file.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return true;
    if (::lstat(file.c_str(), &own) != 0) return true;
    h.write_str(utf8_lossy(file.native()));
    h.write_u64(non_negative(own.st_mtim.tv_sec));
    h.write_u64(static_cast<std::uint64_t>(own.st_size));
    // Whole seconds and the size miss a same-size rewrite within one second (editors, generators
    // and checkouts do that all the time); the nanoseconds, the change time and the inode see it,
    // also a file replaced by renaming another over it.
    h.write_u64(non_negative(own.st_mtim.tv_nsec));
    h.write_u64(non_negative(own.st_ctim.tv_sec));
    h.write_u64(non_negative(own.st_ctim.tv_nsec));
    h.write_u64(static_cast<std::uint64_t>(own.st_ino));
    return true;
  });
  return fmt::format("local-{:016x}", h.finish());
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t authority = scheme_end + 3;
    out.append(text.substr(pos, authority - pos));
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '\'' && text[end] != '"' &&
           text[end] != ' ' && text[end] != '\n' && text[end] != '\t') {
      ++end;
    }
    const std::string_view host_part = text.substr(authority, end - authority);
    const std::size_t at = host_part.rfind('@');
    out.append(at == std::string_view::npos ? host_part : host_part.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> repo_name_problem(std::string_view name) {
  const std::size_t slash = name.find('/');
  const bool one_slash = slash != std::string_view::npos && name.find('/', slash + 1) == std::string_view::npos;
  if (!one_slash || slash == 0 || slash + 1 == name.size()) {
    return fmt::format("Invalid repo name {}. Expected 'org/repo' (exactly one slash).", debug_quote(name));
  }
  const auto part_ok = [](std::string_view part) {
    if (part == "." || part == "..") return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
      if (!ok) return false;
    }
    return true;
  };
  if (!part_ok(name.substr(0, slash)) || !part_ok(name.substr(slash + 1))) {
    return fmt::format("Invalid repo name {}. Letters/digits/dots/hyphens/underscores only.",
                       debug_quote(name));
  }
  return std::nullopt;
}

}  // namespace tovlex::quillet
