/*
 * Checks how a LOAD CSV source text becomes an open file or a refusal, under unrestricted,
 * disabled and directory-bound access. The tests go through refusal, which turns the thrown error
 * into its text and, on success, hands back the resolved path. The texts are compared in full
 * because they are part of the expected behaviour. Files, links and directories are laid out in
 * temporary directories before the access under test is used on them.
 */
#include "engine/languages/cypher/executor/load_csv/load_csv_source.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::cypher {
namespace {

namespace fs = std::filesystem;

// The refusal text, or nothing when the source resolves (then `path` is set).
std::optional<std::string> refusal(std::string_view source, const LoadCsvAccess& access,
                                   std::string* path = nullptr) {
  try {
    LoadCsvSource resolved = load_csv_open_source(source, access);
    // Set on success only; after a refusal the caller's string keeps its old content.
    if (path != nullptr) *path = resolved.path();
    return std::nullopt;
  } catch (const EngineError& e) {
    return std::string(e.message());
  }
}

// The stream closes when the function returns, so a caller can open the file straight away.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(LoadCsvSource, SchemesAndEmptyPathsAreRefusedWithTheirTexts) {
  const LoadCsvAccess any = LoadCsvAccess::unrestricted();
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"HTTPS://example.org/a.csv",
       "LOAD CSV cannot read over HTTP(S): HTTPS://example.org/a.csv. The tovlex engine is "
       "deliberately network-free — it carries no HTTP client, so there is nothing to fetch "
       "with. Download the file first and load it with `LOAD CSV FROM "
       "'file:///path/to/file.csv'`, or fetch and parse it in your own code (for example pandas "
       "`read_csv(url)`) and pass the rows in as a parameter."},
      {"http://x", "LOAD CSV cannot read over HTTP(S): http://x. The tovlex engine is "
                   "deliberately network-free — it carries no HTTP client, so there is nothing "
                   "to fetch with. Download the file first and load it with `LOAD CSV FROM "
                   "'file:///path/to/file.csv'`, or fetch and parse it in your own code (for "
                   "example pandas `read_csv(url)`) and pass the rows in as a parameter."},
      {"file://server/data/x.csv",
       "LOAD CSV does not support host-qualified file URLs: file://server/data/x.csv. Use a "
       "local path — `file:///absolute/path.csv` (three slashes) or a plain relative path."},
      {"FILE://", "LOAD CSV does not support host-qualified file URLs: FILE://. Use a local "
                  "path — `file:///absolute/path.csv` (three slashes) or a plain relative path."},
      {"s3://bucket/x.csv",
       "LOAD CSV does not support the `s3:` URL scheme: s3://bucket/x.csv. Supported sources are "
       "`file://` URLs and plain local filesystem paths."},
      {"git+ssh:repo", "LOAD CSV does not support the `git+ssh:` URL scheme: git+ssh:repo. "
                       "Supported sources are `file://` URLs and plain local filesystem paths."},
      {"", "LOAD CSV FROM was given an empty path"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.source, any), c.message) << c.source;
}

TEST(LoadCsvSource, PlainPathsAndFileUrlsResolveToTheCanonicalFile) {
  TempDir dir("load_csv_src_");
  write_file(dir.child("a.csv"), "x\n");
  const std::string canonical = fs::canonical(dir.child("a.csv")).string();
  const LoadCsvAccess any = LoadCsvAccess::unrestricted();
  for (const std::string& source :
       {dir.child("a.csv"), "file://" + dir.child("a.csv"), "File://" + dir.child("a.csv"),
        dir.path() + "/./a.csv"}) {
    std::string path;
    EXPECT_EQ(refusal(source, any, &path), std::nullopt) << source;
    EXPECT_EQ(path, canonical) << source;
  }
  // A drive-letter path and a path with a late colon are plain paths: they fail as missing files.
  EXPECT_EQ(refusal("C:/data/x.csv", any),
            "LOAD CSV cannot open C:/data/x.csv: No such file or directory");
  EXPECT_EQ(refusal("./dir:x.csv", any),
            "LOAD CSV cannot open ./dir:x.csv: No such file or directory");
  // The explicit length keeps the bytes behind the NUL; from the bare literal the string would
  // stop at "a". System calls would stop there too and open a different file, hence the separate
  // refusal.
  EXPECT_EQ(refusal(std::string("a\0b", 3), any),
            "LOAD CSV cannot open " + std::string("a\0b", 3) + ": the path contains a NUL byte");
}

TEST(LoadCsvSource, DisabledAccessRefusesEveryFile) {
  TempDir dir("load_csv_src_");
  // The file exists, so the refusal must come from the access mode and not from a missing file.
  write_file(dir.child("a.csv"), "x\n");
  const std::optional<std::string> text = refusal(dir.child("a.csv"), LoadCsvAccess::disabled());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, load_csv_disabled_message());
  EXPECT_NE(text->find("not enabled for this connection"), std::string::npos);
  // The scheme checks still come first.
  EXPECT_NE(refusal("s3://b/x", LoadCsvAccess::disabled())->find("URL scheme"), std::string::npos);
}

TEST(LoadCsvSource, ImportDirectoryOpensOnlyRegularFilesBeneathIt) {
  TempDir root("load_csv_imp_");
  const std::string imp = root.child("imp");
  fs::create_directories(imp + "/sub");
  write_file(imp + "/a.csv", "x\n");
  write_file(imp + "/sub/b.csv", "y\n");
  // A real file outside the import directory: the links to it resolve, so their refusal is about
  // where they lead.
  write_file(root.child("outside.csv"), "secret\n");
  // A relative link target is resolved from the link's own directory, so this one climbs out of
  // imp into root.
  fs::create_symlink("../outside.csv", imp + "/link_out");
  fs::create_symlink(root.child("outside.csv"), imp + "/abs_link_out");
  fs::create_symlink("a.csv", imp + "/link_in");
  fs::create_directory_symlink(root.path(), imp + "/dir_link_out");
  // Both the resolved paths and the refusal text use the canonical directory, which can differ
  // from imp when the temporary directory is itself reached through a link.
  const std::string canonical = fs::canonical(imp).string();
  const LoadCsvAccess access = LoadCsvAccess::directory(imp);

  struct Accepted {
    std::string source;
    std::string file;
  };
  // Relative sources start from the import directory, not the working directory. ".." and links
  // are allowed as long as the result stays inside, and the resolved path names the target:
  // link_in gives a.csv.
  const Accepted accepted[] = {
      {"a.csv", "a.csv"},
      {"sub/b.csv", "sub/b.csv"},
      {"sub/../a.csv", "a.csv"},
      {"link_in", "a.csv"},
      {imp + "/a.csv", "a.csv"},
      {"file://" + imp + "/sub/b.csv", "sub/b.csv"},
  };
  for (const Accepted& c : accepted) {
    std::string path;
    EXPECT_EQ(refusal(c.source, access, &path), std::nullopt) << c.source;
    EXPECT_EQ(path, canonical + "/" + c.file) << c.source;
  }

  // Outside, missing and not-a-file all get one text, so nothing is learnt about what exists.
  const std::string refused[] = {"../outside.csv", "link_out", "abs_link_out",
                                 "dir_link_out/outside.csv", root.child("outside.csv"),
                                 "missing.csv", "sub", ".", "/etc/passwd"};
  for (const std::string& source : refused) {
    EXPECT_EQ(refusal(source, access),
              "LOAD CSV is restricted to " + canonical + " on this server, and " + source +
                  " is not a readable file inside it. Move the file into the import directory.")
        << source;
  }

  // The argument is evaluated outside refusal's try block, so building the access must not throw
  // for a missing directory; the error appears when a source is opened. The text names the
  // directory as configured, since a missing one has no canonical form.
  EXPECT_EQ(refusal("a.csv", LoadCsvAccess::directory(root.child("nope"))),
            "the configured LOAD CSV import directory " + root.child("nope") +
                " is not readable: No such file or directory");
}

TEST(LoadCsvSource, StripPrefixIgnoresCaseOfLettersOnly) {
  EXPECT_EQ(strip_prefix_ignore_ascii_case("HtTp://x", "http://"), "x");
  // Same length as the prefix and different in the last character. No match gives nullopt, which
  // stays distinct from the empty remainder of a full match below.
  EXPECT_EQ(strip_prefix_ignore_ascii_case("http:/x", "http://"), std::nullopt);
  EXPECT_EQ(strip_prefix_ignore_ascii_case("a", "ab"), std::nullopt);
  EXPECT_EQ(strip_prefix_ignore_ascii_case("ab", "ab"), "");
}

}  // namespace
}  // namespace tovlex::cypher
