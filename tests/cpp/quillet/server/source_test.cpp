/*
 * Checks the source tools: listing a directory tree, reading a file from disk or from a git
 * revision, and searching files with a regular expression. Each test lays out files in a temporary
 * tree or a scratch repository, calls a tool through a thin wrapper and compares the text it
 * returns, since errors come back as text too. The first root is special for listing and reading,
 * as relative arguments are resolved against it. Searches run over the walk of source files, which
 * applies the ignore rules checked on their own at the end.
 */
#include "quillet/server/source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillet/server/source_walk.h"
#include "quillet/workspace/git_fixture.h"

namespace tovlex::quillet::source {
namespace {

namespace fs = std::filesystem;
using ws_test::write_text;

// A tree of files under a fresh directory; "dir/" entries make directories.
class Tree {
 public:
  // The texts are C strings, so a file with zero bytes cannot be made this way. Entries are added
  // in the order given.
  explicit Tree(std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [path, text] : files) add(path, text);
  }
  void add(const std::string& path, const std::string& text) {
    // The path must be relative: joining an absolute one would replace the temporary directory and
    // write outside it.
    const fs::path p = fs::path(dir_.path()) / path;
    if (path.ends_with('/')) {
      fs::create_directories(p);
      return;
    }
    fs::create_directories(p.parent_path());
    write_text(p.string(), text);
  }
  std::string path(const std::string& rel = "") const {
    return rel.empty() ? dir_.path() : (fs::path(dir_.path()) / rel).string();
  }

 private:
  TempDir dir_{"quillet_src_"};
};

// Runs the two steps of the tool: resolve the directory, then print it. "outside" is a marker of
// this helper for a failed resolution, and it covers missing directories as well as those beyond
// the roots.
std::string listing(const Tree& t, ListSourceArgs args, std::vector<std::string> roots = {}) {
  if (roots.empty()) roots = {t.path()};
  const auto dir = resolve_listing_dir(args.path, roots);
  if (!dir) return "outside";
  return list_source_tree(*dir, roots.front(), args);
}

TEST(ListSource, TreesDepthsGlobsAndOrder) {
  Tree t({{"src/foo/bar.rs", ""}, {"a.rs", ""}, {"b.txt", ""}, {"docs/", ""}, {"B", ""}, {"_x", ""},
          {".hidden", ""}});
  struct Case {
    ListSourceArgs args;
    const char* expected;
  };
  // The number is the depth, where 0 acts like 1, and the last flag keeps directories only. A glob
  // filters files but leaves directories in, and an empty glob matches no file while an absent one
  // admits all. Names sort by byte value, so `.hidden`, `B` and `_x` come before `a.rs`. Paths
  // stay relative to the root even when a subdirectory is listed, with two blanks of indent for
  // each level.
  const Case cases[] = {
      {{"src", 2, std::nullopt, false}, "src/foo/\n  src/foo/bar.rs"},
      {{".", 0, "*.rs", false}, "a.rs\ndocs/\nsrc/"},
      {{"", 1, "*.rs", false}, "a.rs\ndocs/\nsrc/"},
      {{".", 1, "", false}, "docs/\nsrc/"},
      {{".", 1, "?", false}, "B\ndocs/\nsrc/"},
      {{".", 1, "[ab].*", false}, "a.rs\nb.txt\ndocs/\nsrc/"},
      {{".", 1, "a.r", false}, "docs/\nsrc/"},  // the dot is literal
      {{".", 1, std::nullopt, false}, ".hidden\nB\n_x\na.rs\nb.txt\ndocs/\nsrc/"},
      {{".", 3, std::nullopt, true}, "docs/\nsrc/\n  src/foo/"},
      {{"docs", 1, std::nullopt, false}, ""},
      {{"../", 1, std::nullopt, false}, "outside"},
      {{"nosuch", 1, std::nullopt, false}, "outside"},
      {{"/", 1, std::nullopt, false}, "outside"},
  };
  for (const Case& c : cases) {
    std::string expected = c.expected;
    // An empty expectation stands for the message about an empty directory. Its path is known only
    // at run time and is canonical, as the temporary directory may be reached through a link.
    if (expected.empty()) expected = "No entries in '" + fs::canonical(t.path("docs")).string() + "'.";
    EXPECT_EQ(listing(t, c.args), expected) << c.args.path << " " << c.args.glob.value_or("-");
  }
  EXPECT_EQ(listing(t, {".", 2, std::nullopt, true}), "docs/\nsrc/\n  src/foo/");
  EXPECT_EQ(listing(t, {".", 3, "*.rs", false}), "a.rs\ndocs/\nsrc/\n  src/foo/\n    src/foo/bar.rs");
}

TEST(ListSource, LinksAreNotEnteredAndPathsResolveAgainstTheFirstRoot) {
  Tree t({{"real/f", ""}});
  Tree other({{"only_here/", ""}});
  fs::create_directory_symlink(t.path("real"), t.path("link"));
  // The depth would suffice to show `link/f` if the link were followed. It appears without a
  // slash, like a file.
  EXPECT_EQ(listing(t, {".", 3, std::nullopt, false}), "link\nreal/\n  real/f");
  // The directory exists in the second root, but a relative path is not tried there.
  EXPECT_EQ(listing(t, {"only_here", 1, std::nullopt, false}, {t.path(), other.path()}), "outside");
  // An absolute path inside the second root is accepted.
  EXPECT_NE(listing(t, {other.path("only_here"), 1, std::nullopt, false}, {t.path(), other.path()}),
            "outside");
}

std::string read(const std::vector<std::string>& roots, ReadSourceArgs args) {
  return read_at_rev(args, roots);
}

// Sets the path alone; the range, pattern and limits keep their defaults until a test changes
// them.
ReadSourceArgs file(const std::string& path) {
  ReadSourceArgs a;
  a.file_path = path;
  return a;
}

TEST(ReadSource, RangesGrepWindowsAndTruncation) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  Tree t({{"f.txt", ten.c_str()}, {"g.txt", "a\nhit\nb\nc\nd\ne\nf\nhit\n"}, {"crlf.txt", "x\r\ny"},
          {"sub/s.txt", "s\n"}, {"three.txt", "hit\nhit\nhit\n"}});
  const std::vector<std::string> roots = {t.path()};
  ReadSourceArgs a = file("f.txt");
  // A start beyond the end is not an error: the end is cut to the 10 lines there are, which leaves
  // an empty range and a bare header.
  a.start_line = 20;
  EXPECT_EQ(read(roots, a), "f.txt  (lines 20-10 of 10)\n");
  a = file("f.txt");
  a.end_line = 0;
  EXPECT_EQ(read(roots, a), "f.txt  (lines 1-0 of 10)\n");
  a = file("f.txt");
  a.start_line = 9;
  EXPECT_EQ(read(roots, a), "f.txt  (lines 9-10 of 10)\nline 9\nline 10");
  // The CR is dropped from the line end, and a last line without a line feed still counts.
  EXPECT_EQ(read(roots, file("crlf.txt")), "crlf.txt  (2 lines)\nx\ny");
  // The header repeats the path as the caller wrote it, not the resolved one. For the absolute
  // path below, the part that varies by run is cut off before comparing.
  EXPECT_EQ(read(roots, file("sub/../sub/s.txt")), "sub/../sub/s.txt  (1 lines)\ns");
  EXPECT_EQ(read(roots, file(t.path("sub/s.txt"))).substr(t.path().size()), "/sub/s.txt  (1 lines)\ns");

  a = file("g.txt");
  a.grep = "hit";
  EXPECT_EQ(read(roots, a),
            "g.txt  (2 matches in 8 lines)\n     1: a\n     2: hit\n     3: b\n     4: c\n--\n"
            "     6: e\n     7: f\n     8: hit");
  a = file("three.txt");
  a.grep = "hit";
  a.max_matches = 1;
  a.grep_context = 0;
  EXPECT_EQ(read(roots, a), "three.txt  (showing 1 of 3 matches in 3 lines)\n     1: hit");
  a.max_chars = 10;
  // The cut applies to the whole reply, header included: ten characters are `three.txt` and a
  // blank. The notice comes on top of the cap and counts the 3 matches found, not the 1 shown.
  EXPECT_EQ(read(roots, a), "three.txt \n\n[... truncated at 10 chars — 3 matches total]");
  a = file("g.txt");
  a.grep = "nomatch";
  // The limit of 1 stays in force for this and the next check, which shows that neither the reply
  // without matches nor the pattern error is cut.
  a.max_chars = 1;
  EXPECT_EQ(read(roots, a), "g.txt  (0 matches in 8 lines)");
  a.grep = "(";
  EXPECT_TRUE(read(roots, a).starts_with("Error: invalid grep pattern: ")) << read(roots, a);

  std::string s = "aéb";  // 4 bytes, the second character two of them
  // The limit counts bytes. Byte 2 falls inside the two-byte character, so the cut moves back to 1
  // and leaves valid UTF-8. With a match count of 0 the notice leaves that part out.
  truncate_to_max_chars(s, 2, 0);
  EXPECT_EQ(s, "a\n\n[... truncated at 2 chars]");
  s = "abcd";
  // Text exactly as long as the limit stays as it is.
  truncate_to_max_chars(s, 4, 0);
  EXPECT_EQ(s, "abcd");
}

TEST(ReadSource, NothingOutsideTheRootsIsRead) {
  Tree outside({{"outside.txt", "secret"}});
  Tree t({{"in.txt", "x"}, {"bad.txt", "\xff\n"}});
  // The link lies inside the root but its target does not, so a check of the path text alone would
  // let it through.
  fs::create_symlink(outside.path("outside.txt"), t.path("link.txt"));
  const std::vector<std::string> roots = {t.path()};
  // Climbs from the root to the real file, so this refusal cannot be put down to the file not
  // existing.
  const std::string rel_out = fs::relative(outside.path("outside.txt"), t.path()).string();
  for (const std::string& p : {std::string("../outside.txt"), rel_out, outside.path("outside.txt"),
                               std::string("link.txt"), std::string("missing")}) {
    // Missing and forbidden paths give the same text, so a reply does not reveal whether a file
    // outside the roots exists.
    EXPECT_EQ(read(roots, file(p)), "Error: file not found or access denied: " + p);
  }
  EXPECT_EQ(read(roots, file("bad.txt")), "Error reading file: stream did not contain valid UTF-8");
  EXPECT_EQ(read({}, file("in.txt")), "Error: file not found or access denied: in.txt");
}

TEST(ReadSource, RevisionReads) {
  ws_test::GitIsolation isolation;
  ws_test::ScratchRepo repo;
  write_text(repo.path() + "/a.txt", "hello\n");
  ws_test::git_ok(repo.path(), {"add", "a.txt"});
  repo.commit("add a");
  // The working copy now differs from the commit, so reading `hello` below proves that the text
  // comes from the revision.
  write_text(repo.path() + "/a.txt", "changed\n");
  const std::vector<std::string> roots = {repo.path()};
  ReadSourceArgs a = file("a.txt");
  a.rev = "HEAD";
  EXPECT_EQ(read(roots, a), "a.txt@HEAD  (1 lines)\nhello");
  a.rev = "nosuch";
  const std::string failed = read(roots, a);
  EXPECT_TRUE(failed.starts_with("Error reading a.txt@nosuch: ")) << failed;
  // The prefix that git puts before its error text is removed from the reply.
  EXPECT_EQ(failed.find("fatal: "), std::string::npos);
  // A revision that looks like an option stays a revision: no file is written.
  a.rev = "--output=" + repo.path() + "/written";
  EXPECT_TRUE(read(roots, a).starts_with("Error reading a.txt@--output=")) << read(roots, a);
  EXPECT_FALSE(fs::exists(repo.path() + "/written"));
  // With a revision the path is still held to the root: `x/../../a.txt` reduces to `../a.txt`,
  // which leaves it.
  for (const char* p : {"../a.txt", "/etc/passwd", "x/../../a.txt"}) {
    ReadSourceArgs b = file(p);
    b.rev = "HEAD";
    EXPECT_EQ(read(roots, b), std::string("Error: file not found or access denied: ") + p);
  }
  // Inside a revision a path is worked out as text: "x/.." stays in the root.
  ReadSourceArgs inside = file("x/../a.txt");
  inside.rev = "HEAD";
  EXPECT_EQ(read(roots, inside), "x/../a.txt@HEAD  (1 lines)\nhello");
  Tree plain({{"a.txt", "x"}});
  a = file("a.txt");
  a.rev = "HEAD";
  EXPECT_EQ(read({plain.path()}, a),
            "Error: rev-aware read requires a git repository as the active source root, but the "
            "current root is not a git work tree.");
}

std::string grep(const std::vector<std::string>& roots, const std::string& pattern, GrepOptions o = {}) {
  return grep_roots(roots, pattern, o);
}

TEST(Grep, ContextCapsAndOutputForm) {
  std::string main_rs;
  for (int i = 1; i <= 20; ++i) main_rs += i == 12 ? "    target  \t\n" : "other " + std::to_string(i) + "\n";
  Tree t({{"src/main.rs", main_rs.c_str()}, {"three.txt", "x x x\nx\nx\n"}});
  const std::vector<std::string> roots = {t.path()};
  GrepOptions o;
  o.context = 1;
  // A colon marks the matching line and a hyphen the lines of context around it.
  EXPECT_EQ(grep(roots, "target", o),
            "src/main.rs-11-other 11\nsrc/main.rs:12:    target\nsrc/main.rs-13-other 13");
  o = {};
  o.max_results = 2;
  o.context = 1;
  EXPECT_EQ(grep(roots, "x", o),
            "three.txt:1:x x x\nthree.txt:2:x\n\n(showing first 2 matches — pass max_results=None for all)");
  // The file has exactly three matching lines, so the notice tells that the cap was reached, not
  // that something was left out.
  o.max_results = 3;
  o.context = 0;
  EXPECT_TRUE(grep(roots, "x", o).ends_with("three.txt:3:x\n\n(showing first 3 matches — pass max_results=None for all)"));
  o.max_results = 0;
  EXPECT_EQ(grep(roots, "x", o), "three.txt:1:x x x\n\n(showing first 0 matches — pass max_results=None for all)");
  EXPECT_EQ(grep(roots, "TARGET"), "No matches for pattern 'TARGET'.");
  o = {};
  o.case_insensitive = true;
  EXPECT_EQ(grep(roots, "TARGET", o), "src/main.rs:12:    target");
  EXPECT_TRUE(grep(roots, "(").starts_with("Error: invalid regex pattern: "));
  EXPECT_EQ(grep({}, "x"), "Error: no source roots configured.");
  // The anchors apply to each line, not to the whole file, and `$` keeps `other 20` out.
  EXPECT_EQ(grep(roots, "^other 2$"), "src/main.rs:2:other 2");
  // Alternations of plain words take a substring search first; the lines are the automaton's.
  EXPECT_EQ(grep(roots, "nothing|target"), "src/main.rs:12:    target");
  EXPECT_EQ(grep(roots, "target|other 19"), "src/main.rs:12:    target\nsrc/main.rs:19:other 19");
  // A substring search for the words alone would miss the lines that the empty side matches. The
  // grouped pattern serves as the reference result.
  EXPECT_EQ(grep(roots, "nothing|"), grep(roots, "(?:nothing|)"));  // an empty side matches all
}

TEST(Grep, WalkSkipsHiddenIgnoredAndLinkedFiles) {
  ws_test::GitIsolation isolation;
  ws_test::ScratchRepo repo;
  const std::string r = repo.path();
  for (const char* f : {"keep.py", "vendor/v.py", "build/out.py", "notes.log", ".hidden.py",
                        "sub/deep.py", "sub/skip.tmp", "docs/keep.log"}) {
    fs::create_directories((fs::path(r) / f).parent_path());
    write_text(r + "/" + f, "needle\n");
  }
  // The last matching rule wins, so `docs/keep.log` is admitted again after `*.log` while
  // `notes.log` stays ignored.
  write_text(r + "/.gitignore", "build/\n*.log\n!docs/*.log\n");
  // Rules in a nested file apply below its own directory.
  write_text(r + "/sub/.ignore", "*.tmp\n");
  write_text(r + "/.git/info/exclude", "excluded.py\n");
  write_text(r + "/excluded.py", "needle\n");
  fs::create_symlink(r + "/keep.py", r + "/link.py");
  write_text(r + "/latin1.py", "needle caf\xe9\nneedle two\n");
  // The explicit length is needed because the text holds zero bytes: 2 for the byte-order mark, 12
  // for six letters and 2 for the line feed. Without it the string would end at the first zero.
  write_text(r + "/utf16.py", std::string("\xff\xfen\0e\0e\0d\0l\0e\0\n\0", 16));

  std::vector<std::string> files;
  // Returning true lets the walk go on to the next file.
  walk_source_files({r}, [&](const fs::path& p, const std::string&) {
    files.push_back(p.lexically_relative(r).generic_string());
    return true;
  });
  std::sort(files.begin(), files.end());
  // `link.py` is absent although its target lies inside the root, and `vendor` gets no special
  // treatment.
  EXPECT_EQ(files, (std::vector<std::string>{"docs/keep.log", "keep.py", "latin1.py", "sub/deep.py",
                                             "utf16.py", "vendor/v.py"}));

  GrepOptions o;
  // Above the seven matching lines in the tree, so the cap hides none of them.
  o.max_results = 50;
  const std::string all = grep({r}, "needle", o);
  // The invalid byte shows up as the replacement character, and the lines after it are still
  // searched. Reading a file is stricter and refuses such bytes.
  EXPECT_NE(all.find("latin1.py:1:needle caf\xef\xbf\xbd"), std::string::npos) << all;
  EXPECT_NE(all.find("latin1.py:2:needle two"), std::string::npos) << all;
  EXPECT_NE(all.find("utf16.py:1:needle"), std::string::npos) << all;

  // Reduces the output to sorted file names. It takes the text before the first colon of each
  // line, so it works only without context lines and for names without a colon.
  const auto matched_files = [&](const char* glob) {
    GrepOptions g;
    g.glob = glob;
    std::vector<std::string> names;
    std::string text = grep({r}, "needle", g);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      names.push_back(line.substr(0, line.find(':')));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    std::sort(names.begin(), names.end());
    // `latin1.py` matches on two lines. Removing neighbours that are equal needs the sort before
    // it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  // A glob without a slash matches the file name at any depth, hence `sub/deep.py`. A leading `!`,
  // as in the next check, leaves files out instead.
  EXPECT_EQ(matched_files("*.py"),
            (std::vector<std::string>{"keep.py", "latin1.py", "sub/deep.py", "utf16.py", "vendor/v.py"}));
  EXPECT_EQ(matched_files("!vendor/**"),
            (std::vector<std::string>{"docs/keep.log", "keep.py", "latin1.py", "sub/deep.py", "utf16.py"}));
  // An empty glob means no filter here, unlike in a listing, where it matches no file.
  EXPECT_EQ(matched_files("*"), matched_files(""));
  EXPECT_TRUE(grep({r}, "needle", GrepOptions{std::nullopt, "[", 0, false})
                  .starts_with("Error: invalid glob pattern '[': "));

  // A second root's files show their full path.
  Tree other({{"o.txt", "needle\n"}});
  EXPECT_NE(grep({r, other.path()}, "needle").find(other.path() + "/o.txt:1:needle"), std::string::npos);
}

TEST(Grep, IgnoreFilesAboveTheRootAndTheGlobalExcludesApply) {
  ws_test::GitIsolation isolation;
  ws_test::ScratchRepo repo;
  const std::string r = repo.path();
  TempDir config("quillet_xdg_");
  fs::create_directories(config.path() + "/git");
  // Git looks for the user's global excludes at `git/ignore` below XDG_CONFIG_HOME, so the file
  // needs this place and name.
  write_text(config.path() + "/git/ignore", "*.secret\n");
  testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  write_text(r + "/.gitignore", "*.gen\n");
  write_text(r + "/.ignore", "skipped/\n");
  for (const char* f : {"sub/a.txt", "sub/b.gen", "sub/c.secret", "sub/skipped/d.txt"}) {
    fs::create_directories((fs::path(r) / f).parent_path());
    write_text(r + "/" + f, "needle\n");
  }
  // Searching from the subdirectory still honours the files above it.
  EXPECT_EQ(grep({r + "/sub"}, "needle"), "a.txt:1:needle");
  // Outside a git repository .gitignore and the global excludes do not count; .ignore does.
  Tree plain({{".gitignore", "*.gen\n"}, {".ignore", "*.tmp\n"}, {"x.gen", "needle\n"},
              {"y.tmp", "needle\n"}});
  EXPECT_EQ(grep({plain.path()}, "needle"), "x.gen:1:needle");
}

TEST(IgnoreRules, GitignoreSyntax) {
  // `*.o` applies at any depth, the leading slash ties `top` to the root, and `dir/` matches
  // directories only. `**` also stands for no directory at all, so `a/b` matches. `!keep.o` has to
  // follow `*.o` to overrule it, and the backslash makes `#` a literal character.
  const IgnoreRules rules = IgnoreRules::parse("# c\n*.o\n/top\ndir/\na/**/b\n!keep.o\n\\#lit\n");
  using V = IgnoreRules::Verdict;
  struct Case {
    const char* path;
    bool is_dir;
    V verdict;
  };
  // None means that no rule matched, while Admit is an explicit exception. The path `c` gives None
  // because `# c` is a comment.
  const Case cases[] = {
      {"x.o", false, V::Ignore},      {"deep/x.o", false, V::Ignore}, {"keep.o", false, V::Admit},
      {"top", false, V::Ignore},      {"sub/top", false, V::None},    {"dir", true, V::Ignore},
      {"dir", false, V::None},        {"a/b", false, V::Ignore},      {"a/x/y/b", false, V::Ignore},
      {"#lit", false, V::Ignore},     {"c", false, V::None},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.match(c.path, c.is_dir), c.verdict) << c.path;
}

}  // namespace
}  // namespace tovlex::quillet::source
