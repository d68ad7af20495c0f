/*
 * Checks skill documents from the parsing of a single text up to the merge of several sources into
 * one set. Helpers write small documents with front matter and body, as strings or as files in a
 * temporary directory, and hand them to the parser, the loaders or the layer resolver. Refusals
 * are read from the thrown SkillError, or from the list of skipped entries where one bad document
 * must not stop the rest. Warnings arrive through the log observer, which is shared state: a
 * capture must exist before the call it watches and end before the next capture starts.
 */
#include "quillet/server/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet {
// Named, so that the helpers stay apart from those of the other tests of a unity build.
namespace skill_files_test {
namespace {

// Collects log events for as long as it lives. The observer holds `this`, so an instance must stay
// where it was built: a copy or a move would leave the observer writing to the old object.
struct LogCapture {
  LogCapture() {
    log::set_observer([this](const log::Event& e) { events.push_back(e); });
  }
  // Clears the observer instead of putting a former one back, so two captures must not overlap.
  // Without this, a later log call would write into a destroyed vector.
  ~LogCapture() { log::set_observer({}); }
  // Matches the whole message text. The pointers lead into `events` and can dangle once another
  // event is appended, so call this after the logging is done.
  std::vector<const log::Event*> with(std::string_view message) const {
    std::vector<const log::Event*> out;
    for (const auto& e : events) {
      if (e.message == message) out.push_back(&e);
    }
    return out;
  }
  // The marker for a missing field keeps it apart from a field that is present but empty.
  std::string field(const log::Event& e, std::string_view name) const {
    for (const auto& [k, v] : e.fields) {
      if (k == name) return v;
    }
    return "<absent>";
  }
  std::vector<log::Event> events;
};

void write_file(const std::string& path, std::string_view text) {
  // Binary mode keeps line ends and byte counts as given, which the size limit cases rely on. The
  // stream closes on return, so the text is on disk before a loader opens the path.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The values go in without YAML quoting, so callers must pass plain scalars. A value holding ": "
// or a line feed would change the structure of the front matter.
std::string doc(std::string_view name, std::string_view description, std::string_view body = "body\n") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body);
}

// A document of exactly `size` bytes (padded in the body).
std::string doc_of_size(std::string_view name, std::size_t size) {
  // The header for the name `a` takes 31 bytes, so a size of 4096 adds 4065 padding bytes. The
  // size must not be below the header length, because the unsigned subtraction would wrap to a
  // huge count.
  std::string d = doc(name, "d", "");
  d.append(size - d.size(), 'x');
  return d;
}

// The kind of the refusal, or nullopt when the text parses.
std::optional<SkillError::Kind> refusal_kind(std::string_view text, std::string* message = nullptr) {
  // Other exception types pass through and fail the calling test. `message` is written on a
  // refusal alone, so after a successful parse it still holds the text of an earlier call.
  try {
    (void)skills::parse_skill_file(text, "f.md");
    return std::nullopt;
  } catch (const SkillError& e) {
    if (message != nullptr) *message = e.what();
    return e.kind();
  }
}

TEST(SkillFile, DocumentLayout) {
  using K = SkillError::Kind;
  // Cases that parse must use the name `a`, since the loop compares it. For refusals the body
  // stays empty and is not looked at.
  struct Case {
    const char* label;
    std::string text;
    std::optional<K> kind;  // nullopt: parses
    std::string body;       // when it parses
  };
  // A closing line is exactly three dashes, ended by LF, CR LF or the end of the text. That
  // explains the second YAML document: its `--- ` line has a trailing blank and does not close, so
  // the front matter runs on to the later `---` and holds two documents, which is a YAML error and
  // not a missing delimiter.
  const Case cases[] = {
      {"LF, nothing after the closing line", "---\nname: a\ndescription: d\n---", std::nullopt, ""},
      {"LF with a body", "---\nname: a\ndescription: d\n---\n# T\n\ntext", std::nullopt, "# T\n\ntext"},
      {"CR LF", "---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n", std::nullopt, "body\r\n"},
      {"dashes later in the body stay body", "---\nname: a\ndescription: d\n---\nx\n---\ny", std::nullopt, "x\n---\ny"},
      {"a line of four dashes does not close", "---\nname: a\ndescription: d\n----\n", K::MissingDelimiter, ""},
      {"a closing line with a blank after it does not close", "---\nname: a\ndescription: d\n--- \nbody", K::MissingDelimiter, ""},
      {"dashes inside a line do not close", "---\nname: a---\ndescription: d\n", K::MissingDelimiter, ""},
      {"no opening line", "name: a\ndescription: d\n---\n", K::MissingDelimiter, ""},
      {"a byte-order mark before the opening line", "\xEF\xBB\xBF---\nname: a\ndescription: d\n---\n", K::MissingDelimiter, ""},
      {"a blank first line", "\n---\nname: a\ndescription: d\n---\n", K::MissingDelimiter, ""},
      {"too short", "--", K::MissingDelimiter, ""},
      {"empty front matter", "---\n---\nbody", K::InvalidYaml, ""},
      {"comments only", "---\n# nothing\n---\nbody", K::InvalidYaml, ""},
      {"a second YAML document", "---\nname: a\ndescription: d\n--- \nname: b\n---\n", K::InvalidYaml, ""},
      {"no description", "---\nname: a\n---\n", K::MissingField, ""},
      {"an empty description", "---\nname: a\ndescription: ''\n---\n", K::MissingField, ""},
      {"an empty name", "---\nname: ''\ndescription: d\n---\n", K::MissingField, ""},
      {"unknown keys are ignored", "---\nname: a\ndescription: d\nversion: 2\n---\n", std::nullopt, ""},
      {"unknown gate key", "---\nname: a\ndescription: d\napplies_when: {tool: x}\n---\n", K::InvalidYaml, ""},
      {"not a mapping", "---\n- a\n---\n", K::InvalidYaml, ""},
  };
  for (const Case& c : cases) {
    if (!c.kind) {
      ParsedSkill p;
      ASSERT_NO_THROW(p = skills::parse_skill_file(c.text, "f.md")) << c.label;
      EXPECT_EQ(p.frontmatter.name, "a") << c.label;
      EXPECT_EQ(p.body, c.body) << c.label;
    } else {
      // Text that parses by mistake gives nullopt here, which differs from the expected kind, so
      // it fails as well.
      EXPECT_EQ(refusal_kind(c.text), c.kind) << c.label;
    }
  }
}

TEST(SkillFile, MessagesNameThePathAndTheField) {
  std::string m;
  // The returned kind is dropped because the message is the subject here. Each call overwrites
  // `m`, and neighbouring expectations differ, so text left over from the call before cannot pass.
  refusal_kind("---\nname: a\n---\n", &m);
  EXPECT_EQ(m, "skill at f.md is missing required frontmatter field `description`");
  refusal_kind("---\ndescription: d\n---\n", &m);
  EXPECT_EQ(m, "skill at f.md is missing required frontmatter field `name`");
  // The second line ends in a blank and so closes nothing. An unclosed block gives the same
  // message as an absent opening line.
  refusal_kind("---\n--- \n", &m);
  EXPECT_EQ(m, "skill at f.md is missing the `---` YAML frontmatter delimiter at the start of the file");
  // Variant names are case-sensitive, so `Lazy` is refused where `lazy` is accepted. Only the
  // prefix and the variant part are compared, which leaves the rest of the YAML error text free to
  // change.
  EXPECT_EQ(refusal_kind("---\nname: a\ndescription: d\ndelivery: Lazy\n---\n", &m), SkillError::Kind::InvalidYaml);
  EXPECT_TRUE(m.starts_with("skill frontmatter at f.md is not valid YAML: ")) << m;
  EXPECT_NE(m.find("unknown variant `Lazy`, expected `eager` or `lazy`"), std::string::npos) << m;
}

TEST(SkillFile, DefaultsOfTheRecord) {
  // The document has just the two required keys, so the values below are what a skill gets when
  // its author sets nothing else.
  const ParsedSkill p = skills::parse_skill_file(doc("a", "d"), "f.md");
  EXPECT_EQ(p.frontmatter.delivery, Delivery::Lazy);
  EXPECT_TRUE(p.frontmatter.auto_inject_hint);
  EXPECT_FALSE(p.frontmatter.applies_when);
}

TEST(SkillFile, SizeLimits) {
  TempDir dir("quillet_skills_");
  struct Case {
    std::size_t size;
    bool loads;
    bool warns;
  };
  // Both limits are inclusive: 4096 bytes pass silently and 4097 warn, 16384 bytes still load and
  // 16385 do not. A file over the hard limit is refused without the soft warning as well.
  const Case cases[] = {{4096, true, false}, {4097, true, true}, {16384, true, true}, {16385, false, false}};
  for (const Case& c : cases) {
    const std::string path = dir.child("s" + std::to_string(c.size) + ".md");
    write_file(path, doc_of_size("a", c.size));
    // Built anew for each case, so the warning count starts at zero.
    LogCapture logs;
    if (c.loads) {
      const Skill s = skills::load_skill_file(path, SkillLayer::project());
      EXPECT_EQ(s.layer, SkillLayer::project());
    } else {
      try {
        (void)skills::load_skill_file(path, SkillLayer::project());
        ADD_FAILURE() << c.size << " bytes loaded";
      } catch (const SkillError& e) {
        EXPECT_EQ(e.kind(), SkillError::Kind::TooLarge);
        EXPECT_EQ(std::string(e.what()), "skill at " + path + " is 16385 bytes; exceeds the 16384 byte hard limit");
      }
    }
    const auto warned = logs.with("skill exceeds the soft size limit; consider splitting");
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << c.size;
    if (c.warns) {
      EXPECT_EQ(logs.field(*warned[0], "bytes"), std::to_string(c.size));
      EXPECT_EQ(logs.field(*warned[0], "soft_limit"), "4096");
    }
  }
}

TEST(SkillFile, UnreadableFilesAreIoErrors) {
  TempDir dir("quillet_skills_");
  // Gives nullopt when the file loads, so an unexpected success shows up as a mismatch with Io.
  const auto kind_of = [](const std::string& path) -> std::optional<SkillError::Kind> {
    try {
      (void)skills::load_skill_file(path, SkillLayer::project());
      return std::nullopt;
    } catch (const SkillError& e) {
      return e.kind();
    }
  };
  EXPECT_EQ(kind_of(dir.child("missing.md")), SkillError::Kind::Io);
  // The byte E9 followed by a line feed is not valid UTF-8. Such a file counts as unreadable, so
  // the kind is Io and not InvalidYaml.
  write_file(dir.child("latin1.md"), doc("a", "caf\xE9"));
  EXPECT_EQ(kind_of(dir.child("latin1.md")), SkillError::Kind::Io);
  // A FIFO named like a skill file is refused, not opened for a read that would wait for a
  // writer forever.
  ASSERT_EQ(::mkfifo(dir.child("pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(kind_of(dir.child("pipe.md")), SkillError::Kind::Io);
}

// The name decides what is a candidate: a stem followed by `.md` in lower case. Other names are
// passed over without a trace, and subdirectories are not entered. `folder.md` does qualify by
// name, so it ends up among the skipped entries although it is a directory.
TEST(SkillDir, LoadsOnlyItsOwnMdFilesAndListsTheBadOnes) {
  TempDir dir("quillet_skills_");
  write_file(dir.child("good.md"), doc("good", "d"));
  write_file(dir.child("also.md"), doc("also", "d"));
  write_file(dir.child("CAPS.MD"), doc("caps", "d"));
  write_file(dir.child("notes.md.bak"), doc("bak", "d"));
  write_file(dir.child("md"), doc("bare", "d"));
  write_file(dir.child(".md"), doc("dot", "d"));
  ::mkdir(dir.child("sub").c_str(), 0700);
  write_file(dir.child("sub/inner.md"), doc("inner", "d"));
  ::mkdir(dir.child("folder.md").c_str(), 0700);
  write_file(dir.child("plain.md"), "no delimiter\n");
  write_file(dir.child("huge.md"), doc_of_size("huge", 16385));

  LogCapture logs;
  const skills::DirLoad loaded = skills::load_skill_dir(dir.path(), SkillLayer::pack(dir.path()));
  std::vector<std::string> names;
  for (const Skill& s : loaded.skills) {
    names.push_back(s.frontmatter.name);
    EXPECT_EQ(s.layer.fmt(), "pack:" + dir.path());
  }
  // The order in which a directory yields its entries is not fixed, so both lists are sorted
  // before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"also", "good"}));
  std::vector<std::string> skipped;
  for (const SkippedSkill& s : loaded.skipped) skipped.push_back(s.path);
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{dir.child("folder.md"), dir.child("huge.md"), dir.child("plain.md")}));
  // One warning for each skipped entry: the directory, the oversized file and the one without a
  // delimiter.
  EXPECT_EQ(logs.with("failed to load skill; skipping").size(), 3u);

  // An absent directory is an empty result, not an error, since a project need not have skills.
  const skills::DirLoad none = skills::load_skill_dir(dir.child("absent"), SkillLayer::project());
  EXPECT_TRUE(none.skills.empty());
  EXPECT_TRUE(none.skipped.empty());
}

TEST(SkillPaths, ExpandAndProjectDir) {
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
  // environment changes. The checks up to the restore are non-fatal, so a failed one does not
  // leave the changed HOME behind for other tests.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(skills::expand_skill_path("/abs/skills", "/m"), "/abs/skills");
  EXPECT_EQ(skills::expand_skill_path("~/skills", "/m"), "/home/u/skills");
  // Only the prefix `~/` stands for the home directory. A lone `~` and `~bob` are ordinary names,
  // joined to the base like other relative paths.
  EXPECT_EQ(skills::expand_skill_path("~", "/m"), "/m/~");
  EXPECT_EQ(skills::expand_skill_path("~bob/skills", "/m"), "/m/~bob/skills");
  EXPECT_EQ(skills::expand_skill_path("rel/skills", "/m"), "/m/rel/skills");
  EXPECT_EQ(skills::expand_skill_path("rel", ""), "rel");
  ::unsetenv("HOME");
  // With HOME unset there is nothing to expand to, so the tilde stays a literal directory name
  // under the base.
  EXPECT_EQ(skills::expand_skill_path("~/skills", "/m"), "/m/~/skills");
  if (old_home != nullptr) ::setenv("HOME", saved.c_str(), 1);

  // The last extension gives way to `.skills`, so `a.b.yaml` becomes `a.b.skills`. A leading dot
  // starts no extension, which is why `.hidden` keeps its full name, and a path without a file
  // name falls back to `manifest`.
  EXPECT_EQ(skills::project_skills_dir("/w/workspace_mcp.yaml"), "/w/workspace_mcp.skills");
  EXPECT_EQ(skills::project_skills_dir("/w/a.b.yaml"), "/w/a.b.skills");
  EXPECT_EQ(skills::project_skills_dir("m.yaml"), "m.skills");
  EXPECT_EQ(skills::project_skills_dir("/w/.hidden"), "/w/.hidden.skills");
  EXPECT_EQ(skills::project_skills_dir("/w/"), "/w/manifest.skills");
}

// ---- resolution -------------------------------------------------------------------------------

InlineSkill inline_skill(std::string name, std::string body = "inline body\n") {
  // Fields not set here, such as the delivery and the gate, keep the defaults of the struct.
  InlineSkill s;
  s.name = std::move(name);
  s.description = "inline description";
  s.body = std::move(body);
  return s;
}

TEST(SkillLayers, PrecedenceAcrossLayers) {
  TempDir a("quillet_pack_a_");
  TempDir b("quillet_pack_b_");
  TempDir project("quillet_project_");
  write_file(a.child("x.md"), doc("shared", "from a", "A\n"));
  write_file(b.child("x.md"), doc("shared", "from b", "B\n"));
  write_file(b.child("grep.md"), doc("grep", "pack grep", "pack\n"));
  write_file(project.child("p.md"), doc("both", "from project", "P\n"));

  SkillLayers layers;
  layers.include_builtin = true;
  // Pairs of key and document text. The key has to equal the name in the front matter, or
  // resolution fails as a whole, as a later test shows.
  layers.builtin = {{"grep", doc("grep", "bundled grep")}, {"low", doc("low", "bundled")}};
  layers.owned.push_back({SkillLayer::owned("producer"), {{"low", doc("low", "producer")}}});
  layers.owned.push_back({SkillLayer::owned("graph"), {{"low", doc("low", "graph")}}});
  layers.inline_skills = {inline_skill("both"), inline_skill("solo")};
  // Both packs define `shared`, so their order in this list settles which one is used.
  layers.packs = {{a.path(), "a"}, {b.path(), "b"}};
  layers.project_dir = project.path();

  LogCapture logs;
  const ResolvedSkills r = skills::resolve_layers(layers);
  // `at` throws for an unknown name, so a skill that is missing altogether fails the test instead
  // of being inserted.
  const auto layer_of = [&](const char* name) { return r.skills.at(name).layer.fmt(); };
  EXPECT_EQ(r.skills.at("shared").body, "A\n");  // the first declared pack wins
  EXPECT_EQ(layer_of("grep"), "pack:" + b.path());
  EXPECT_EQ(r.skills.at("low").frontmatter.description, "graph");  // the later owned layer
  EXPECT_EQ(layer_of("both"), "project");
  EXPECT_EQ(layer_of("solo"), "inline");
  EXPECT_EQ(r.skills.at("solo").body, "inline body\n");
  EXPECT_TRUE(r.skipped.empty());

  bool grep_reported = false;
  // Names such as `low` and `both` have several candidates too, so the loop picks out the event
  // for `grep`.
  for (const log::Event* e : logs.with("skill resolved across multiple layers")) {
    if (logs.field(*e, "skill") != "grep") continue;
    grep_reported = true;
    // Candidates are listed from the lowest precedence to the highest, so the winner is the last
    // one.
    EXPECT_EQ(logs.field(*e, "candidates"), "[\"bundled\", \"pack:" + b.path() + "\"]");
    EXPECT_EQ(logs.field(*e, "winner"), "pack:" + b.path());
  }
  // Without this flag the loop would pass even if no event for `grep` had been logged.
  EXPECT_TRUE(grep_reported);

  // Without `true` in the declaration the built-in and owned layers are left out; the rest stays.
  layers.include_builtin = false;
  const ResolvedSkills without = skills::resolve_layers(layers);
  EXPECT_FALSE(without.skills.contains("low"));
  EXPECT_EQ(without.skills.at("grep").layer.fmt(), "pack:" + b.path());
  EXPECT_TRUE(without.skills.contains("solo"));
}

TEST(SkillLayers, BadDocumentsAreSkippedButABadBuiltinFailsTheWhole) {
  SkillLayers layers;
  layers.include_builtin = true;
  // Four documents, three of them bad: `named` carries another name inside, `big` is one byte over
  // the hard limit and `bad` has no front matter. `mid` passes the soft limit only, so it resolves
  // with a warning.
  layers.owned.push_back({SkillLayer::owned("graph"),
                          {{"named", doc("other", "d")}, {"big", doc_of_size("big", 16385)},
                           {"mid", doc_of_size("mid", 4097)}, {"bad", "no delimiter"}}});
  InlineSkill huge = inline_skill("huge", std::string(16400, 'x'));
  layers.inline_skills = {huge, inline_skill("empty", "")};
  LogCapture logs;
  const ResolvedSkills r = skills::resolve_layers(layers);
  EXPECT_TRUE(r.skills.contains("mid"));
  // Composing an inline document ends the body with a line feed if it lacks one, so an empty body
  // reads back as a single line feed.
  EXPECT_EQ(r.skills.at("empty").body, "\n");
  // Skipped entries keep the order of layers and of documents inside a layer, with owned before
  // inline. The checks below index by that order, so the count is a fatal check.
  ASSERT_EQ(r.skipped.size(), 4u);
  // A mismatched document is dropped, not filed under its inner name. Documents without a file get
  // a path in angle brackets made of layer and key.
  EXPECT_EQ(r.skipped[0], (SkippedSkill{"<owned:graph:named>", "frontmatter name other does not match the owned key named"}));
  EXPECT_EQ(r.skipped[1].path, "<owned:graph:big>");
  EXPECT_EQ(r.skipped[1].reason, "skill at <owned:graph:big> is 16385 bytes; exceeds the 16384 byte hard limit");
  EXPECT_EQ(r.skipped[2].path, "<owned:graph:bad>");
  EXPECT_EQ(r.skipped[3].path, "<inline:huge>");
  // This one comes from `mid`. `big` is over both limits but reports the hard one alone.
  EXPECT_EQ(logs.with("owned skill exceeds the soft size limit; consider splitting").size(), 1u);
  EXPECT_EQ(logs.with("owned skill name mismatch; skipping").size(), 1u);
  EXPECT_EQ(logs.with("inline skill exceeds the hard size limit; skipping").size(), 1u);

  SkillLayers broken;
  broken.include_builtin = true;
  // `ok` is 9000 bytes, above the soft limit, yet the error below names the second entry, so size
  // was not what stopped the resolution.
  broken.builtin = {{"ok", doc_of_size("ok", 9000)}, {"named", doc("other", "d")}};
  try {
    (void)skills::resolve_layers(broken);
    ADD_FAILURE() << "a misnamed built-in document resolved";
  } catch (const SkillError& e) {
    EXPECT_EQ(e.kind(), SkillError::Kind::BuiltinMalformed);
    EXPECT_EQ(std::string(e.what()),
              "bundled skill `named` is malformed: frontmatter name other does not match the bundled key named");
  }
  broken.builtin = {{"x", "---\nname: x\n"}};
  EXPECT_THROW((void)skills::resolve_layers(broken), SkillError);
}

TEST(SkillLayers, InlineDocumentsReadBackToTheirValues) {
  InlineSkill s;
  // The values are picked to break if written unquoted: `true`, `null` and `yes` can read as
  // non-strings, `a: b` as a mapping, ` #` as the start of a comment and `- dash` as a list item.
  // The line feed, quotes and backslash in the description need escapes.
  s.name = "true";
  s.description = "a: b # not a comment\n\"quoted\" \\ and ~";
  s.body = "body without final line feed";
  s.references_tools = {"grep", "null", "- dash"};
  s.delivery = "eager";
  AppliesWhen w;
  w.graph_has_node_type = std::vector<std::string>{"Function", "yes"};
  w.graph_has_property = GraphPropertyCheck{"Function", "id"};
  w.tool_registered = "grep";
  w.extension_enabled = "code: graph";
  s.applies_when = w;
  // Composing and parsing must be inverse to each other, as the comparisons below check field by
  // field. The body is the exception, since it gains a closing line feed.
  const std::string text = skills::compose_inline_document(s);
  const ParsedSkill p = skills::parse_skill_file(text, "<inline:true>");
  EXPECT_EQ(p.frontmatter.name, s.name);
  EXPECT_EQ(p.frontmatter.description, s.description);
  EXPECT_EQ(p.frontmatter.references_tools, s.references_tools);
  EXPECT_EQ(p.frontmatter.delivery, Delivery::Eager);
  EXPECT_EQ(p.frontmatter.applies_when, w);
  EXPECT_EQ(p.body, "body without final line feed\n");

  const ParsedSkill plain = skills::parse_skill_file(skills::compose_inline_document(inline_skill("p")), "<inline:p>");
  EXPECT_EQ(plain.frontmatter.delivery, Delivery::Lazy);
  EXPECT_FALSE(plain.frontmatter.applies_when);
  EXPECT_TRUE(plain.frontmatter.references_tools.empty());
}

TEST(SkillLayers, SessionSizeWarning) {
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
    SkillLayers layers;
    // Five bodies of 13107 bytes, plus the rest in a sixth.
    for (int i = 0; i < 5; ++i) {
      // Each body ends in a line feed, so composing adds none and the byte count stays exact.
      layers.inline_skills.push_back(inline_skill("s" + std::to_string(i), std::string(13106, 'x') + "\n"));
    }
    // Five bodies make 65535 bytes. For a total of 65536 the sixth is a lone line feed, for 65537
    // it is `y` and a line feed. The limit is inclusive, so the second total is the one that
    // warns.
    layers.inline_skills.push_back(inline_skill("rest", std::string(total - 5 * 13107 - 1, 'y') + "\n"));
    LogCapture logs;
    const ResolvedSkills r = skills::resolve_layers(layers);
    ASSERT_EQ(r.skills.size(), 6u);
    const auto warned =
        logs.with("total resolved skill body size exceeds session limit; consider trimming or splitting skills");
    ASSERT_EQ(warned.size(), total > 65536 ? 1u : 0u) << total;
    if (!warned.empty()) EXPECT_EQ(logs.field(*warned[0], "total_bytes"), "65537");
  }
  LogCapture logs;
  // Nothing declared means nothing resolved and nothing logged.
  const ResolvedSkills empty = skills::resolve_layers(SkillLayers{});
  EXPECT_TRUE(empty.skills.empty());
  EXPECT_TRUE(empty.skipped.empty());
  EXPECT_TRUE(logs.events.empty());
}

TEST(SkillLayers, FromTheManifest) {
  TempDir dir("quillet_manifest_");
  ::mkdir(dir.child("pack").c_str(), 0700);
  ::mkdir(dir.child("m.skills").c_str(), 0700);
  // The manifest file itself is never written: its path is enough to find the pack beside it and
  // the `m.skills` directory.
  const std::string manifest = dir.child("m.yaml");
  std::vector<SkillSource> decl = {SkillPath{"pack"}, BundledSkills{}, inline_skill("i")};
  SkillLayers layers = SkillLayers{}.with_project_dir(manifest).with_manifest_skills(decl, manifest);
  EXPECT_TRUE(layers.include_builtin);
  ASSERT_EQ(layers.packs.size(), 1u);
  EXPECT_EQ(layers.packs[0].dir, dir.child("pack"));
  // The path as declared is kept beside the resolved one, so that messages can show what the
  // manifest says.
  EXPECT_EQ(layers.packs[0].declared, "pack");
  EXPECT_EQ(layers.project_dir, dir.child("m.skills"));
  ASSERT_EQ(layers.inline_skills.size(), 1u);

  // An absent declaration turns the built-in layer off even if it was on before.
  EXPECT_FALSE(SkillLayers{.include_builtin = true}.with_manifest_skills(std::nullopt, manifest).include_builtin);
  // `other.skills` does not exist, so the project layer stays unset. A declared pack that is
  // missing throws instead, as the case below shows.
  EXPECT_FALSE(SkillLayers{}.with_project_dir(dir.child("other.yaml")).project_dir);
  try {
    (void)SkillLayers{}.with_manifest_skills(std::vector<SkillSource>{SkillPath{"nope"}}, manifest);
    ADD_FAILURE() << "a missing pack was accepted";
  } catch (const SkillError& e) {
    EXPECT_EQ(std::string(e.what()),
              "skill path nope (resolved to " + dir.child("nope") + ") does not exist or is not a directory");
  }
}

// ---- the framework's own documents ----------------------------------------------------------

TEST(FrameworkSkills, EveryDocumentParsesAndNamesOnlyRealArguments) {
  const auto& docs = framework_skill_documents();
  std::vector<std::string> keys;
  for (const auto& [key, text] : docs) keys.push_back(key);
  // The order matters too, since the check of the grep text below takes the first entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"grep", "read_source", "list_source", "github_issues", "repo_management"}));
  // Links a document key to the record whose generated schema lists the tool's arguments. A new
  // document needs an entry here, or `at` throws below.
  const std::map<std::string, std::string> records = {{"grep", "GrepArgs"},
                                                      {"read_source", "ReadSourceArgs"},
                                                      {"list_source", "ListSourceArgs"},
                                                      {"github_issues", "GithubIssuesArgs"},
                                                      {"repo_management", "RepoManagementArgs"}};
  for (const auto& [key, text] : docs) {
    const ParsedSkill p = skills::parse_skill_file(text, "<bundled:" + key + ">");
    EXPECT_EQ(p.frontmatter.name, key);
    EXPECT_GT(text.size(), kSkillSoftLimit) << key;
    EXPECT_LT(text.size(), kSkillHardLimit) << key;
    EXPECT_EQ(p.frontmatter.delivery, Delivery::Lazy);
    EXPECT_TRUE(p.frontmatter.auto_inject_hint);
    EXPECT_EQ(p.frontmatter.applies_to, (std::map<std::string, std::string>{{"quillet", ">=0.3.35"}}));
    EXPECT_EQ(p.frontmatter.references_tools.at(0), key);
    EXPECT_TRUE(p.body.starts_with("# `" + key + "` methodology\n")) << key;
    const Json& properties = generated_args_schema(records.at(key))["properties"];
    for (const std::string& ref : p.frontmatter.references_arguments) {
      // Must be fatal, because the next line cuts off the key and the dot by length. For `grep`
      // that is 5 characters, leaving the bare argument name to look up in the schema.
      ASSERT_TRUE(ref.starts_with(key + ".")) << ref;
      EXPECT_TRUE(properties.contains(ref.substr(key.size() + 1))) << ref << " is no argument of " << key;
    }
  }
  // The grep document states the tool's real cap.
  const std::string& grep = docs[0].second;
  EXPECT_NE(grep.find("its default is 50"), std::string::npos);
  // The digits may not occur anywhere in the text, not even inside a longer number.
  EXPECT_EQ(grep.find("200"), std::string::npos);

  // The framework's documents are appended after those already present, so `host` stays first and
  // the count is 1 + 5. Their names are distinct, so none hides another when resolved.
  SkillLayers layers =
      builtin_framework_skills(SkillLayers{.builtin = {{"host", doc("host", "d")}}, .include_builtin = true});
  EXPECT_EQ(layers.builtin.front().first, "host");
  EXPECT_EQ(layers.builtin.size(), 6u);
  EXPECT_EQ(skills::resolve_layers(layers).skills.size(), 6u);
}

}  // namespace
}  // namespace skill_files_test
}  // namespace tovlex::quillet
