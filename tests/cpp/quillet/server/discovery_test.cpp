/*
 * Tests which manifest a workspace directory gets: its own, or the one a single level up if that
 * one opts in with a matching pattern and other users cannot write to it. Each fixture test builds
 * a fresh directory tree with fixed permission bits, because those bits decide the result. A
 * manifest that is ignored gives the same empty result as none at all, so the tests read the log
 * to tell the reasons apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"
#include "quillet/server/manifest.h"

namespace tovlex::quillet {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is set. The explicit mode keeps the umask from deciding the test.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0644);
}

// Keeps whole events, as the tests also check level, target and fields. It clears the observer
// when it ends, so each one needs a scope of its own.
struct Events {
  Events() {
    log::set_observer([this](const log::Event& e) { seen.push_back(e); });
  }
  ~Events() { log::set_observer({}); }
  std::vector<log::Event> seen;
  std::string last() const { return seen.empty() ? "" : seen.back().message; }
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"repo-one", "other", "link-target/x"}) fs::create_directories(top_.child(d));
    ::chmod(top_.path().c_str(), 0755);
  }
  TempDir top_{"quillet_discover_"};
};

TEST_F(Discovery, OwnManifestNeedsNoGate) {
  // The text has no applies_to, which would rule it out as a parent manifest.
  put(top_.child("other/workspace_mcp.yaml"), "name: own\n");
  EXPECT_EQ(discover_manifest(top_.child("other")), top_.child("other/workspace_mcp.yaml"));
}

TEST_F(Discovery, ParentManifestGatedByAppliesTo) {
  const std::string parent = top_.child("workspace_mcp.yaml");
  put(parent, "workspace: {applies_to: repo-*}\n");
  Events events;
  EXPECT_EQ(discover_manifest(top_.child("repo-one")), parent);
  EXPECT_EQ(events.last(), "manifest discovered via parent-walk fallback (workspace.applies_to matched)");
  // A trailing slash must not turn the tested name into an empty one.
  EXPECT_EQ(discover_manifest(top_.child("repo-one") + "/"), parent);
  EXPECT_EQ(discover_manifest(top_.child("other")), std::nullopt);
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.last(),
            "parent-walk manifest's workspace.applies_to does not match this workspace_dir's basename; ignoring");
  const auto& fields = events.seen.back().fields;
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"basename", "other"}));
  // A single pattern is logged as a list too.
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"patterns", "[\"repo-*\"]"}));

  // The name tested is that of the directory a link points to.
  fs::create_directory_symlink(top_.child("other"), top_.child("repo-link"));
  // By its own name repo-link would match repo-*, but it leads to "other", which does not.
  EXPECT_EQ(discover_manifest(top_.child("repo-link")), std::nullopt);
  fs::create_directory_symlink(top_.child("repo-one"), top_.child("plain-link"));
  // The reverse: plain-link does not match, but its target repo-one does.
  EXPECT_EQ(discover_manifest(top_.child("plain-link")), parent);

  // Never two levels up.
  EXPECT_EQ(discover_manifest(top_.child("link-target/x")), std::nullopt);
}

TEST_F(Discovery, ParentManifestThatOthersCouldWriteIsIgnored) {
  const std::string parent = top_.child("workspace_mcp.yaml");
  put(parent, "workspace: {applies_to: repo-*}\n");
  ::chmod(parent.c_str(), 0646);
  Events events;
  // Mode 0646 lets others write to the file itself; further down, 0757 lets them write to its
  // directory, where they could replace the file. Either is enough to refuse it.
  EXPECT_EQ(discover_manifest(top_.child("repo-one")), std::nullopt);
  EXPECT_EQ(events.seen.at(0).level, log::Level::Warn);
  ::chmod(parent.c_str(), 0644);
  ::chmod(top_.path().c_str(), 0757);
  EXPECT_EQ(discover_manifest(top_.child("repo-one")), std::nullopt);
  ::chmod(top_.path().c_str(), 0755);
  // With both modes put back the same file is found, so the permissions alone caused the refusals.
  EXPECT_EQ(discover_manifest(top_.child("repo-one")), parent);
}

TEST_F(Discovery, ParentManifestsThatDoNotOptIn) {
  const std::string parent = top_.child("workspace_mcp.yaml");
  struct Case {
    const char* text;
    log::Level level;
    const char* message;
  };
  // A missing workspace section and an empty one count alike as not opting in, at info level.
  // Broken YAML is a warning and must not throw.
  const Case cases[] = {
      {"name: x\n", log::Level::Info,
       "parent-walk manifest does not declare workspace.applies_to; ignoring (set workspace.applies_to: "
       "<pattern> to opt in)"},
      {"workspace: {}\n", log::Level::Info,
       "parent-walk manifest does not declare workspace.applies_to; ignoring (set workspace.applies_to: "
       "<pattern> to opt in)"},
      {"workspace: [\n", log::Level::Warn, "parent-walk manifest exists but failed to parse; ignoring"},
  };
  for (const Case& c : cases) {
    put(parent, c.text);
    Events events;
    EXPECT_EQ(discover_manifest(top_.child("repo-one")), std::nullopt) << c.text;
    ASSERT_EQ(events.seen.size(), 1u) << c.text;
    EXPECT_EQ(events.seen[0].level, c.level) << c.text;
    EXPECT_EQ(events.seen[0].message, c.message) << c.text;
    EXPECT_EQ(events.seen[0].target, log::kManifestTarget);
  }
}

TEST(DiscoveryEdges, RootAndBareNames) {
  // The root directory has no parent to fall back to.
  EXPECT_EQ(discover_manifest("/"), std::nullopt);
  EXPECT_EQ(discover_manifest("no-such-dir-here"), std::nullopt);
}

}  // namespace
}  // namespace tovlex::quillet
