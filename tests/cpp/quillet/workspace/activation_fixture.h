// Test helpers of the activation tests: an "upstream" of bare repositories that git reaches in
// place of the GitHub web site (a global git configuration rewrites the site's URLs to
// file:// ones, so nothing leaves the machine), and a transaction that records what it is
// asked to build and can be held inside a preparation to let another request overtake it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/error.h"
#include "quillet/github_host.h"
#include "quillet/workspace/activation_ops.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet::ws_test {

// Bare repositories org/repo.git under one directory, each with a working copy to commit from.
class Upstream {
 public:
  Upstream()
      : dir_("quillet_upstream_"),
        config_(write_config(dir_)),
        global_("GIT_CONFIG_GLOBAL", config_),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        host_(kGithubWebHostSetting, std::nullopt) {}

  // Creates org/repo upstream with one commit holding README; returns the working copy.
  std::string add(const std::string& name) {
    const std::string work = dir_.child("work/" + name);
    std::filesystem::create_directories(work);
    git_ok(work, {"init", "-q", "-b", "main"});
    write_text(work + "/README", name + "\n");
    git_ok(work, {"add", "README"});
    git_ok(work, {"commit", "-q", "-m", "first"});
    const std::string bare = dir_.child(name + ".git");
    std::filesystem::create_directories(std::filesystem::path(bare).parent_path());
    git_ok("", {"clone", "-q", "--bare", work, bare});
    git_ok(work, {"remote", "add", "origin", bare});
    return work;
  }
  // A new commit upstream.
  void commit(const std::string& name, const std::string& file, const std::string& text) {
    const std::string work = dir_.child("work/" + name);
    write_text(work + "/" + file, text);
    git_ok(work, {"add", file});
    git_ok(work, {"commit", "-q", "-m", "change " + file});
    git_ok(work, {"push", "-q", "origin", "main"});
  }
  void tag(const std::string& name, const std::string& tag) {
    const std::string work = dir_.child("work/" + name);
    git_ok(work, {"commit", "-q", "--allow-empty", "-m", tag});
    git_ok(work, {"tag", tag});
    git_ok(work, {"push", "-q", "origin", "main", tag});
  }
  std::string bare(const std::string& name) const { return dir_.child(name + ".git"); }

 private:
  static std::string write_config(const TempDir& dir) {
    const std::string path = dir.child("gitconfig");
    write_text(path, "[url \"file://" + dir.path() + "/\"]\n\tinsteadOf = https://github.com/\n" +
                         "[user]\n\tname = Test\n\temail = test@example.invalid\n" +
                         "[commit]\n\tgpgsign = false\n[init]\n\tdefaultBranch = main\n");
    return path;
  }

  TempDir dir_;
  std::string config_;
  testing_support::ScopedEnv global_;
  testing_support::ScopedEnv nosystem_;
  testing_support::ScopedEnv host_;
};

// The host's side of an activation, recorded.
class RecordingTransaction {
 public:
  struct Call {
    ActivationRequest request;
  };

  // Runs inside every preparation, after the request is recorded; may throw Error or wait.
  std::function<void(const ActivationRequest&)> on_prepare;
  // What a commit answers (a note), or throws.
  std::function<std::optional<std::string>(const ActivationRequest&)> on_commit;

  std::shared_ptr<const ActivationTransaction> transaction() {
    return std::make_shared<const ActivationTransaction>(
        [this](const ActivationRequest& r) -> std::unique_ptr<PreparedActivation> {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
          }
          if (on_prepare) on_prepare(r);
          return std::make_unique<Prepared>(*this, r);
        });
  }

  std::vector<ActivationRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::uint64_t> committed() const {
    std::lock_guard lock(mutex_);
    return committed_;
  }
  std::vector<std::uint64_t> dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  class Prepared final : public PreparedActivation {
   public:
    Prepared(RecordingTransaction& t, ActivationRequest r) : t_(t), r_(std::move(r)) {}
    ~Prepared() override {
      if (!done_) {
        std::lock_guard lock(t_.mutex_);
        t_.dropped_.push_back(r_.number);
      }
    }
    std::optional<std::string> commit() override {
      done_ = true;
      std::optional<std::string> note = t_.on_commit ? t_.on_commit(r_) : std::nullopt;
      std::lock_guard lock(t_.mutex_);
      t_.committed_.push_back(r_.number);
      return note;
    }

   private:
    RecordingTransaction& t_;
    ActivationRequest r_;
    bool done_ = false;
  };

  mutable std::mutex mutex_;
  std::vector<ActivationRequest> requests_;
  std::vector<std::uint64_t> committed_;
  std::vector<std::uint64_t> dropped_;
};

// A one-shot gate: wait() blocks until open().
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tovlex::quillet::ws_test
