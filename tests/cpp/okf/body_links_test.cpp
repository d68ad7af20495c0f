// Link extraction from note bodies: attachments, images inside links, path helpers.
#include "okf/body_links.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/utf8.h"

namespace tovlex::okf::links {
namespace {

// Scans the blocks and the links of the same body text, so the block positions always belong to
// the text being read. keys_of_full_scan takes its reference answer from here, and the folder
// defaults to empty for tests whose links don't depend on where the note lies.
BodyLinks scan(std::string_view body, const VaultConfig& config, std::string_view folder = "") {
  return scan_body_links(body, structure::scan_blocks(body), folder, config);
}

TEST(BodyLinksTest, AttachmentsAndImagesInsideLinks) {
  const VaultConfig obsidian = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  BodyLinks out = scan("## Media\n\n![chart](img/c.png) [![logo](l.png)](home.md) ![[Some.Name]] "
                       "[x](notes/readme) [m](mailto:a@b.c) [d](doc.pdf?x#y)\n",
                       obsidian);
  // The body holds seven link constructs. Four become attachments: the chart, the logo, the embed
  // and the PDF. The size is asserted before any indexing, since a shorter list would be read past
  // its end.
  ASSERT_EQ(out.attachments.size(), 4u);
  EXPECT_EQ(out.attachments[0].target, "img/c.png");
  EXPECT_EQ(out.attachments[0].text, "chart");
  EXPECT_EQ(out.attachments[0].section, "Media");
  // The image inside the link text is reported on its own, and the link around it still counts as
  // a note link to "home".
  EXPECT_EQ(out.attachments[1].target, "l.png");
  EXPECT_EQ(out.attachments[1].text, "logo");
  EXPECT_EQ(out.attachments[2].target, "Some.Name");
  // The query and the fragment are cut off: "doc.pdf?x#y" gives "doc.pdf".
  EXPECT_EQ(out.attachments[3].target, "doc.pdf");
  ASSERT_EQ(out.links.size(), 1u);
  // "home.md" loses its extension. The Markdown link to "notes/readme", which has no extension,
  // and the mailto link end up in neither list.
  EXPECT_EQ(out.links[0].target, "home");

  const VaultConfig okf = VaultConfig::for_dialect(VaultDialect::Okf).config;
  // The same image gives no attachment under the Okf dialect.
  EXPECT_TRUE(scan("![chart](img/c.png)\n", okf).attachments.empty());
}

TEST(BodyLinksTest, PathHelpers) {
  EXPECT_EQ(normalize_path("a/./b/../c"), "a/c");
  // A ".." with nothing before it to cancel is dropped, so the path can't climb above its start.
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(percent_decode("My%20File"), "My File");
  EXPECT_EQ(percent_decode("bad%ff"), "bad%ff");  // not UTF-8 once decoded: left as written
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(percent_decode("50%"), "50%");
  EXPECT_TRUE(is_note_target("notes/Idea"));
  EXPECT_TRUE(is_note_target("Idea.MD"));
  // A dot followed by something other than "md" rules the target out as a note, which agrees with
  // the embed of Some.Name landing among the attachments above.
  EXPECT_FALSE(is_note_target("Some.Name"));
  // The target ends in one backslash, as is left when an escaped bar is split at the bar. It is
  // dropped, and the alias loses its outer spaces.
  const WikiTarget w = split_wiki_target("Note\\", std::string_view(" Shown "));
  EXPECT_EQ(w.target, "Note");
  EXPECT_EQ(w.alias, "Shown");
  EXPECT_FALSE(w.fragment);
  // The embed is passed over, so the first link is the second bracket pair, split into target,
  // fragment and alias.
  auto first = first_wiki_link("![[skip]] and [[Beta#Intro|b]]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "Beta");
  EXPECT_EQ(first->fragment, "Intro");
}

// Wiki links where a bracket, bar or line feed sits where the link could end early or late.
TEST(BodyLinksTest, WikiLinkBoundaries) {
  // An empty target means that no link may be found in the text; an empty alias means that the
  // link has none.
  struct Case {
    std::string_view text;
    std::optional<std::string> target;
    std::optional<std::string> alias;
  };
  // Only the first bar splits, so "a|b|c" has the alias "b|c", and an empty alias counts as none.
  // A line feed or a single closing bracket inside a link gives that link up, and the search goes
  // on to a later opening: "[[a]b]] [[d]]" gives "d". An extra opening bracket is allowed and
  // kept, as in the target "[a" or the alias "[b".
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
    // Presence is compared first, so the loop can skip the cases without a link and never reads an
    // empty expected target.
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (!got) continue;
    EXPECT_EQ(got->target, *c.target);
    EXPECT_EQ(got->alias, c.alias);
  }
}

TEST(BodyLinksTest, SectionTypesFromDeclaredHeadingsBeforeBuiltInWords) {
  VaultConfig c = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  // The heading holds two built-in words, and "references" wins over "related".
  EXPECT_EQ(section_edge_type("Related references", c), "REFERENCES");
  EXPECT_EQ(section_edge_type("See also", c), std::nullopt);
  // One declared heading has no built-in type and the other has one, which shows both that a
  // declaration adds types and that it overrides them. Declared headings match without regard to
  // case.
  c.heading_edges = {{"See also", "RELATED"}, {"References", "CITES"}};
  EXPECT_EQ(section_edge_type("see ALSO", c), "RELATED");
  EXPECT_EQ(section_edge_type("References", c), "CITES");
  // A heading that isn't declared still falls back to the built-in words.
  EXPECT_EQ(section_edge_type("Dependencies", c), "DEPENDS_ON");
}

// The keys an export compares are the note links of a full scan (type, and target without
// trailing ".md"s), as a set: a key reading that drifted from the build's reading
// would leave a relationship out of a note or write it twice.
std::vector<std::pair<std::string, std::string>> keys_of_full_scan(std::string_view body,
                                                                   std::string_view folder,
                                                                   const VaultConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const NoteLink& link : scan(body, config, folder).links) {
    if (link.external) continue;
    // The extension is stripped in a loop, so "a.md.md" becomes "a" and not "a.md".
    std::string_view stem = link.target;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    out.emplace_back(link.edge_type, std::string(stem));
  }
  // Sorting has to come first, because std::unique only removes equal neighbours.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Sorts and removes duplicates just as keys_of_full_scan does, so the two results can be compared
// directly. Order and repeats are lost here; the outline test compares the raw lists instead.
std::vector<std::pair<std::string, std::string>> link_keys(std::string_view body,
                                                           std::string_view folder,
                                                           const VaultConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (LinkKey& k : scan_link_keys(body, structure::scan_blocks(body), folder, config)) {
    out.emplace_back(std::move(k.type), std::move(k.target));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(BodyLinksTest, LinkKeysAreTheNoteLinksOfTheFullScan) {
  // Pieces may follow each other without a blank line, so the bodies also cover text that runs on
  // from one piece into the next.
  const std::vector<std::string> pieces = {
      "## Related\n",
      "## Dependencies of [[x]]\n",
      "# Plain heading\n",
      "See [[Alpha]] and [[alpha.md]] and [[Beta|the beta]] and [[Gamma#Part 2|g]].\n",
      "Embeds: ![[Delta]] ![[pic.png]] ![[Doc.MD]]\n",
      "Typed: [[Eps]]{cites} [[Zeta]]{Depends On} [[Eta]]{bad type} [[Theta]]{9x}\n",
      "Markdown: [t](Iota.md) [t](sub/Kappa.md \"CITES\") [t](/Lam%20bda.md) [t](../up/Mu.md)\n",
      "Web: [w](https://example.com/Nu.md) [m](mailto:a@b.c) ![i](img/x.png) [[http://x]]\n",
      "Code `[[Xi]]` and ``[t](Omicron.md)`` here\n",
      "```\n[[Pi]] in a fence\n```\n",
      "%% [[Rho]] in a comment %%\n",
      "<!-- [[Sigma]] in html -->\n",
      "- item [[Tau]]\n  - nested [[Upsilon]]\n",
      "> quote [[Phi]]\n> [!note] callout [[Chi]]\n",
      "| a | b |\n|---|---|\n| [[Psi]] | [t](Omega.md) |\n",
      "[[Bad\\|x]] [[ spaced ]] [[UPPER]] [[a/b/Deep]] [[]] [[|x]]\n",
      "[[unclosed and ]] then [[ok]]\n",
      "][[[[nested]]]] [[a]b]] [[x\ny]]\n",
      "[ref]: Ref.md\n",
      "\n",
      "Just words here.\n",
  };
  VaultConfig obsidian = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  // Three settings are switched off together, to check that the keys still agree with the full
  // scan under them.
  VaultConfig quiet = obsidian;
  quiet.inline_tags = false;
  quiet.link_path_checks = false;
  quiet.link_properties = false;
  const VaultConfig okf = VaultConfig::for_dialect(VaultDialect::Okf).config;
  // The fixed seed repeats the same bodies on each run with a given standard library; the
  // distributions may differ between libraries.
  std::mt19937 rng(125);
  for (int i = 0; i < 1500; ++i) {
    std::string body;
    const int parts = std::uniform_int_distribution<int>(1, 9)(rng);
    for (int p = 0; p < parts; ++p) {
      body += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
      // Each piece already ends in a line feed, so this adds a blank line after about one piece in
      // three.
      if (rng() % 3 == 0) body += "\n";
    }
    for (const VaultConfig* config : std::vector<const VaultConfig*>{&obsidian, &quiet, &okf}) {
      for (std::string_view folder : {"", "notes/sub"}) {
        ASSERT_EQ(link_keys(body, folder, *config), keys_of_full_scan(body, folder, *config))
            << "body: " << body << " folder: " << folder;
      }
    }
  }
  // A few the pieces are sure to hold.
  const auto keys = link_keys("## Related\n\nSee [[Alpha.md]] and [w](https://x.y/z.md).\n", "", quiet);
  // The web link gives no key even though its address ends in ".md".
  ASSERT_EQ(keys.size(), 1u);
  const std::pair<std::string, std::string> want("RELATED", "Alpha");
  EXPECT_EQ(keys[0], want);
}

// The outline reading (no block scan) gives the keys of the full reading, in the same order,
// for every body it takes, and takes exactly the bodies the quick block pass takes that hold no
// "%%". The lines are shapes the quick pass reads, with links in every place a link can stand
// (headings under relationship words, paragraphs, table cells, code spans).
TEST(BodyLinksTest, OutlineKeysAreTheKeysOfTheFullScan) {
  // Unlike the pieces above, these entries have no final line feed; the random gap adds it. Some
  // span two lines inside a link, and one holds "%%", which the outline must refuse.
  const std::vector<std::string> lines = {
      "## Related",
      "## Dependencies of [[x]]",
      "# Plain heading",
      "### References ###",
      "######",
      "## See [t](Head.md)",
      "See [[Alpha]] and [[alpha.md]] and [[Beta|the beta]] and [[Gamma#Part 2|g]].",
      "Embeds: ![[Delta]] ![[pic.png]] ![[Doc.MD]]",
      "Typed: [[Eps]]{cites} [[Zeta]]{Depends On} [[Eta]]{bad type} [[Theta]]{9x}",
      "Markdown: [t](Iota.md) [t](sub/Kappa.md \"CITES\") [t](/Lam%20bda.md) [t](../up/Mu.md)",
      "Web: [w](https://example.com/Nu.md) [m](mailto:a@b.c) ![i](img/x.png) [[http://x]]",
      "Code `[[Xi]]` and ``[t](Omicron.md)`` here `open [[Open]]",
      "[[starts]] a paragraph, [two\nlines](Split.md)",
      "a [multi\nline](Across.md \"CITES\") link",
      "[[Bad\\|x]] [[ spaced ]] [[UPPER]] [[a/b/Deep]] [[]] [[|x]] [[x\ny]]",
      "][[[[nested]]]] [[a]b]] [[unclosed and ]] then [[ok]]",
      "ünïcödé [[Ünï]] — “quotes” ✓ [ü](Ö.md)",
      "%% [[Rho]] in a comment %%",
      "text with 100% and [[Pct]]",
      "| a | b |\n|---|---|\n| [[Psi]] | [t](Omega.md) |\n| [[Al|ias]] | ![[Emb]] |",
      "|[[Tight]]|x|\n|-|-|\n||[[Empty]]|",
      "| target |\n| --- |\n|  [[Spaced]]  |",
  };
  const VaultConfig obsidian = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  VaultConfig quiet = obsidian;
  quiet.inline_tags = false;
  quiet.link_path_checks = false;
  quiet.link_properties = false;
  const VaultConfig okf = VaultConfig::for_dialect(VaultDialect::Okf).config;
  std::mt19937 rng(1250);
  // The outline and the key list are reused for all bodies, so anything left over from an earlier
  // call would show up as a mismatch.
  structure::BodyOutline outline;
  std::vector<LinkKey> keys;
  int taken = 0;
  constexpr int kBodies = 3000;
  for (int i = 0; i < kBodies; ++i) {
    std::string body;
    const int parts = std::uniform_int_distribution<int>(1, 10)(rng);
    for (int p = 0; p < parts; ++p) {
      body += lines[std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(rng)];
      // One gap in five is a single line feed, which lets neighbouring entries run together; three
      // in five leave one blank line and one in five leaves two.
      const int gap = std::uniform_int_distribution<int>(0, 4)(rng);
      body += gap == 0 ? "\n" : gap == 4 ? "\n\n\n" : "\n\n";
    }
    // Every third body loses its final line feeds, so that its last line ends with the text
    // itself.
    if (i % 3 == 0) {
      while (!body.empty() && body.back() == '\n') body.pop_back();
    }
    const std::optional<BodyScan> quick = structure::scan_blocks_quick(body);
    const bool outlined = structure::outline_quick(body, outline);
    ASSERT_EQ(outlined, quick.has_value() && body.find("%%") == std::string::npos)
        << "body: " << body;
    // Refused bodies skip all the comparisons below, which is why the taken ones are counted and
    // checked at the end.
    if (!outlined) continue;
    ++taken;
    // Headings with an empty title, such as a bare "######", are passed over. If no title is
    // found, both views stay empty and still agree.
    std::string_view first;
    for (const auto& h : outline.headings) {
      if (!h.title.empty()) {
        first = h.title;
        break;
      }
    }
    std::string_view scanned_first;
    for (const BodyHeading& h : quick->headings) {
      if (!h.title.empty()) {
        scanned_first = h.title;
        break;
      }
    }
    ASSERT_EQ(first, scanned_first) << "body: " << body;
    for (const VaultConfig* config : std::vector<const VaultConfig*>{&obsidian, &quiet, &okf}) {
      for (std::string_view folder : {"", "notes/sub"}) {
        outline_link_keys(body, outline, folder, *config, keys);
        std::vector<std::pair<std::string, std::string>> got;
        // The keys are copied, not moved, because the list is filled again on the next call.
        // Neither side is sorted, so order and repeats must match too.
        for (const LinkKey& k : keys) got.emplace_back(k.type, k.target);
        std::vector<std::pair<std::string, std::string>> want;
        for (LinkKey& k : scan_link_keys(body, *quick, folder, *config)) {
          want.emplace_back(std::move(k.type), std::move(k.target));
        }
        ASSERT_EQ(got, want) << "body: " << body << " folder: " << folder;
      }
    }
  }
  // Most generated bodies are of the outlined kind; far fewer would prove little.
  EXPECT_GT(taken, kBodies / 3);
}

}  // namespace
}  // namespace tovlex::okf::links
