#include <gtest/gtest.h>

#include <filesystem>

#include "quillet/error.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/revs.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet::ws_test {
namespace {

using Strings = std::vector<std::string>;

TEST(ClassifyReleaseTags, TableOfTags) {
  struct Case {
    std::string tag;
    bool has_version;
    std::string prefix;
    std::vector<std::uint64_t> version;
    bool prerelease;
  };
  const Case cases[] = {
      {"v1.2.3", true, "v", {1, 2, 3}, false},
      {"release-2024.1", true, "release-", {2024, 1}, false},
      {"1.0.0-rc.1", true, "", {1, 0, 0}, true},
      {"v2.0-beta", true, "v", {2, 0}, true},
      {"3.1.dev0", true, "", {3, 1}, true},
      {"1.0-RC1", true, "", {1, 0}, true},  // the marker test ignores case
      {"v1.0-preview", true, "v", {1, 0}, true},
      // Suffixes that begin with no marker are stable.
      {"1.0-final", true, "", {1, 0}, false},
      {"1.0+build", true, "", {1, 0}, false},
      {"v2.0b1", true, "v", {2, 0}, false},
      // A "." continues the version only before a digit; the dangling one is the suffix.
      {"v1.2.", true, "v", {1, 2}, false},
      // The version starts at the first digit run: py3-v1.2 is version 3 of family "py".
      {"py3-v1.2", true, "py", {3}, false},
      {"stable", false, "", {}, false},
      // 21 digits overflow; the scan moves on to the run after the "-".
      {"v123456789012345678901-7", true, "v123456789012345678901-", {7}, false},
      {"123456789012345678901", false, "", {}, false},
      // 18446744073709551615 is the largest that fits.
      {"v18446744073709551615", true, "v", {18446744073709551615ULL}, false},
      {"v18446744073709551616", false, "", {}, false},
  };
  for (const Case& c : cases) {
    const auto got = classify_release_tags({c.tag});
    if (!c.has_version) {
      EXPECT_TRUE(got.empty()) << c.tag;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.tag;
    EXPECT_EQ(got[0].tag, c.tag);
    EXPECT_EQ(got[0].prefix, c.prefix) << c.tag;
    EXPECT_EQ(got[0].version, c.version) << c.tag;
    EXPECT_EQ(got[0].is_prerelease, c.prerelease) << c.tag;
  }
}

TEST(ClassifyReleaseTags, OverflowInALaterRunFailsEveryStartInIt) {
  // Starting at "1" overflows in the second run; starting after the "." overflows at once; so
  // the tag carries no version.
  EXPECT_TRUE(classify_release_tags({"v1.99999999999999999999"}).empty());
  // Tags without a version are skipped, the others keep their order.
  const auto got = classify_release_tags({"b2", "latest", "a1"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tag, "b2");
  EXPECT_EQ(got[1].tag, "a1");
}

TEST(VersionOrder, NumbersThenLengthThenText) {
  auto tv = [](const std::string& t) { return classify_release_tags({t}).at(0); };
  EXPECT_GT(version_order(tv("v1.10"), tv("v1.9")), 0);
  EXPECT_GT(version_order(tv("v1.2.0"), tv("v1.2")), 0);
  EXPECT_GT(version_order(tv("v1.0-rc2"), tv("v1.0-rc1")), 0);  // equal numbers: the text
  EXPECT_EQ(version_order(tv("v1.0"), tv("v1.0")), 0);
  EXPECT_LT(version_order(tv("v1.0"), tv("v1.0-rc1")), 0);  // prefix text is smaller
}

class ResolveRevs : public ::testing::Test {
 protected:
  GitIsolation isolation_;
};

TEST_F(ResolveRevs, CountChoosesNewestStableReleasesOfTheDominantFamily) {
  struct Case {
    Strings tags;
    std::uint64_t n;
    Strings expected;
  };
  const Case cases[] = {
      // Family "v" has two stable releases, "release-" one; the release candidate is out.
      {{"v1.0.0", "v1.1.0", "v2.0.0-rc1", "release-5"}, 2, {"v1.0.0", "v1.1.0", "HEAD"}},
      // One stable release each: the greater prefix wins the tie.
      {{"a1.0", "b1.0"}, 5, {"b1.0", "HEAD"}},
      // Only pre-releases: all tags of the family count, equal numbers ordered by text.
      {{"v1.0-rc1", "v1.0-rc2"}, 1, {"v1.0-rc2", "HEAD"}},
      // v1.10 is newer than v1.9; n beyond the candidates takes them all, oldest first.
      {{"v1.9", "v1.10", "v1.2"}, 10, {"v1.2", "v1.9", "v1.10", "HEAD"}},
      {{"v1.0", "v2.0"}, 0, {"HEAD"}},
      // The empty prefix is a family like any other.
      {{"1.0", "1.1"}, 1, {"1.1", "HEAD"}},
      // No version anywhere: git's own first n tags, reversed.
      {{"latest", "stable"}, 1, {"stable", "HEAD"}},
  };
  for (const Case& c : cases) {
    ScratchRepo repo;
    repo.tags(c.tags);
    EXPECT_EQ(Workspace::resolve_revs(repo.path(), RevsRequest::count(c.n)), c.expected) << c.tags[0];
  }
}

TEST_F(ResolveRevs, CountFailures) {
  ScratchRepo untagged;
  for (std::uint64_t n : {0, 3}) {
    try {
      Workspace::resolve_revs(untagged.path(), RevsRequest::count(n));
      ADD_FAILURE() << "no tags must fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "revs=" + std::to_string(n) + " requested but '" + untagged.path() +
                                 "' has no tags to resolve");
    }
  }
  TempDir plain("quillet_plain_");
  try {
    Workspace::resolve_revs(plain.path(), RevsRequest::count(2));
    ADD_FAILURE() << "a plain directory must fail";
  } catch (const Error& e) {
    const std::string head = "cannot resolve revs: `git tag` failed in " + plain.path() +
                             " (is it a git repo?): ";
    EXPECT_EQ(e.message().substr(0, head.size()), head);
    EXPECT_GT(e.message().size(), head.size()) << "git's own words follow";
  }
}

TEST_F(ResolveRevs, ListIsCheckedAndKeptAsGiven) {
  ScratchRepo repo;
  repo.tag("v1.0");
  repo.commit("second");
  EXPECT_EQ(Workspace::resolve_revs(repo.path(), RevsRequest::list({"main", "v1.0", "main"})),
            (Strings{"main", "v1.0"}));
  // A commit id and an expression are revisions too; HEAD is never appended to a list.
  EXPECT_EQ(Workspace::resolve_revs(repo.path(), RevsRequest::list({"HEAD~1"})), (Strings{"HEAD~1"}));
}

TEST_F(ResolveRevs, ListFailures) {
  ScratchRepo repo;
  TempDir scratch("quillet_out_");
  const std::string planted = scratch.child("planted");
  struct Case {
    Strings revs;
    std::string message;
  };
  const Case cases[] = {
      {{}, "revs list is empty \u2014 pass at least one revision"},
      {{"zzz", "main"}, "revision 'zzz' does not exist in '" + repo.path() + "'"},
      // The first failure ends the check.
      {{"main", "nope", "zzz"}, "revision 'nope' does not exist in '" + repo.path() + "'"},
      // Option-like texts are refused before git sees them.
      {{"--output=" + planted}, "revision '--output=" + planted + "' does not exist in '" +
                                    repo.path() + "'"},
      {{"-h"}, "revision '-h' does not exist in '" + repo.path() + "'"},
      // A tree is not a commit.
      {{"HEAD^{tree}"}, "revision 'HEAD^{tree}' does not exist in '" + repo.path() + "'"},
  };
  for (const Case& c : cases) {
    try {
      Workspace::resolve_revs(repo.path(), RevsRequest::list(c.revs));
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(ResolveRevs, MissingGitIsASpawnFailure) {
  ScratchRepo repo;
  testing_support::ScopedEnv path("PATH", "/nonexistent-dir-for-git");
  try {
    Workspace::resolve_revs(repo.path(), RevsRequest::list({"main"}));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to spawn `git rev-parse`");
    ASSERT_NE(e.cause(), nullptr);
  }
  try {
    Workspace::resolve_revs(repo.path(), RevsRequest::count(1));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to spawn `git tag`");
  }
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
