// The vault fingerprint's inputs, the graph cache of an open and the rebuild of a vault graph:
// which files count, when a cached graph is reused, and that a cache that cannot be read or
// written never costs the caller the graph.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/writer_lease.h"
#include "okf/build.h"
#include "okf/fingerprint.h"
#include "okf/graph_cache.h"
#include "okf/rebuild.h"

namespace tovlex::okf {
namespace {

namespace fs = std::filesystem;

// A vault directory of its own for each test, made under the system's temporary folder and removed
// with everything in it when the object goes.
class Vault {
 public:
  Vault() {
    // `mkdtemp` writes the chosen name over the X characters in place, so the template has to be a
    // modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "okfcache.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Vault() {
    std::error_code ec;
    // One test takes the write permission off `.tovlex`, and without it the files inside could not
    // be deleted. Errors go to `ec`, also when the folder does not exist, so that neither call
    // throws for them out of the destructor.
    fs::permissions(root_ + "/.tovlex", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // Replaces the whole file and creates missing folders. The stream is a temporary that closes at
  // the end of the statement, so the bytes are written out before the next call reads the vault.
  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Keeps the order of the records, so the tests that use it check the sorting as well as the choice
// of files.
std::vector<std::string> record_paths(const std::string& root) {
  std::vector<std::string> out;
  for (const ConfigFolderRecord& r : config_folder_records(root)) out.push_back(r.path);
  return out;
}

VaultOptions with_dialect(std::optional<VaultDialect> d) {
  VaultOptions o;
  o.dialect = d;
  return o;
}

std::variant<OpenOutcome, Failure> open_default(const Vault& v, VaultOptions options = {}) {
  return open(v.root(), options, CacheLocation::default_location(), nullptr, EmbedOptions{});
}

// Returns a reference into `outcome`, so the result must not outlive it: a caller that keeps the
// reference names the outcome first, while `rebuilt(open_default(v)).report` is fine within one
// expression. If the open failed or loaded the cache, the test is marked as failed and an empty
// result is returned, which keeps the reference valid.
const BuildResult& rebuilt(const std::variant<OpenOutcome, Failure>& outcome) {
  static const BuildResult none;
  if (auto* f = std::get_if<Failure>(&outcome)) {
    ADD_FAILURE() << f->message;
    return none;
  }
  const auto* r = std::get_if<BuildResult>(&std::get<OpenOutcome>(outcome));
  if (r == nullptr) {
    ADD_FAILURE() << "the open was Loaded, not Rebuilt";
    return none;
  }
  return *r;
}

// A failed open gives false as well, so this never calls `std::get` on the wrong alternative.
bool loaded(const std::variant<OpenOutcome, Failure>& outcome) {
  return std::holds_alternative<OpenOutcome>(outcome) &&
         std::holds_alternative<Loaded>(std::get<OpenOutcome>(outcome));
}

// Looks for a part of a warning, because some texts end in a reason from the system that the tests
// do not fix.
bool has_warning(const BuildResult& r, const std::string& piece) {
  for (const std::string& w : r.report.warnings)
    if (w.find(piece) != std::string::npos) return true;
  return false;
}

TEST(VaultFingerprint, CacheArtifactsAreTheRealNamesDirectlyInsideTovlex) {
  // The prefix comes from the function that names the temporary files of a save, so the case
  // follows that naming if it changes.
  const std::string tmp = ".tovlex/" + save_temp_file_prefix("graph.tvx") + "123.0";
  const struct {
    std::string path;
    bool artifact;
  } cases[] = {
      {".tovlex/graph.tvx", true},
      {".tovlex/export-manifest.json", true},
      {".tovlex/graph.tvx" + std::string(kLeaseLockSuffix), true},
      {".tovlex/graph.tvx" + std::string(kLeaseOwnerSuffix), true},
      {tmp, true},
      {".tovlex/graph.tvx.bak", false},
      {".tovlex/graph.tvxlock", false},
      {".tovlex/vault.yaml", false},
      {".tovlex/skills/graph.tvx", false},
      {"graph.tvx", false},
      {".tovlex", false},
      {".tovlex/", false},
      {"x/.tovlex/graph.tvx", false},
      {".tovlex/graph.tvx.tmp.\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cache_artifact(c.path), c.artifact) << c.path;
}

TEST(VaultFingerprint, TheConfigFolderListsItsFilesButNotTheCacheOrLinks) {
  Vault v;
  v.write(".tovlex/vault.yaml", "hubs: {}\n");
  v.write(".tovlex/skills/a.md", "x");
  v.write(".tovlex/skills/graph.tvx.lock", "counts: only artifacts directly in .tovlex");
  // One of each kind of cache file, all directly in `.tovlex`; none may appear in the records.
  for (const char* name : {"graph.tvx", "graph.tvx.lock", "graph.tvx.lock-owner",
                           "graph.tvx.tmp.1.2", "export-manifest.json"}) {
    v.write(std::string(".tovlex/") + name, "cache");
  }
  // A link loop and a link to a file: neither is followed nor recorded.
  fs::create_directory_symlink(v.path(".tovlex"), v.path(".tovlex/skills/loop"));
  fs::create_symlink(v.path(".tovlex/vault.yaml"), v.path(".tovlex/alias.yaml"));
  // The records come sorted by path, and the lock-like name under `skills` is kept.
  EXPECT_EQ(record_paths(v.root()),
            (std::vector<std::string>{".tovlex/skills/a.md", ".tovlex/skills/graph.tvx.lock",
                                      ".tovlex/vault.yaml"}));
  // A vault without a `.tovlex` folder is no error and gives an empty list.
  Vault empty;
  EXPECT_TRUE(record_paths(empty.root()).empty());
}

TEST(VaultFingerprint, SubSecondEditsOfTheSameSizeChangeIt) {
  Vault v;
  v.write("n.md", "---\n---\naaaa\n");
  BuildOptions options = VaultConfig::for_dialect(VaultDialect::Okf);
  // Sets both times of the file to the same second with the given nanoseconds and returns the new
  // fingerprint. The content is not touched, so the size stays equal and only the sub-second part
  // can make a difference.
  auto at = [&](long nanos) {
    const struct timespec times[2] = {{1700000000, nanos}, {1700000000, nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, v.path("n.md").c_str(), times, 0), 0);
    return std::get<std::uint64_t>(fingerprint(v.root(), options));
  };
  const std::uint64_t first = at(100);
  // Setting the same time again must give the same value; otherwise the difference checked next
  // would prove nothing.
  EXPECT_EQ(at(100), first);
  EXPECT_NE(at(200), first);
}

TEST(VaultOpen, RebuiltThenLoadedThenRebuiltAfterAnEdit) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\nbody\n");
  const auto first = open_default(v);
  // No warnings also means that the cache was written, since a failed write is reported as one.
  EXPECT_TRUE(rebuilt(first).report.warnings.empty());
  ASSERT_TRUE(fs::is_regular_file(v.path(".tovlex/graph.tvx")));
  EXPECT_TRUE(loaded(open_default(v)));
  // A new note changes the fingerprint, so the cached graph no longer fits. The rebuild replaces
  // the cache, and the open after it loads again.
  v.write("b.md", "---\ntitle: B\n---\n");
  EXPECT_EQ(rebuilt(open_default(v)).report.concepts, 2u);
  EXPECT_TRUE(loaded(open_default(v)));
}

TEST(VaultOpen, AHeldLockStillGivesTheFreshGraphAndLeavesTheCache) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  rebuilt(open_default(v));
  const std::string cache = v.path(".tovlex/graph.tvx");
  const auto before = fs::last_write_time(cache);
  v.write("b.md", "---\ntitle: B\n---\n");
  // Taken after the first open, so a cache exists, and after the new note, so that cache is stale.
  // The next open therefore has to rebuild and finds the lock held when it wants to save.
  std::unique_ptr<WriterLease> other = WriterLease::acquire(cache);
  const auto outcome = open_default(v);
  const BuildResult& r = rebuilt(outcome);
  EXPECT_EQ(r.report.concepts, 2u);
  EXPECT_TRUE(has_warning(r, "the graph cache at `" + cache +
                                 "` is held by another process, so it was not rewritten ("));
  // The unchanged write time shows that the stale cache was left alone.
  EXPECT_EQ(fs::last_write_time(cache), before);
  // Gives the lock back. The cache is still the old one, so the next open rebuilds once more, and
  // only then is there a fitting cache to load.
  other.reset();
  EXPECT_EQ(rebuilt(open_default(v)).report.concepts, 2u);
  EXPECT_TRUE(loaded(open_default(v)));
}

TEST(VaultOpen, ADamagedCacheIsReadAsNoCacheAndReplaced) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  rebuilt(open_default(v));
  const std::string cache = v.path(".tovlex/graph.tvx");
  std::string bytes;
  {
    std::ifstream in(cache, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes sure that each position picked below lies inside the file and that the shortened copies
  // differ from the three-byte one.
  ASSERT_GT(bytes.size(), 64u);
  // An empty file, a three-byte stub, the first half, and the whole file less its last byte.
  std::vector<std::string> damaged = {"", "TVX", bytes.substr(0, bytes.size() / 2),
                                      bytes.substr(0, bytes.size() - 1)};
  for (std::size_t at : {std::size_t{5}, std::size_t{16}, bytes.size() / 3, bytes.size() - 3}) {
    std::string flipped = bytes;
    // XOR with a value other than zero always changes the byte, so no copy equals the sound cache.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(flipped);
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    // The note itself stays the same through the loop, so nothing but the damaged cache can lead
    // to a rebuild.
    v.write(".tovlex/graph.tvx", damaged[i]);
    const auto outcome = open_default(v);
    ASSERT_TRUE(std::holds_alternative<OpenOutcome>(outcome)) << i;
    // A flipped byte the loader does not notice may still give a loadable graph; whatever the
    // open returns, it is the vault's one note.
    const OpenOutcome& o = std::get<OpenOutcome>(outcome);
    const Arc<DirGraph>& g =
        std::holds_alternative<Loaded>(o) ? std::get<Loaded>(o).graph
                                          : std::get<BuildResult>(o).graph;
    EXPECT_TRUE(g->nodes_of_type("Concept").has_value()) << i;
  }
  // Something that is not a file at the cache path is passed over as well.
  fs::remove(cache);
  // A directory can be neither read as a cache nor replaced by a file, so the open has to rebuild
  // and warn that it could not save.
  fs::create_directory(cache);
  const auto outcome = open_default(v);
  EXPECT_TRUE(has_warning(rebuilt(outcome), "was not written"));
}

TEST(VaultOpen, AStaleOrForeignStampRebuildsAndAnotherDialectIsReadAfresh) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  rebuilt(open_default(v, with_dialect(VaultDialect::Obsidian)));
  // No dialect asked for: the stamped obsidian reading is refreshed, and stays current.
  EXPECT_TRUE(loaded(open_default(v)));
  // The cache holds the obsidian reading, so asking for okf has to rebuild although no file
  // changed. That rebuild overwrites the cache, which is why the same request loads right after.
  const auto as_okf = open_default(v, with_dialect(VaultDialect::Okf));
  EXPECT_EQ(*rebuilt(as_okf).graph->source_dialect, "okf");
  EXPECT_TRUE(loaded(open_default(v, with_dialect(VaultDialect::Okf))));
  VaultOptions bodies;
  // The build options are stamped into the graph too, so asking for bodies does not fit the cached
  // graph, built without them.
  bodies.with_body = true;
  EXPECT_EQ(*rebuilt(open_default(v, bodies)).graph->source_options,
            "require_frontmatter=true;respect_skip=true;with_body=true;skip_dirs=");
}

TEST(VaultOpen, NoCacheReadsAndWritesNothing) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  // The second round is the real check: had the first left a cache that was used, `rebuilt` would
  // report a loaded graph.
  for (int i = 0; i < 2; ++i) {
    const auto outcome =
        open(v.root(), {}, CacheLocation::none(), nullptr, EmbedOptions{});
    rebuilt(outcome);
  }
  EXPECT_FALSE(fs::exists(v.path(".tovlex")));
}

// The open of a vault whose `.tovlex` this process may not write to. Run by the test below,
// in this process or, when that runs as root (who may write anywhere), in a child process that
// has dropped to an unprivileged user.
void expect_read_only_cache_folder(const std::string& root) {
  const auto outcome =
      open(root, {}, CacheLocation::default_location(), nullptr, EmbedOptions{});
  const BuildResult& r = rebuilt(outcome);
  EXPECT_EQ(r.report.concepts, 1u);
  // The piece stops at the bracket because the reason that follows comes from the failed write.
  EXPECT_TRUE(has_warning(r, "the graph cache at `" + root +
                                 "/.tovlex/graph.tvx` was not written ("));
  EXPECT_TRUE(has_warning(r, "; this open rebuilt the directory and the next one will too"));
}

TEST(VaultOpen, AReadOnlyCacheFolderGivesTheGraphAndAWarning) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  // Made before the open, so that it is the write of the cache that fails and not the creation of
  // its folder.
  fs::create_directory(v.path(".tovlex"));
  ::chmod(v.root().c_str(), 0755);
  ::chmod(v.path("a.md").c_str(), 0644);
  ::chmod(v.path(".tovlex").c_str(), 0555);
  // Mode bits do not hold root back, so the check can run here only as an ordinary user.
  if (::geteuid() != 0) {
    expect_read_only_cache_folder(v.root());
    return;
  }
  // Lies beside the vault and not in it, so it is not one of the vault's files.
  const std::string log = v.root() + ".log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened while still root, because the unprivileged user may not be allowed to create the
    // file. The descriptors stay open through the change of user and through `execv`.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::setenv("TOVLEX_TEST_READ_ONLY_VAULT", v.root().c_str(), 1);
    // The group has to go first: once the user is no longer root, `setgid` would be refused. The
    // codes 97 and 98 tell a failed change of user from a failed start. `_exit` skips the parent's
    // exit handlers and does not flush its buffered output a second time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(97);
    // The child starts the same test program afresh and runs a single test of it; the environment
    // variable set above tells that test which vault to open.
    const char* argv[] = {"tovlex_tests", "--gtest_filter=VaultOpenChild.ReadOnlyCacheFolder",
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(98);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), {});
  fs::remove(log);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // The exit status alone is not enough, since a filter that matches no test can also end with 0.
  // The output has to say that one test ran and passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(v.path(".tovlex/graph.tvx")));
}

// The child half of the test above; it has nothing to check unless that test started it.
TEST(VaultOpenChild, ReadOnlyCacheFolder) {
  const char* root = ::getenv("TOVLEX_TEST_READ_ONLY_VAULT");
  // In an ordinary run the variable is not set and the test passes without a check.
  if (root == nullptr) return;
  expect_read_only_cache_folder(root);
}

TEST(VaultRebuild, DialectStampsDecideTheReadingOrFail) {
  Vault v;
  v.write("a.md", "---\ntitle: A\n---\n");
  BuildResult built =
      std::get<BuildResult>(build(v.root(), VaultConfig::for_dialect(VaultDialect::Obsidian)));
  DirGraph& g = DirGraph::make_writable(built.graph);

  // No path is passed: the directory to rebuild comes from the graph's own `source_root` stamp,
  // which is why the last check of this test can take it away.
  auto refresh = [&](std::optional<VaultDialect> d) {
    return rebuild_if_changed(g, with_dialect(d), nullptr, EmbedOptions{});
  };
  // Gives an empty text when there was no failure, so a comparison with an expected message fails
  // cleanly instead of throwing.
  auto message = [](const auto& outcome) {
    return std::holds_alternative<Failure>(outcome) ? std::get<Failure>(outcome).message
                                                    : std::string();
  };
  // Without a requested dialect the stamped one, obsidian, is used, and the directory has not
  // changed since the build.
  EXPECT_TRUE(std::holds_alternative<Unchanged>(std::get<RebuildOutcome>(refresh(std::nullopt))));
  // Asking for another dialect is refused even though the files are the same; the graph is not
  // silently read in the other way.
  EXPECT_EQ(message(refresh(VaultDialect::Loose)),
            "this graph was built with dialect `obsidian`, and the rebuild asks for `loose`. "
            "Reading the same directory the other way is a different build, not a refresh of "
            "this one: drop the dialect to rebuild it as it was built, or call okf::build for "
            "the other reading.");

  // A stamp with no matching dialect must stop the rebuild; it may not fall back to okf as a
  // missing stamp does further down.
  g.source_dialect = "markdown";
  EXPECT_EQ(message(refresh(std::nullopt)),
            "this graph was built with dialect `markdown`, which this build of tovlex does not "
            "know — it was written by a newer one. Upgrade tovlex, or rebuild the directory with "
            "a dialect this build has.");

  // No dialect stamp: the graph is read as okf. While its fingerprint matches nothing is
  // rebuilt and nothing said; once it does not, the rebuild says which dialect it took.
  BuildResult as_okf =
      std::get<BuildResult>(build(v.root(), VaultConfig::for_dialect(VaultDialect::Okf)));
  DirGraph& old = DirGraph::make_writable(as_okf.graph);
  old.source_dialect.reset();
  auto refresh_old = [&] { return rebuild_if_changed(old, {}, nullptr, EmbedOptions{}); };
  EXPECT_TRUE(std::holds_alternative<Unchanged>(std::get<RebuildOutcome>(refresh_old())));
  // Moves the stamp off the real fingerprint, which looks like a changed directory without
  // touching a file.
  old.source_fingerprint = *old.source_fingerprint + 1;
  auto redone = refresh_old();
  const BuildResult& r = std::get<BuildResult>(std::get<RebuildOutcome>(redone));
  EXPECT_EQ(*r.graph->source_dialect, "okf");
  EXPECT_TRUE(has_warning(r, "this graph carries no dialect stamp (it was built before tovlex "
                             "recorded one), so it was rebuilt as `okf`"));

  g.source_root.reset();
  // `rfind` with position 0 tests for a prefix: it gives 0 only if the message starts with this
  // text, and the rest of the message is left open.
  EXPECT_EQ(message(refresh(std::nullopt)).rfind("this graph carries no source_root: ", 0), 0u);
}

}  // namespace
}  // namespace tovlex::okf
