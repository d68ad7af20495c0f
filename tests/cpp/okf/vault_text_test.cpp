// The vault's small text rules: slugs, folded link keys, link-target checks and the cutting of
// front matter off a note.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "okf/config.h"
#include "okf/frontmatter.h"
#include "okf/slug.h"

namespace tovlex::okf {
namespace {

// Every run of characters that are neither letters nor numbers becomes one underscore, and none
// stays at either end: `  a--b!!` gives A_B. Input made up only of such characters therefore ends
// as an empty slug, not as an error.
TEST(VaultSlug, Table) {
  // The sharp s literal is written as two adjacent strings because a hex escape takes in all hex
  // digits that follow it: joined up, `\x9F` and `e` would be read as the single escape `\x9Fe`.
  const std::pair<std::string, std::string> cases[] = {
      {"depends on", "DEPENDS_ON"},
      {"  a--b!!", "A_B"},
      {"top 10 list", "TOP_10_LIST"},
      {"stra\xC3\x9F" "e", "STRASSE"},  // sharp s upper-cases to two letters
      {"related_work", "RELATED_WORK"},
      {"caf\xC3\xA9 au lait", "CAF\xC3\x89_AU_LAIT"},
      {"\xE2\x85\xA0 chapter", "\xE2\x85\xA0_CHAPTER"},  // U+2160, a letter number, stays
      {"\xC2\xB2x", "\xC2\xB2X"},  // superscript two, an other number, stays
      {"!!!", ""},
      {"", ""},
      {"__x__", "X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

// Runs of spaces, hyphens and underscores fold to one hyphen and are dropped at the ends, so
// different spellings of a name meet on one key: in `A-_ B` the three characters between the
// letters become a single hyphen. Unlike slugify, which turns é into É, the case change here stops
// at ASCII.
TEST(VaultFoldKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Note", "my-note"},  {"my__note", "my-note"},
      {"-x-", "x"},            {" - ", ""},
      {"\xC3\x84 b", "\xC3\x84-b"},  // non-ASCII letters keep their case
      {"A-_ B", "a-b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(links::fold_key(in), want) << in;
}

// A leading backslash counts as absolute but a leading slash does not. A drive letter needs a
// slash or backslash after its colon, so `C:/x` matches while `C:` and `C:x` do not. A tilde
// counts when alone or followed by a slash, and `file:` counts in either case but needs its colon.
TEST(VaultAbsoluteTarget, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"\\x", true},  {"C:/x", true}, {"c:\\x", true}, {"~", true},    {"~/x", true},
      {"FILE:x", true}, {"file:", true}, {"", false},  {"/x", false},  {"C:", false},
      {"C:x", false}, {"~x", false},  {"file", false}, {"x/y", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(links::is_absolute_target(in), want) << in;
}

// What matters is how deep the walk stands after each step. `a/../../x` from the root goes down
// one and up two, which ends above the root and is refused, while `x/..` lands exactly on the root
// and is accepted. A leading slash starts at the root whatever the folder, so `/../x` fails even
// from `a/b`.
TEST(VaultRelativeTarget, Table) {
  struct Case {
    std::string target;
    // Empty segments add no depth: `a//b/` is two folders deep, so `../../x` just reaches the root
    // from there.
    std::string folder;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"../x", "", "`../x` escapes the vault root"},
      {"../x", "a", std::nullopt},
      {"a/../../x", "", "`a/../../x` escapes the vault root"},
      {"/../x", "a/b", "`/../x` escapes the vault root"},
      {"x/..", "", std::nullopt},
      {"..\\x", "", "`..\\x` escapes the vault root"},
      {"./x", "", std::nullopt},
      {"../../x", "a", "`../../x` escapes the vault root"},
      {"../../x", "a//b/", std::nullopt},
      {"~/notes", "a", "`~/notes` is an absolute filesystem path"},
  };
  for (const Case& c : cases) {
    // Errors are appended to the caller's vector, so each case needs a fresh one. Comparing the
    // whole vector also catches a second, unexpected message.
    std::vector<std::string> errors;
    links::resolve_relative_target(errors, c.target, c.folder);
    if (c.error) {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error}) << c.target << " from " << c.folder;
    } else {
      EXPECT_TRUE(errors.empty()) << c.target << " from " << c.folder;
    }
  }
}

// One vector is shared by all three calls: a message already in it is not added again, while a
// different target still gets its own entry, in the order of the calls.
TEST(VaultRelativeTarget, SameErrorOnce) {
  std::vector<std::string> errors;
  links::resolve_relative_target(errors, "../x", "");
  links::resolve_relative_target(errors, "../x", "");
  links::resolve_relative_target(errors, "../y", "");
  EXPECT_EQ(errors, (std::vector<std::string>{"`../x` escapes the vault root",
                                              "`../y` escapes the vault root"}));
}

// The opening fence must be the very first line: an empty line or a byte order mark before it
// means there is no front matter. Blanks may follow the three hyphens and may precede the closing
// ones, but a fourth hyphen or other text spoils the fence. Without a closing fence the whole text
// comes back as the body.
TEST(VaultSplitFrontmatter, Table) {
  struct Case {
    std::string text;
    // No value means that no block was found, while an empty string means a block with nothing in
    // it, as in `---\n---\nrest`.
    std::optional<std::string> frontmatter;
    // After a split, CRLF has become a plain line feed and one final line feed is gone: `Text\n\n`
    // leaves `Text\n`.
    std::string body;
  };
  const Case cases[] = {
      {"---\nid: a\n---\nText\n", "id: a", "Text"},
      {"---\r\nid: a\r\n---\r\nOne\r\nTwo\r\n", "id: a", "One\nTwo"},
      {"---  \nid: a\n ---\nBody", "id: a", "Body"},
      {"\n---\nid: a\n---\nBody", std::nullopt, "\n---\nid: a\n---\nBody"},
      {"---\nid: a\nno close\n", std::nullopt, "---\nid: a\nno close\n"},
      {"---\n---\nrest", "", "rest"},
      {"---\nx: 1\n---\nText\n\n", "x: 1", "Text\n"},
      {"----\nx: 1\n----\n", std::nullopt, "----\nx: 1\n----\n"},
      {"--- x\nx: 1\n---\n", std::nullopt, "--- x\nx: 1\n---\n"},
      {"\xEF\xBB\xBF---\nx: 1\n---\n", std::nullopt, "\xEF\xBB\xBF---\nx: 1\n---\n"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SplitNote split = split_frontmatter(c.text);
    EXPECT_EQ(split.frontmatter, c.frontmatter) << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
  }
}

// Case is ignored but blanks are not trimmed, so `obsidian ` with a trailing space is as unknown
// as `markdown`. An unknown name gives no value; no default dialect takes its place.
TEST(VaultDialect, Names) {
  EXPECT_EQ(vault::parse_dialect("OBSIDIAN"), VaultDialect::Obsidian);
  EXPECT_EQ(vault::parse_dialect("Loose"), VaultDialect::Loose);
  EXPECT_EQ(vault::parse_dialect(""), std::nullopt);
  EXPECT_EQ(vault::parse_dialect("obsidian "), std::nullopt);
  EXPECT_EQ(vault::parse_dialect("markdown"), std::nullopt);
}

TEST(VaultDialect, ExplicitFlagsBeatAnExplicitConfiguration) {
  VaultOptions o;
  o.config = VaultConfig::okf_defaults();  // require_frontmatter_default on
  o.require_frontmatter = false;
  EXPECT_FALSE(VaultConfig::effective(o, VaultDialect::Okf).require_frontmatter);
  // With neither a flag nor a configuration set, the dialect decides both settings: Obsidian keeps
  // bodies and does not require front matter, and Okf does the reverse.
  VaultOptions none;
  BuildOptions obsidian = VaultConfig::effective(none, VaultDialect::Obsidian);
  EXPECT_FALSE(obsidian.require_frontmatter);
  EXPECT_TRUE(obsidian.with_body);
  BuildOptions okf = VaultConfig::effective(none, VaultDialect::Okf);
  EXPECT_TRUE(okf.require_frontmatter);
  EXPECT_FALSE(okf.with_body);
  EXPECT_FALSE(okf.config.wiki_links);
  EXPECT_TRUE(VaultConfig::for_dialect(VaultDialect::Loose).config.wiki_links);
  // The signature does not follow the order in which the folders were given: wip, archive comes
  // out as archive,wip.
  okf.extra_skip_dirs = {"wip", "archive"};
  EXPECT_EQ(options_signature(okf),
            "require_frontmatter=true;respect_skip=true;with_body=false;skip_dirs=archive,wip");
}

}  // namespace
}  // namespace tovlex::okf

namespace tovlex::okf {
namespace {

// Puts the fences around the YAML so that a test can give just the mapping. A parse failure is
// recorded and an empty map returned, because the fatal ASSERT macros cannot be used in a function
// that returns a value.
FrontmatterMap fm_of(const std::string& yaml) {
  auto parsed = parse_frontmatter("---\n" + yaml + "\n---\n");
  // The message operands are evaluated only when the check fails. That matters here, since
  // std::get for the error string throws when the variant holds a map.
  EXPECT_TRUE(std::holds_alternative<FrontmatterMap>(parsed))
      << std::get<std::string>(parsed) << " for " << yaml;
  return std::holds_alternative<FrontmatterMap>(parsed) ? std::get<FrontmatterMap>(parsed)
                                                        : FrontmatterMap{};
}

TEST(VaultFrontmatter, ScalarsAreTypedByTheirSpelling) {
  // The spelling picks the type: quotes keep "3" a string where a plain 3 is an integer, and `yes`
  // and `inf` stay words where `true` and `.inf` do not. Hex is read as an integer, 0x1f being 1 *
  // 16 + 15 = 31.
  FrontmatterMap m = fm_of(
      "int: 3\nquoted: \"3\"\nfloat: 1.5e3\ninf: .inf\nword_inf: inf\nyes: yes\nflag: true\n"
      "nothing:\ntilde: ~\nhex: 0x1f\nbig: 99999999999999999999\n1: one\n"
      "anchor: &a x\nalias: *a\nlist: [a, 'b', 2]\n");
  EXPECT_EQ(m.at("int"), Value::int64(3));
  EXPECT_EQ(m.at("quoted"), Value::string("3"));
  EXPECT_EQ(m.at("float"), Value::float64(1500));
  // YAML's own infinity word is a float: it is how the vault export writes one.
  EXPECT_EQ(m.at("inf"), Value::float64(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(m.at("word_inf"), Value::string("inf"));
  EXPECT_EQ(m.at("yes"), Value::string("yes"));
  EXPECT_EQ(m.at("flag"), Value::boolean(true));
  EXPECT_EQ(m.at("nothing"), Value::null());
  EXPECT_EQ(m.at("tilde"), Value::null());
  EXPECT_EQ(m.at("hex"), Value::int64(31));
  // An integer past 64 bits keeps its digits as text (a float would lose them).
  EXPECT_EQ(m.at("big"), Value::string("99999999999999999999"));
  // A number key keeps its text.
  EXPECT_EQ(m.at("1"), Value::string("one"));
  EXPECT_EQ(m.at("anchor"), Value::string("x"));
  EXPECT_EQ(m.at("alias"), Value::string("x"));  // an alias reads as the value it names
  EXPECT_EQ(m.at("list"), Value::list({Value::string("a"), Value::string("b"), Value::int64(2)}));
}

TEST(VaultFrontmatter, NestedMappingsBecomeDottedKeys) {
  FrontmatterMap m = fm_of("tags: [x, y]\nmetadata:\n  type: Person\n  rank: 3\n  empty: {}\n"
                           "people: [{name: a}]\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The keys come out sorted, not in the order of the YAML. `metadata` leaves no key of its own,
  // and its empty map vanishes altogether. Lists are not flattened, so the map inside `people` is
  // still a map.
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata.rank", "metadata.type", "people", "tags"}));
  EXPECT_TRUE(m.at("people").as_list()[0].is_map());
}

// A refusal comes back as the string alternative of the result, not as an exception. A list and a
// bare scalar are both valid YAML, so they get the mapping message and not the invalid YAML one.
TEST(VaultFrontmatter, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"- a\n- b", "frontmatter must be a YAML mapping"},
      {"just text", "frontmatter must be a YAML mapping"},
  };
  for (const auto& [yaml, want] : cases) {
    auto parsed = parse_frontmatter("---\n" + yaml + "\n---\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << yaml;
    EXPECT_EQ(std::get<std::string>(parsed), want);
  }
  auto broken = parse_frontmatter("---\ntags: [a, b\n---\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(broken));
  EXPECT_TRUE(std::get<std::string>(broken).starts_with("invalid YAML in frontmatter: "))
      << std::get<std::string>(broken);
  EXPECT_NE(std::get<std::string>(broken).find(" at byte "), std::string::npos);
  // Nesting is refused before anything recurses on it.
  auto deep = parse_frontmatter("---\nx: " + std::string(5000, '[') + "\n---\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(deep));
  EXPECT_TRUE(std::get<std::string>(deep).starts_with("invalid YAML in frontmatter: "));
  // A null document counts as an empty mapping and is not refused as `just text` is. Emptiness
  // alone would not prove this, since fm_of also returns an empty map on failure, but the check
  // inside it would then have failed.
  EXPECT_TRUE(fm_of("~").empty());
}

TEST(VaultFrontmatter, DateValues) {
  // Text that is no complete date or timestamp is returned unchanged, not reported as an error:
  // 2023-02-30 does not exist, and a time without an offset stays text. Blanks around a valid date
  // are ignored, and values other than strings pass through.
  EXPECT_EQ(parse_date_value(Value::string(" 2024-02-29 ")).tag(), ValueTag::DateTime);
  EXPECT_EQ(parse_date_value(Value::string("2023-02-30")), Value::string("2023-02-30"));
  EXPECT_EQ(parse_date_value(Value::string("2024-01-01T10:00")), Value::string("2024-01-01T10:00"));
  Value ts = parse_date_value(Value::string("2024-01-01T10:00:00+02:00"));
  ASSERT_TRUE(ts.is_timestamp());
  // The offset is taken off, so 10:00 at +02:00 is 08:00 UTC. The seconds count from the start of
  // that day, hence 8 * 3600 = 28800.
  EXPECT_EQ(ts.as_timestamp().seconds, 8u * 3600);
  EXPECT_EQ(parse_date_value(Value::int64(7)), Value::int64(7));
  auto yaml = parse_yaml("a:\n  b: 1\n");
  ASSERT_TRUE(std::holds_alternative<Value>(yaml));
  EXPECT_TRUE(std::get<Value>(yaml).is_map());
  EXPECT_EQ(std::get<Value>(parse_yaml("  ")), Value::null());
}

// A whole YAML document (a declaration, a recipe) merges like front matter: the merged map's
// nested maps stay maps, and the document's own keys win.
TEST(VaultYaml, MergeKeysMergeTheMapsTheyName) {
  // `use` takes `k` and `inner` from the base, then its own k: 2 replaces the merged 1. The size
  // of two also shows that `<<` does not remain as a key.
  auto read = parse_yaml("base: &b {k: 1, inner: {x: 1}}\nuse:\n  <<: *b\n  k: 2\n");
  ASSERT_TRUE(std::holds_alternative<Value>(read)) << std::get<std::string>(read);
  const Value& use = *std::get<Value>(read).as_map()->get("use");
  ASSERT_TRUE(use.is_map());
  EXPECT_EQ(use.as_map()->size(), 2u);
  EXPECT_EQ(*use.as_map()->get("k"), Value::int64(2));
  ASSERT_TRUE(use.as_map()->get("inner")->is_map());
  auto refused = parse_yaml("use: {<<: 3}\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with(
      "invalid YAML: a merge key `<<` takes a map or a list of maps"));
}

}  // namespace
}  // namespace tovlex::okf
