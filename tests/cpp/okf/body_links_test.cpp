// Link extraction from note bodies: attachments, images inside links, path helpers.
#include "okf/body_links.h"

#include <gtest/gtest.h>

namespace tovlex::okf::links {
namespace {

BodyLinks scan(std::string_view body, const VaultConfig& config, std::string_view folder = "") {
  return scan_body_links(body, structure::scan_blocks(body), folder, config);
}

TEST(BodyLinksTest, AttachmentsAndImagesInsideLinks) {
  const VaultConfig obsidian = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  BodyLinks out = scan("## Media\n\n![chart](img/c.png) [![logo](l.png)](home.md) ![[Some.Name]] "
                       "[x](notes/readme) [m](mailto:a@b.c) [d](doc.pdf?x#y)\n",
                       obsidian);
  ASSERT_EQ(out.attachments.size(), 4u);
  EXPECT_EQ(out.attachments[0].target, "img/c.png");
  EXPECT_EQ(out.attachments[0].text, "chart");
  EXPECT_EQ(out.attachments[0].section, "Media");
  EXPECT_EQ(out.attachments[1].target, "l.png");
  EXPECT_EQ(out.attachments[1].text, "logo");
  EXPECT_EQ(out.attachments[2].target, "Some.Name");
  EXPECT_EQ(out.attachments[3].target, "doc.pdf");
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0].target, "home");

  const VaultConfig okf = VaultConfig::for_dialect(VaultDialect::Okf).config;
  EXPECT_TRUE(scan("![chart](img/c.png)\n", okf).attachments.empty());
}

TEST(BodyLinksTest, PathHelpers) {
  EXPECT_EQ(normalize_path("a/./b/../c"), "a/c");
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(percent_decode("My%20File"), "My File");
  EXPECT_EQ(percent_decode("bad%ff"), "bad%ff");  // not UTF-8 once decoded: left as written
  EXPECT_EQ(percent_decode("50%"), "50%");
  EXPECT_TRUE(is_note_target("notes/Idea"));
  EXPECT_TRUE(is_note_target("Idea.MD"));
  EXPECT_FALSE(is_note_target("Some.Name"));
  const WikiTarget w = split_wiki_target("Note\\", std::string_view(" Shown "));
  EXPECT_EQ(w.target, "Note");
  EXPECT_EQ(w.alias, "Shown");
  EXPECT_FALSE(w.fragment);
  auto first = first_wiki_link("![[skip]] and [[Beta#Intro|b]]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "Beta");
  EXPECT_EQ(first->fragment, "Intro");
}

// Wiki links where a bracket, bar or line feed sits where the link could end early or late.
TEST(BodyLinksTest, WikiLinkBoundaries) {
  struct Case {
    std::string_view text;
    std::optional<std::string> target;
    std::optional<std::string> alias;
  };
  const Case cases[] = {
      {"[[[a]]", "[a", std::nullopt},
      {"[[a|b|c]]", "a", "b|c"},
      {"[[a\n]] [[b]]", "b", std::nullopt},
      {"[[]] [[c]]", "c", std::nullopt},
      {"[[a|]]", "a", std::nullopt},
      {"[[a]b]] [[d]]", "d", std::nullopt},
      {"[[a|b\n]] [[e]]", "e", std::nullopt},
      {"\xff[[f|g]]", "f", "g"},  // not UTF-8 before the link
      {"[[\xc3\xa9|\xc3\xbc]]", "\xc3\xa9", "\xc3\xbc"},
      {"![[emb]] [[a|[b]]", "a", "[b"},
      {"[[a|b]c]]", std::nullopt, std::nullopt},
      {"no link [x] ]] [[", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<WikiTarget> got = first_wiki_link(c.text);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (!got) continue;
    EXPECT_EQ(got->target, *c.target);
    EXPECT_EQ(got->alias, c.alias);
  }
}

TEST(BodyLinksTest, SectionTypesFromDeclaredHeadingsBeforeBuiltInWords) {
  VaultConfig c = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  EXPECT_EQ(section_edge_type("Related references", c), "REFERENCES");
  EXPECT_EQ(section_edge_type("See also", c), std::nullopt);
  c.heading_edges = {{"See also", "RELATED"}, {"References", "CITES"}};
  EXPECT_EQ(section_edge_type("see ALSO", c), "RELATED");
  EXPECT_EQ(section_edge_type("References", c), "CITES");
  EXPECT_EQ(section_edge_type("Dependencies", c), "DEPENDS_ON");
}

}  // namespace
}  // namespace tovlex::okf::links
