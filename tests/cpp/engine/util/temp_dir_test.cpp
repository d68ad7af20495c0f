/*
 * Checks where temporary directories are created, that TempDir removes its tree at the end of its
 * scope, and which inputs are refused. The tests steer the base directory through environment
 * variables held by ScopedEnv, so new directories land inside one the test owns and what is left
 * over can be counted there.
 */
#include "engine/util/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/util/env.h"
#include "engine/util/error.h"
#include "test_support/scoped_env.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

using testing_support::ScopedEnv;

TEST(TempDir, BaseDirectoryPrecedence) {
  struct Case {
    std::optional<std::string> tovlex_tmpdir;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/a", "/b", "/a"},
      {"", "/b", "/b"},
      {std::nullopt, "/b", "/b"},
      {std::nullopt, "", "/tmp"},
      {std::nullopt, std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("TOVLEX_TMPDIR", c.tovlex_tmpdir);
    ScopedEnv b("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_base_dir(), c.expected);
  }
}

TEST(TempDir, PrivateUniqueAndRemovedWithItsTree) {
  TempDir base("tovlex_tempdir_test_");
  // Declared after base, so it is destroyed first; base then removes its whole tree, including the
  // directory that b gives up below.
  ScopedEnv env("TOVLEX_TMPDIR", base.path());

  std::string kept;
  {
    TempDir a("tovlex_spill_");
    TempDir b("tovlex_spill_");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(fs::path(a.path()).parent_path(), fs::path(base.path()));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("tovlex_spill_", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    // Of the nine permission bits only the owner's three may be set, so group and others have no
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(a.child("x/y"));
    std::ofstream(a.child("x/y/file")) << "data";
    kept = b.release();
  }
  // a is gone with its contents; b was handed over and stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST(TempDir, BadPrefixesAndMissingBase) {
  for (const char* prefix : {"a/b", "..", "."}) {
    EXPECT_THROW(make_private_temp_dir(prefix), EngineError) << prefix;
  }
  // The explicit length 3 keeps the NUL and the b after it in the string; built from the literal
  // alone it would be just "a".
  EXPECT_THROW(make_private_temp_dir(std::string("a\0b", 3)), EngineError);

  // A base inside a folder of this test that is known not to hold it.
  TempDir scratch("tovlex_tempdir_missing_");
  ScopedEnv env("TOVLEX_TMPDIR", scratch.child("missing/tovlex/base"));
  try {
    make_private_temp_dir("tovlex_x_");
    FAIL() << "created a directory under a missing base";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
  }
}

}  // namespace
}  // namespace tovlex
