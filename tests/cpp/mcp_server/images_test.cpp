/*
 * Runs `fetch_images_result` against a small directory tree on disk and compares the JSON it
 * returns, mostly by exact text. Four of the tests build their own `Vault`; the other two need no
 * files and pass an empty root list or call `base64_encode` directly. A reply holds one image
 * block per delivered item, then a text block that names what was delivered or refused, which is
 * why `last_text` reads the end of `content`. In these tests `isError` is true when nothing was
 * delivered, so a mixed call still counts as a success.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/util/temp_dir.h"
#include "mcp_server/tools/fetch_images.h"

namespace tovlex::mcp_server {
namespace {

// Both rules are the tails of refusal messages and are compared literally, so rewording them in
// the tool means rewording them here.
constexpr std::string_view kPathRule = "`fetch_images` takes vault-relative paths or `Image` node ids";
constexpr std::string_view kTypeRule = "only png, jpeg, gif and webp are delivered";

// A tiny PNG signature with a few bytes after it; the tool reads bytes, not pictures.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-data";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF";

// `dir` is the one root the tool may read; `outside` is deliberately absent from `roots`, so a
// file reached there is an escape.
struct Vault {
  TempDir dir{"fetch_images_"};
  TempDir outside{"fetch_images_outside_"};
  std::vector<std::string> roots;
  // Directories come before the files in them, because an `ofstream` does not create a missing
  // parent and would fail silently.
  Vault() {
    std::filesystem::create_directories(dir.child("img"));
    write("a.png", kPng);
    write("img/photo.PNG", kPng);
    write("img/b.jpg", kJpeg);
    write("b.svg", "<svg/>");
    write("notes.md", "# x");
    // Exactly 100 bytes, the number the cap tests count on. The content is no real PNG, yet it is
    // delivered: the extension decides the type.
    write("big.png", std::string(100, 'x'));
    // A directory with an image extension passes the type rule, so it has to be caught at the file
    // lookup.
    std::filesystem::create_directories(dir.child("dir.png"));
    std::ofstream(outside.child("secret.png"), std::ios::binary) << kPng;
    std::filesystem::create_symlink(outside.child("secret.png"), dir.child("link.png"));
    roots = {dir.path()};
  }
  // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
  // disk before the next call. Binary mode keeps them unaltered.
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir.child(rel), std::ios::binary) << bytes;
  }
  Json call(const Json& args, const ImageCaps& caps = {}) { return fetch_images_result(args, caps, roots); }
};

// Needs at least one block in `content`, since `back()` does not check for an empty array.
std::string last_text(const Json& result) { return result["content"].back()["text"].get<std::string>(); }

// A bad argument fails the whole call with a single text block, even when another item is valid,
// as in `["a.png", 3]`. The offending value is echoed as JSON, so the string "9" keeps its quotes.
TEST(FetchImages, ArgumentErrors) {
  Vault v;
  struct Case {
    std::string args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{}", "fetch_images: `items` must be a list of vault-relative paths or `Image` ids"},
      {R"({"items": "a.png"})", "fetch_images: `items` must be a list of vault-relative paths or `Image` ids"},
      {R"({"items": []})", "fetch_images: `items` must name at least one image"},
      {R"({"items": ["a.png", 3]})", "fetch_images: `items` entries must be strings; found 3"},
      {R"({"items": ["a.png"], "max_bytes": 0})", "fetch_images: `max_bytes` must be a positive integer; found 0"},
      {R"({"items": ["a.png"], "max_bytes": 2.5})", "fetch_images: `max_bytes` must be a positive integer; found 2.5"},
      {R"({"items": ["a.png"], "max_bytes": "9"})", "fetch_images: `max_bytes` must be a positive integer; found \"9\""},
  };
  for (const Case& k : cases) {
    const Json r = v.call(Json::parse(k.args));
    EXPECT_EQ(r["isError"], true) << k.args;
    // Stops here on a wrong size, before `last_text` reaches into the array.
    ASSERT_EQ(r["content"].size(), 1u) << k.args;
    EXPECT_EQ(last_text(r), k.text) << k.args;
  }
  // A call with no arguments object gets the same answer as an empty one.
  EXPECT_EQ(last_text(fetch_images_result(std::nullopt, {}, v.roots)),
            "fetch_images: `items` must be a list of vault-relative paths or `Image` ids");
  // null counts as absent.
  EXPECT_EQ(v.call(Json::parse(R"({"items": ["a.png"], "max_bytes": null})"))["isError"], false);
}

// An item is reported under the first rule it breaks, so the rows also fix the order: path form,
// then type, then lookup. `img/noext` does not exist, yet it gets the extension message because
// type is checked before the disk.
TEST(FetchImages, RefusalRulesInOrder) {
  Vault v;
  // A missing file, a directory and a link out of the root share this text, so the reply does not
  // tell them apart.
  const std::string not_found = "not found under the server's source root (paths are vault-relative)";
  struct Case {
    std::string item;
    std::string reason;  // empty: delivered
  };
  // Near misses mark the edges of the rules. `c:x.png` has no slash after the colon and is not
  // absolute; `..b` merely starts with dots; `.png` is a name without an extension; the trailing
  // space in `a.png ` stays part of the extension. The length 10 (5 + 1 + 4) keeps the bytes after
  // the NUL in the string.
  const std::vector<Case> cases = {
      {"   ", fmt::format("empty path: {}", kPathRule)},
      {"file:a.png", fmt::format("`file:` URLs are refused: {}", kPathRule)},
      {"/x.png", fmt::format("absolute paths are refused: {}", kPathRule)},
      {"\\x.png", fmt::format("absolute paths are refused: {}", kPathRule)},
      {"~/x.png", fmt::format("absolute paths are refused: {}", kPathRule)},
      {"C:/x.png", fmt::format("absolute paths are refused: {}", kPathRule)},
      {"C:\\x.png", fmt::format("absolute paths are refused: {}", kPathRule)},
      {"c:x.png", not_found},
      {"../x.png", fmt::format("`..` path segments are refused: {}", kPathRule)},
      {"a/../a.png", fmt::format("`..` path segments are refused: {}", kPathRule)},
      {"a\\..\\a.png", fmt::format("`..` path segments are refused: {}", kPathRule)},
      {"a/..b/c.png", not_found},
      {"img/noext", fmt::format("no file extension, so the type is unknown: {}", kTypeRule)},
      {".png", fmt::format("no file extension, so the type is unknown: {}", kTypeRule)},
      {"x.", fmt::format("no file extension, so the type is unknown: {}", kTypeRule)},
      {"b.svg", fmt::format("`image/svg+xml` is not delivered: {}", kTypeRule)},
      {"notes.md", fmt::format("`.md` is not a delivered image type: {}", kTypeRule)},
      {"a.png ", fmt::format("`.png ` is not a delivered image type: {}", kTypeRule)},
      {"missing.png", not_found},
      {"dir.png", not_found},
      {"link.png", not_found},  // a link out of the root
      {std::string("b.svg\0.png", 10), not_found},
      {"img/photo.PNG", ""},
      {"img/b.jpg", ""},
  };
  for (const Case& k : cases) {
    const Json r = v.call(Json{{"items", Json::array({k.item})}});
    if (k.reason.empty()) {
      EXPECT_EQ(r["isError"], false) << k.item;
      // `photo.PNG` gets here too, so the extension is matched without regard to case.
      EXPECT_EQ(r["content"][0]["type"], "image") << k.item;
    } else {
      EXPECT_EQ(r["isError"], true) << k.item;
      EXPECT_EQ(last_text(r), fmt::format("fetch_images: no image was delivered.\n- refused `{}`: {}", k.item, k.reason))
          << k.item;
    }
  }
}

TEST(FetchImages, MixedCallDeliversAndSummarises) {
  Vault v;
  const Json r = v.call(Json{{"items", {"a.png", "b.svg"}}});
  EXPECT_EQ(r["isError"], false);
  // One image and the summary: a refused item adds a line of text but no block of its own.
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][0], (Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64_encode(kPng)}}));
  // `kPng` is 8 + 9 = 17 bytes; the size reported is that of the file, not of its longer base64
  // form.
  EXPECT_EQ(last_text(r), fmt::format("fetch_images: 1 delivered, 1 refused.\n- delivered `a.png` (image/png, {} bytes)\n"
                                      "- refused `b.svg`: `image/svg+xml` is not delivered: {}\n",
                                      kPng.size(), kTypeRule));
  // The same file twice is two deliveries.
  EXPECT_EQ(v.call(Json{{"items", {"a.png", "a.png"}}})["content"].size(), 3u);
}

TEST(FetchImages, Caps) {
  Vault v;
  ImageCaps caps;
  // The three refused `b.svg` items use up the count, so both `a.png` items are over the limit and
  // the call delivers nothing.
  caps.max_items = 3;
  // Items past the per-call count are refused whatever happened before them.
  const Json r = v.call(Json{{"items", {"b.svg", "b.svg", "b.svg", "a.png", "a.png"}}}, caps);
  EXPECT_NE(last_text(r).find("- refused `a.png`: over the per-call limit of 3 images; request it in another call"),
            std::string::npos);
  EXPECT_EQ(r["isError"], true);

  // A file exactly at the per-image cap passes; one byte less does not; max_bytes only lowers.
  caps = {};
  // The lower limit wins: 1000 leaves the cap at 100 and the file passes, while 99 replaces it and
  // the same file is refused.
  caps.max_bytes_per_image = 100;
  EXPECT_EQ(v.call(Json{{"items", {"big.png"}}}, caps)["isError"], false);
  EXPECT_EQ(v.call(Json{{"items", {"big.png"}}, {"max_bytes", 1000}}, caps)["isError"], false);
  EXPECT_EQ(last_text(v.call(Json{{"items", {"big.png"}}, {"max_bytes", 99}}, caps)),
            "fetch_images: no image was delivered.\n- refused `big.png`: 100 bytes exceeds the per-image cap of 99 bytes");

  // The total cap counts what was delivered before.
  caps = {};
  // The first file brings the total to 100, within 150; the second would make 200 and is refused,
  // which leaves one image and the summary.
  caps.max_total_bytes = 150;
  const Json two = v.call(Json{{"items", {"big.png", "big.png"}}}, caps);
  EXPECT_EQ(two["content"].size(), 2u);
  EXPECT_NE(last_text(two).find("- refused `big.png`: 100 bytes would take this call past the 150-byte total cap "
                                "(100 bytes already delivered)\n"),
            std::string::npos);
}

// With no root to search, a valid path ends as an ordinary refusal.
TEST(FetchImages, NoRootsFindsNothing) {
  const Json r = fetch_images_result(Json{{"items", {"a.png"}}}, {}, {});
  EXPECT_EQ(r["isError"], true);
  EXPECT_NE(last_text(r).find("not found under the server's source root"), std::string::npos);
}

TEST(FetchImages, Base64) {
  // Lengths 1, 2 and 3 cover two, one and no padding characters. The last row has bytes above
  // 0x7F, which would encode wrongly if they were sign-extended, and expects `/` from the standard
  // alphabet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\xfd", 3), "//79"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(base64_encode(cases[i].first), cases[i].second);
  // Long input: no line breaks.
  EXPECT_EQ(base64_encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tovlex::mcp_server
