/*
 * Tests how .env text reaches the process environment: splitting it into assignments, filtering
 * the keys, setting variables that are missing, and choosing the file. A file that the manifest
 * names is applied in full, while a .env in the start directory goes through the key filter. The
 * last test covers which paths count as env files, by name or by being the same file as one loaded
 * earlier. These tests change real environment variables, so each variable gets its ScopedEnv
 * before the load that could set it.
 */
#include "quillet/server/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/util/env.h"
#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"
#include "quillet/server/manifest.h"
#include "test_support/scoped_env.h"

namespace tovlex::quillet::env {
namespace {

using testing_support::ScopedEnv;

TEST(DotenvLines, Parsing) {
  struct Case {
    const char* text;
    // A list of pairs and not a map, because order and repeated keys are part of the result.
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Quotes are removed when the same mark stands at both ends, so a lone quote stays: it cannot be
  // both ends at once. A quoted value does not run on to the next line. The first equals sign
  // splits, giving "a=b" for K=a=b, and text after # stays in the value. The word export is not
  // removed but becomes part of the key.
  const Case cases[] = {
      {"K = 'a b' ", {{"K", "a b"}}},
      {"K=\"x\r\nL=y\r\n", {{"K", "\"x"}, {"L", "y"}}},
      {"K=\"\"", {{"K", ""}}},
      {"K='\"", {{"K", "'\""}}},
      {"K=\"", {{"K", "\""}}},
      {"  # comment\nK=v # not a comment", {{"K", "v # not a comment"}}},
      {"no equals\n=v\n \t\n", {}},
      {"export K=v", {{"export K", "v"}}},
      {"K=a=b", {{"K", "a=b"}}},
      {"K=1\nK=2", {{"K", "1"}, {"K", "2"}}},
      {"\xE2\x80\x83K\xE2\x80\x83=\xE2\x80\x83v\xE2\x80\x83", {{"K", "v"}}},  // Unicode white space
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Assignment& a : parse_dotenv(c.text)) got.emplace_back(a.key, a.value);
    EXPECT_EQ(got, c.pairs) << c.text;
  }
  // A NUL byte cannot reach the environment: the line is dropped.
  EXPECT_TRUE(parse_dotenv(std::string("K=a\0b", 5)).empty());
}

TEST(DotenvLines, AllowedKeys) {
  // Two token names are allowed as they are, and other keys through the TOVLEX_ prefix.
  for (const char* yes : {"GITHUB_TOKEN", "GH_TOKEN", "TOVLEX_QUERY_THREADS", "TOVLEX_AGENT_CACHE_DIR"}) {
    EXPECT_TRUE(is_allowed_key(yes)) << yes;
  }
  // The prefix alone is not a key, case counts, and TOVLEX_GITHUB_API_BASE is refused in spite of
  // its prefix.
  for (const char* no : {"PATH", "LD_PRELOAD", "GIT_SSH_COMMAND", "TOVLEX_", "TOVLEX_GITHUB_API_BASE",
                         "github_token", "export GITHUB_TOKEN"}) {
    EXPECT_FALSE(is_allowed_key(no)) << no;
  }
}

struct Captured {
  Captured() {
    log::set_observer([this](const log::Event& e) { events.push_back(e); });
  }
  ~Captured() { log::set_observer({}); }
  std::vector<log::Event> events;
};

// A starts unset, B has a value and C is set but empty. B and C must both stay as they are: an
// empty variable counts as set.
TEST(DotenvApply, SetsOnlyMissingAllowedVariables) {
  ScopedEnv a("TOVLEX_TEST_DOTENV_A", std::nullopt);
  ScopedEnv b("TOVLEX_TEST_DOTENV_B", std::string("kept"));
  ScopedEnv c("TOVLEX_TEST_DOTENV_C", std::string(""));
  ScopedEnv path_guard("QUILLET_TEST_NOT_ALLOWED", std::nullopt);
  Captured log;
  apply_dotenv(
      "TOVLEX_TEST_DOTENV_A=first\nTOVLEX_TEST_DOTENV_A=second\nTOVLEX_TEST_DOTENV_B=new\n"
      "TOVLEX_TEST_DOTENV_C=new\nQUILLET_TEST_NOT_ALLOWED=s3cret\n",
      "/x/.env");
  // The first of two assignments wins, since the variable is already set when the second is
  // reached.
  EXPECT_EQ(env_string("TOVLEX_TEST_DOTENV_A"), "first");
  EXPECT_EQ(env_string("TOVLEX_TEST_DOTENV_B"), "kept");
  EXPECT_EQ(env_string("TOVLEX_TEST_DOTENV_C"), "");
  EXPECT_FALSE(env_string("QUILLET_TEST_NOT_ALLOWED"));
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].level, log::Level::Warn);
  EXPECT_EQ(log.events[0].target, log::kEnvTarget);
  // Joins the message and the first two fields, so that one search can show the key is named and
  // another that the value is not there.
  const std::string all = log.events[0].message + log.events[0].fields[0].second + log.events[0].fields[1].second;
  EXPECT_NE(all.find("QUILLET_TEST_NOT_ALLOWED"), std::string::npos);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);  // never the value
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DotenvFiles, ChoiceOfFile) {
  ScopedEnv v("TOVLEX_TEST_DOTENV_F", std::nullopt);
  TempDir dir("quillet_env_");
  const std::string sub = dir.child("sub");
  std::filesystem::create_directories(sub + "/deeper");
  write_file(dir.child(".env"), "TOVLEX_TEST_DOTENV_F=parent\n");

  // Only the start directory is looked at: a .env above it is not applied.
  EXPECT_EQ(find_dotenv(sub + "/deeper"), std::nullopt);
  EXPECT_FALSE(env_string("TOVLEX_TEST_DOTENV_F"));
  // A .env that is a directory is no file.
  std::filesystem::create_directory(sub + "/.env");
  EXPECT_EQ(find_dotenv(sub), std::nullopt);
  // find_dotenv does more than look: it applies the file it finds, as the next check shows.
  EXPECT_EQ(find_dotenv(dir.path()), dir.child(".env"));
  EXPECT_EQ(env_string("TOVLEX_TEST_DOTENV_F"), "parent");

  Manifest m;
  // Relative env_file names are resolved against the directory of this path, not against the start
  // directory given to load_env. The manifest itself is never written, so just its path is used.
  m.path = dir.child("m.yaml");
  m.env_file = "nope.env";
  LoadResult r = load_env(&m, sub);
  EXPECT_EQ(r.error, "env_file does not exist: " + dir.child("nope.env"));
  m.env_file = "sub";
  // A directory under that name gives the same error as a missing file.
  EXPECT_EQ(load_env(&m, sub).error, "env_file does not exist: " + dir.child("sub"));
  write_file(dir.child("named.env"), "TOVLEX_TEST_DOTENV_G=named\n");
  ScopedEnv g("TOVLEX_TEST_DOTENV_G", std::nullopt);
  m.env_file = "named.env";
  r = load_env(&m, sub);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.applied, dir.child("named.env"));
  EXPECT_EQ(env_string("TOVLEX_TEST_DOTENV_G"), "named");
  // Without env_file the start directory's .env is used.
  m.env_file.reset();
  // The file is reported as applied although its one variable was already set by the search above.
  EXPECT_EQ(load_env(&m, dir.path()).applied, dir.child(".env"));
  // No manifest at all is allowed, and having no .env is not an error.
  EXPECT_EQ(load_env(nullptr, sub + "/deeper").applied, std::nullopt);
}


// The file a manifest names is the operator's own: every key in it is applied. A .env found in
// the start directory keeps to the allowed keys, and its warning for an endpoint setting says
// why that key is skipped instead of calling it a key outside TOVLEX_*.
TEST(DotenvFiles, NamedFileIsAppliedInFullDefaultFileIsFiltered) {
  // This key would not pass the filter, so finding it set shows that the named file was not
  // filtered.
  ScopedEnv hf("QUILLET_TEST_NAMED_HF_TOKEN", std::nullopt);
  ScopedEnv base("TOVLEX_GITHUB_API_BASE", std::nullopt);
  TempDir dir("quillet_env_");
  write_file(dir.child("secrets.env"), "QUILLET_TEST_NAMED_HF_TOKEN=abc\n");
  Manifest m;
  m.path = dir.child("m.yaml");
  m.env_file = "secrets.env";
  {
    // The block ends this collector before the next one starts; the observer has room for one.
    Captured log;
    EXPECT_FALSE(load_env(&m, dir.path()).error);
    EXPECT_EQ(env_string("QUILLET_TEST_NAMED_HF_TOKEN"), "abc");
    EXPECT_TRUE(log.events.empty());
  }
  const std::string sub = dir.child("sub");
  std::filesystem::create_directory(sub);
  write_file(sub + "/.env", "TOVLEX_GITHUB_API_BASE=http://127.0.0.1:1\n");
  Captured log;
  EXPECT_EQ(find_dotenv(sub), sub + "/.env");
  EXPECT_FALSE(env_string("TOVLEX_GITHUB_API_BASE"));
  ASSERT_EQ(log.events.size(), 1u);
  // Looks for single words, so the rest of the message may be reworded.
  EXPECT_EQ(log.events[0].message.find("outside"), std::string::npos) << log.events[0].message;
  EXPECT_NE(log.events[0].message.find("endpoint"), std::string::npos) << log.events[0].message;
  EXPECT_EQ(log.events[0].fields[0].second, "TOVLEX_GITHUB_API_BASE");
}

// What the source tools keep to themselves: files named .env or .env.*, links to them, and the
// files the environment was loaded from, through any name.
TEST(DotenvFiles, EnvFilesAreKnownByNameAndByIdentity) {
  TempDir dir("quillet_env_");
  write_file(dir.child("plain.txt"), "x\n");
  write_file(dir.child("loaded.conf"), "K=v\n");
  write_file(dir.child(".env.local"), "K=v\n");
  std::filesystem::create_hard_link(dir.child("loaded.conf"), dir.child("hard.txt"));
  std::filesystem::create_symlink(".env.local", dir.child("link.txt"));
  std::filesystem::create_symlink("loaded.conf", dir.child("link2.txt"));
  // Before its twin is remembered, the hard link is an ordinary file; after the next line the same
  // path must count. The name hard.txt gives no hint, so the match has to come from the file's
  // identity.
  EXPECT_FALSE(is_env_file(dir.child("hard.txt")));
  remember_loaded_file(dir.child("loaded.conf"));
  // Some of these names were never created: for them the name alone decides. Case does not matter,
  // and further suffixes such as .bak or ~ do not hide the file.
  for (const char* yes : {".env", ".env.local", "x.env", "app.prod.env", ".envrc", ".envrc.local",
                          "deploy.envrc", "PROD.ENV", ".Envrc", "loaded.conf", "hard.txt", "link.txt",
                          "link2.txt", "prod.env.local", "secrets.env.bak", "deploy.envrc.local",
                          ".env~", ".env-prod"}) {
    EXPECT_TRUE(is_env_file(dir.child(yes))) << yes;
  }
  // Names that merely contain or begin with env do not count, and a missing file with a plain name
  // gives false, not an error.
  for (const char* no : {"plain.txt", "env", "x.envy", "environment.txt", ".envy", ".envrcs", "missing.txt",
                         "env.py", "envoy.yaml", "environment.md"}) {
    EXPECT_FALSE(is_env_file(dir.child(no))) << no;
  }
}

}  // namespace
}  // namespace tovlex::quillet::env
