// Test helpers of the workspace tests: scratch git repositories made with the real git (no
// network), isolated from the user's and the system's git configuration, and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"
#include "quillet/workspace/git.h"
#include "test_support/scoped_env.h"

namespace tovlex::quillet::ws_test {

// Keeps git from reading ~/.gitconfig or /etc/gitconfig and from finding a repository above
// the scratch directories, so every test sees the same git.
class GitIsolation {
 public:
  GitIsolation()
      : global_("GIT_CONFIG_GLOBAL", "/dev/null"),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", temp_base_dir()) {}

 private:
  testing_support::ScopedEnv global_;
  testing_support::ScopedEnv nosystem_;
  testing_support::ScopedEnv ceiling_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a set-up git command; a failure fails the test with git's own words.
inline std::string git_ok(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                   "-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  const GitOutput r = run_git(dir, full);
  EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
  return r.out;
}

// A repository with one commit on "main".
class ScratchRepo {
 public:
  explicit ScratchRepo(std::string_view prefix = "quillet_repo_") : dir_(prefix) {
    git_ok(dir_.path(), {"init", "-q", "-b", "main"});
    commit("first");
  }
  const std::string& path() const { return dir_.path(); }
  void commit(const std::string& message) {
    git_ok(path(), {"commit", "-q", "--allow-empty", "-m", message});
  }
  void tag(const std::string& name) { git_ok(path(), {"tag", name}); }
  void tags(const std::vector<std::string>& names) {
    for (const auto& n : names) tag(n);
  }

 private:
  TempDir dir_;
};

struct LogRecorder {
  LogRecorder() {
    log::set_observer([this](const log::Event& e) { seen.push_back(e); });
  }
  ~LogRecorder() { log::set_observer({}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<log::Event> with_target(std::string_view target) const {
    std::vector<log::Event> out;
    for (const auto& e : seen) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }
  static std::optional<std::string> field(const log::Event& e, const std::string& name) {
    for (const auto& [k, v] : e.fields) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  std::vector<log::Event> seen;
};

}  // namespace tovlex::quillet::ws_test
