// The pure steps behind the folder, tag-label and attachment phases: tag matching and filing,
// attachment resolution and media types, and folder index reading.
#include <gtest/gtest.h>

#include "okf/attachments.h"
#include "okf/body_links.h"
#include "okf/build/folders.h"
#include "okf/build/tag_labels.h"
#include "okf/tags.h"

namespace tovlex::okf {
namespace {

std::map<std::string, TagLabelRule> rules(std::initializer_list<std::string> patterns) {
  std::map<std::string, TagLabelRule> out;
  for (const std::string& p : patterns) {
    out[p] = TagLabelRule{p.substr(0, p.size() - 1), "L_" + p, "E"};
  }
  return out;
}

TEST(VaultShapeTest, TagLabelMatching) {
  // Two of the prefixes overlap, so "intent/sub/x" fits both and shows which one is preferred. The
  // last one holds a letter that lower-casing does not turn into "ss".
  const auto table = rules({"intent/*", "intent/sub/*", "été/*", "straße/*"});
  struct Case {
    std::string tag;
    std::optional<std::string> rule;
    std::string rest;
  };
  const Case cases[] = {
      {"intent/sub/x", "intent/sub/*", "x"},  // the longer prefix wins
      {"Intent/Buy", "intent/*", "Buy"},      // case folded, rest as written
      {"INTENT/SUB/Y", "intent/sub/*", "Y"},
      {"intent/", std::nullopt, ""},  // the prefix alone names nothing
      {"inten", std::nullopt, ""},
      {"intentx/y", std::nullopt, ""},
      {"ÉTÉ/Juin", "été/*", "Juin"},  // letters past ASCII fold by the Unicode mapping
      // one character whose lower case differs in length does not match two others
      {"STRASSE/x", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto m = match_tag_label(table, c.tag);
    ASSERT_EQ(m.has_value(), c.rule.has_value());
    // Cases that expect no match end here; the assertion above has already confirmed that both
    // sides are empty.
    if (!m) continue;
    EXPECT_EQ(*m->rule_key, *c.rule);
    EXPECT_EQ(m->rest, c.rest);
  }
  // Equal prefixes under two keys: the later key wins.
  std::map<std::string, TagLabelRule> twins{{"a/*", {"a/", "A1", "E"}}, {"b/*", {"a/", "A2", "E"}}};
  EXPECT_EQ(*match_tag_label(twins, "a/x")->rule_key, "b/*");
}

TEST(VaultShapeTest, InlineTagsAreFiledUnderTheSmallestItem) {
  VaultConfig config;
  config.tag_labels = rules({"intent/*"});
  std::vector<PropEntry> section_props;
  std::vector<PropEntry> chunk_props;
  std::vector<PropEntry> string_props{{"tags", Value::string("fixed")}};
  // Each owner has an id, a byte range and a pointer to the property list that `file_tags` writes
  // into, so the lists must outlive the call. The chunk's range 10 to 50 lies inside the section's
  // 0 to 100, and a tag at 20 belongs to the chunk because it is the smaller of the two.
  std::vector<TagOwner> owners{{"n#S", 0, 100, &section_props},
                               {"n#S~1", 10, 50, &chunk_props},
                               {"n#T", 200, 300, &string_props}};
  const std::vector<TagSpan> spans{{"intent/a", 20, 29},   // chunk, not section
                                   {"intent/a", 30, 39},   // again: filed once, matched twice
                                   {"other", 60, 66},      // section only
                                   {"intent/b", 150, 159}, // no item: the note
                                   {"intent/c", 210, 219}};  // "tags" holds a String
  // Of the three list entries only "intent/d" gives a match: the number is not a string, and "x"
  // fits no rule.
  const std::vector<PropEntry> front{
      {"tags", Value::list(std::vector<Value>{Value::string("intent/d"), Value::int64(3),
                                              Value::string("x")})}};
  std::vector<TagLabelMatch> m = file_tags(spans, front, owners, config);
  // Four matches come from the spans, with "intent/a" counted twice, and one from the front
  // matter. "other" is filed as a tag but fits no rule.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].owner, "n#S~1");
  EXPECT_EQ(m[1].owner, "n#S~1");
  EXPECT_EQ(m[2].owner, std::nullopt);
  EXPECT_EQ(m[2].value, "b");
  // The match is still owned by the item although its `tags` property holds a plain string. That
  // string is left as it was, so the tag is not stored there.
  EXPECT_EQ(m[3].owner, "n#T");
  EXPECT_EQ(m[4].value, "d");
  EXPECT_EQ(m[4].owner, std::nullopt);
  ASSERT_EQ(chunk_props.size(), 1u);
  // The `tags` property is created when the item has none, and a repeated tag is stored once even
  // though both uses were matched.
  EXPECT_EQ(chunk_props[0].value, Value::list(std::vector<Value>{Value::string("intent/a")}));
  ASSERT_EQ(section_props.size(), 1u);
  EXPECT_EQ(section_props[0].value, Value::list(std::vector<Value>{Value::string("other")}));
  EXPECT_EQ(string_props[0].value, Value::string("fixed"));

  // A front-matter `tags` that is one String is not a list of tags.
  const std::vector<PropEntry> single{{"tags", Value::string("intent/x")}};
  std::vector<TagOwner> none;
  EXPECT_TRUE(file_tags({}, single, none, config).empty());
}

// The highest count wins, 3 over 1 for "Graph". On a tie the variant first in key order is taken,
// which keeps the result independent of the order in which tags were seen. With an empty or null
// map the given name is returned unchanged.
TEST(VaultShapeTest, MostFrequentVariant) {
  const std::map<std::string, std::uint64_t> graph{{"Graph", 3}, {"graph", 1}};
  const std::map<std::string, std::uint64_t> tie{{"b", 2}, {"a", 2}};
  const std::map<std::string, std::uint64_t> empty;
  EXPECT_EQ(most_frequent_variant("x", &graph), "Graph");
  EXPECT_EQ(most_frequent_variant("x", &tie), "a");
  EXPECT_EQ(most_frequent_variant("x", &empty), "x");
  EXPECT_EQ(most_frequent_variant("x", nullptr), "x");
}

std::vector<WalkEntry> entries(std::initializer_list<std::string> paths) {
  std::vector<WalkEntry> out;
  for (const std::string& p : paths) out.push_back(WalkEntry{std::nullopt, p, "/v/" + p, 1});
  return out;
}

TEST(VaultShapeTest, AttachmentResolution) {
  using K = AttachmentResolution::Kind;
  struct Case {
    std::vector<std::string> files;
    std::string note_path;
    std::string target;
    K kind;
    std::string found;  // the entry's path when resolved, else the root path
  };
  // A relative target is first tried from the note's folder, so "img/a.png" in notes/day.md finds
  // "notes/img/a.png" before the one at the root. A leading slash starts at the root instead. When
  // no path fits, the bare filename is searched for: one hit resolves, two are ambiguous. An exact
  // path ends the search early, so "x.png" at the root is not ambiguous with "sub/x.png". Upper
  // and lower case must match.
  const Case cases[] = {
      {{"notes/img/a.png", "img/a.png"}, "notes/day.md", "img/a.png", K::Resolved,
       "notes/img/a.png"},
      {{"notes/img/a.png", "img/a.png"}, "day.md", "img/a.png", K::Resolved, "img/a.png"},
      {{"notes/img/a.png", "img/a.png"}, "notes/day.md", "/img/a.png", K::Resolved, "img/a.png"},
      {{"notes/img/a.png"}, "notes/day.md", "/a.png", K::Resolved, "notes/img/a.png"},  // by name
      {{"x.png"}, "a/b/n.md", "../../x.png", K::Resolved, "x.png"},
      // climbing past the root stops at the root: never a path outside the vault
      {{"x.png"}, "a/b/n.md", "../../../x.png", K::Resolved, "x.png"},
      {{}, "a/n.md", "../../../etc/passwd", K::Missing, "etc/passwd"},
      {{}, "n.md", "/etc/passwd", K::Missing, "etc/passwd"},
      {{"pics/p.png"}, "n.md", "./pics//p.png", K::Resolved, "pics/p.png"},
      {{"assets/2024/photo.png"}, "n.md", "photo.png", K::Resolved, "assets/2024/photo.png"},
      {{"x.png", "sub/x.png"}, "n.md", "x.png", K::Resolved, "x.png"},
      {{"a/photo.png", "b/photo.png"}, "n.md", "photo.png", K::Ambiguous, "photo.png"},
      {{"a/photo.png", "b/photo.png"}, "n.md", "a/photo.png", K::Resolved, "a/photo.png"},
      {{"pics/photo.png"}, "n.md", "pics/Photo.PNG", K::Missing, "pics/Photo.PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note_path + " -> " + c.target);
    std::vector<WalkEntry> files;
    for (const std::string& f : c.files) files.push_back(WalkEntry{std::nullopt, f, f, 1});
    const AttachmentIndex index(files);
    AttachmentResolution r = resolve_attachment(index, note_folder(c.note_path), c.target);
    // Fatal on purpose: the next line reads `r.entry` when the kind is Resolved, which makes sense
    // only if the kind is the expected one.
    ASSERT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.kind == K::Resolved ? r.entry->rel_path : r.root_path, c.found);
  }
  const auto two = entries({"a/photo.png", "b/photo.png"});
  // The index is a temporary that ends with this statement while `r` is read afterwards, so a
  // result must not refer to storage owned by the index. The walked entries stay alive in `two`.
  AttachmentResolution r = resolve_attachment(AttachmentIndex(two), "", "photo.png");
  // The message names every candidate, so the author of the note can see which paths to choose
  // from.
  EXPECT_EQ(unresolved_attachment_text(r),
            "missing attachment `photo.png`: the filename matches `a/photo.png`, `b/photo.png` "
            "\u2014 qualify it");
}

TEST(VaultShapeTest, MediaTypesAndLabels) {
  struct Case {
    std::string path;
    std::string mime;
    std::string label;
  };
  // The label follows from the media type, not the extension: PNG, JPEG, GIF and WebP are Image,
  // while SVG and HEIC are Attachment even though their types begin with "image/". Only the last
  // extension counts, so "archive.tar.gz" is read as gz, and its case is ignored. A missing or
  // unlisted extension falls back to the generic binary type.
  const Case cases[] = {
      {"a/x.png", "image/png", "Image"},
      {"scan.JPEG", "image/jpeg", "Image"},
      {"g.gif", "image/gif", "Image"},
      {"w.webp", "image/webp", "Image"},
      {"logo.svg", "image/svg+xml", "Attachment"},
      {"i.heic", "image/heic", "Attachment"},
      {"archive.tar.gz", "application/gzip", "Attachment"},
      {"README", "application/octet-stream", "Attachment"},
      {"old.doc", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "Attachment"},
      {"f.woff", "application/octet-stream", "Attachment"},
      {"dir.v2/file", "application/octet-stream", "Attachment"},  // the dot is the folder's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string_view mime = media_type_for_extension(attachment_extension(c.path));
    EXPECT_EQ(mime, c.mime);
    EXPECT_EQ(attachment_label(mime), c.label);
  }
}

TEST(VaultShapeTest, FolderIndexText) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> description;
  };
  // The title is the first heading, the description the first non-blank line that is not a
  // heading, and either may come first. A heading takes one to six hashes followed by a space, a
  // tab or the line's end, so "#tag line" and seven hashes are plain text. A bare "#" gives an
  // empty title, which differs from no title at all. Front matter is not treated specially, so its
  // "---" becomes the description, and closing hashes stay in the title.
  const Case cases[] = {
      {"# Projects\nA sentence.\n", "Projects", "A sentence."},
      {"#\n# Later\n", "", std::nullopt},  // the first heading counts even when bare
      {"#tag line\n## Sub\n", "Sub", "#tag line"},
      {"---\ntitle: x\n---\n# H", "H", "---"},
      {"####### seven\r\n  ## Two ##  \r\n", "Two ##", "####### seven"},
      {"\n\n  text only", std::nullopt, "text only"},
      {"#\tTabbed", "Tabbed", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FolderIndexText out = read_folder_index_text(c.text);
    EXPECT_EQ(out.title, c.title);
    EXPECT_EQ(out.description, c.description);
  }
}

}  // namespace
}  // namespace tovlex::okf
