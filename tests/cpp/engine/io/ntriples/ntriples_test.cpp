/*
 * Checks the path from one line of N-Triples text to a graph whose types carry readable names. The
 * first tests take single steps as pure functions: splitting a line, parsing its object,
 * converting literals and Q numbers, formatting counts and times. The journal tests then build
 * label records, by hand or through the writer, and read them back from a file descriptor. The
 * last tests combine the two sides: nodes are filed under raw Q types, labels are journalled, and
 * resolving renames or merges those types. Tests share only constant prefixes; each one that needs
 * a graph or a directory makes its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/type_index.h"
#include "engine/io/ntriples/label_journal.h"
#include "engine/io/ntriples/load_records.h"
#include "engine/io/ntriples/parser.h"
#include "engine/util/temp_dir.h"

namespace tovlex::ntriples {
namespace {

// Both prefixes end right before the id, so a prefix with nothing after it is itself a case below:
// it gives no entity subject, or a predicate of kind Other.
const std::string kE = "http://www.wikidata.org/entity/";
const std::string kP = "http://www.wikidata.org/prop/direct/";
const std::string kLabel = "http://www.w3.org/2000/01/rdf-schema#label";

using K = ObjectTerm::Kind;

TEST(NTriplesLineGrammar, SplitsClassifiesOrSkips) {
  struct Case {
    const char* name;
    std::string line;
    bool parsed;
    // The defaults are what a plain, unrecognised triple yields, so a row spells out only what
    // differs. A row that leaves out the subject expects none, which matters for the lexeme and
    // bare-prefix rows.
    std::optional<std::string> subject = std::nullopt;
    PredicateKind predicate = PredicateKind::Other;
    std::string property = "";
    K object = K::Other;
    // Left empty, it means the row makes no claim about the object, and then the object kind is
    // not compared either.
    std::string object_text = "";
  };
  const std::string q42 = "<" + kE + "Q42>";
  // Spacing is strict in one place and lenient in another. A second space after the subject
  // rejects the whole line, while a second space before the object keeps the line but leaves that
  // space in the object text, so it no longer starts with a quote and is classed as Other.
  const std::vector<Case> cases = {
      {"an entity edge", q42 + " <" + kP + "P31> <" + kE + "Q5> .", true, "Q42",
       PredicateKind::Direct, "P31", K::Entity, "<" + kE + "Q5>"},
      {"a label, CRLF and trailing blanks trimmed", q42 + " <" + kLabel + "> \"x\"@en .\r\n", true,
       "Q42", PredicateKind::Label, "", K::LangTagged, "\"x\"@en"},
      {"the full stop right after the object", q42 + " <" + kLabel + "> \"x\".", true, "Q42",
       PredicateKind::Label, "", K::Plain, "\"x\""},
      {"description", q42 + " <http://schema.org/description> \"d\" .", true, "Q42",
       PredicateKind::Description},
      {"altLabel", q42 + " <http://www.w3.org/2004/02/skos/core#altLabel> \"a\" .", true, "Q42",
       PredicateKind::AltLabel},
      {"rdf:type", q42 + " <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <x:y> .", true, "Q42",
       PredicateKind::InstanceOf},
      {"the bare direct prefix is Other", q42 + " <" + kP + "> \"v\" .", true, "Q42"},
      {"a qualifier path is Other", q42 + " <" + kP + "qualifier/P5> \"v\" .", true, "Q42"},
      {"a lexeme subject is no entity", "<" + kE + "L123> <" + kLabel + "> \"x\" .", true,
       std::nullopt, PredicateKind::Label},
      {"the bare entity prefix is no entity", "<" + kE + "> <" + kLabel + "> \"x\" .", true,
       std::nullopt, PredicateKind::Label},
      {"two spaces before the object: Other", q42 + " <" + kLabel + ">  \"x\" .", true, "Q42",
       PredicateKind::Label, "", K::Other, " \"x\""},
      {"blank line", " \t\r", false},
      {"comment", "# " + q42, false},
      {"blank-node subject", "_:b1 <" + kLabel + "> \"x\" .", false},
      {"two spaces after the subject", q42 + "  <" + kLabel + "> \"x\" .", false},
      {"a tab after the subject", q42 + "\t<" + kLabel + "> \"x\" .", false},
      {"a comment after the full stop", q42 + " <" + kLabel + "> \"x\" . # c", false},
      {"no full stop", q42 + " <" + kLabel + "> \"x\"", false},
      {"an empty object", q42 + " <" + kLabel + "> .", false},
      {"invalid UTF-8 in the object", q42 + " <" + kLabel + "> \"\xff\" .", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ParsedTriple> t = parse_triple_line(c.line);
    // Fatal on a mismatch, because the checks below dereference the result; rows that expect a
    // rejected line stop at the continue.
    ASSERT_EQ(t.has_value(), c.parsed);
    if (!t) continue;
    EXPECT_EQ(t->subject ? std::optional<std::string>(std::string(*t->subject)) : std::nullopt,
              c.subject);
    EXPECT_EQ(t->predicate, c.predicate);
    EXPECT_EQ(std::string(t->property), c.property);
    if (!c.object_text.empty()) {
      EXPECT_EQ(t->object.kind, c.object);
      EXPECT_EQ(std::string(t->object_text), c.object_text);
    }
  }
}

TEST(NTriplesLineGrammar, ObjectTermsAndEscapes) {
  struct Case {
    std::string text;
    K kind;
    std::string value;
    std::string slice;  // entity id, tag or datatype
  };
  const std::vector<Case> cases = {
      {"<<" + kE + "Q5>>", K::Entity, "", "Q5"},
      {"<" + kE + "P31>", K::Other, "", ""},
      {"<http://example.org/x>", K::Other, "", ""},
      {"_:b1", K::Other, "", ""},
      {"42", K::Other, "", ""},
      {"\"chat\"@fr", K::LangTagged, "chat", "fr"},
      {"\"x\"@", K::LangTagged, "x", ""},
      {"\"5\"^^<http://www.w3.org/2001/XMLSchema#integer>>", K::Typed, "5",
       "http://www.w3.org/2001/XMLSchema#integer"},
      {"\"x\"zz", K::Plain, "x", ""},
      {"\"x\"^^integer", K::Plain, "x", ""},
      {"\"caf\\u00e9\"", K::Plain, "caf\xc3\xa9", ""},
      {"\"\\U0001F600\"", K::Plain, "\xf0\x9f\x98\x80", ""},
      {"\"a\\uD800b\"", K::Plain, "ab", ""},
      {"\"\\u41\"", K::Plain, "", ""},
      {"\"a\\qb\\\"c\\\\d\\n\\t\"", K::Plain, "a\\qb\"c\\d\n\t", ""},
      {"\"no closing quote", K::Plain, "no closing quote", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectTerm t = parse_object(c.text);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.value, c.value);
    EXPECT_EQ(std::string(t.text), c.slice);
  }

  // The language filter has three states: a null pointer lets every tag through, a set admits just
  // the tags it holds, and an empty set admits no tagged literal. Untagged literals pass even the
  // empty set. Tags are compared exactly, so neither "EN" nor "en-gb" matches "en".
  const std::set<std::string, std::less<>> en = {"en"};
  const std::set<std::string, std::less<>> none;
  EXPECT_EQ(literal_text(parse_object("\"a\"@en"), &en), "a");
  EXPECT_EQ(literal_text(parse_object("\"a\"@EN"), &en), std::nullopt);
  EXPECT_EQ(literal_text(parse_object("\"a\"@en-gb"), &en), std::nullopt);
  EXPECT_EQ(literal_text(parse_object("\"a\""), &none), "a");
  EXPECT_EQ(literal_text(parse_object("\"a\"@en"), &none), std::nullopt);
  EXPECT_EQ(literal_text(parse_object("\"a\"@de"), nullptr), "a");
}

TEST(NTriplesLineGrammar, TypedLiteralValues) {
  const std::string x = "http://www.w3.org/2001/XMLSchema#";
  struct Case {
    const char* lexical;
    std::string type;
    Value want;
  };
  // A lexical form that does not fit its datatype is kept as a string, so no text is lost. That
  // covers 99999999999999999999, which is above the int64 maximum of 9223372036854775807, and
  // 0x10, which is not taken as a hexadecimal double. A decimal without a fraction becomes an
  // integer: +42 gives int64 42, while 1.5 gives a float.
  const std::vector<Case> cases = {
      {"+42", x + "decimal", Value::int64(42)},
      {"++7", x + "decimal", Value::int64(7)},
      {"1.5", x + "decimal", Value::float64(1.5)},
      {"-0.25", x + "decimal", Value::float64(-0.25)},
      {"abc", x + "decimal", Value::string("abc")},
      {"+9", x + "integer", Value::int64(9)},
      {"abc", x + "integer", Value::string("abc")},
      {"99999999999999999999", x + "integer", Value::string("99999999999999999999")},
      {"1e3", x + "double", Value::float64(1000.0)},
      {"-INF", x + "float", Value::float64(-std::numeric_limits<double>::infinity())},
      {"0x10", x + "double", Value::string("0x10")},
      {"true", x + "boolean", Value::boolean(true)},
      {"0", x + "boolean", Value::boolean(false)},
      {"yes", x + "boolean", Value::string("yes")},
      {"2020-01-01T00:00:00Z", x + "dateTime", Value::string("2020-01-01T00:00:00Z")},
      {"5", "http://example.org/t", Value::string("5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lexical) + " " + c.type);
    EXPECT_EQ(typed_literal_value(c.lexical, c.type), c.want);
  }
}

TEST(NTriplesLoadRecords, ElapsedTimeAndCounts) {
  // The unit is chosen from the unrounded seconds, so 59.96 is still below a minute and prints as
  // 60.0s, whereas 60 prints as 1m00s. From a minute up, fractions are dropped: 3599.9 gives
  // 59m59s. Hours are the largest unit, so 90061 = 25 * 3600 + 60 + 1 gives 25h01m01s.
  const std::vector<std::pair<double, std::string>> times = {
      {0.4, "0.4s"},      {59.94, "59.9s"},    {59.96, "60.0s"},      {60, "1m00s"},
      {307, "5m07s"},     {3599.9, "59m59s"},  {3600, "1h00m00s"},    {3725, "1h02m05s"},
      {90061, "25h01m01s"}, {-1, "-1.0s"},
  };
  for (const auto& [secs, text] : times) EXPECT_EQ(format_elapsed(secs), text) << secs;
  EXPECT_EQ(compact_count(999), "999");
  EXPECT_EQ(compact_count(1500), "1.5K");
  EXPECT_EQ(compact_count(2345678), "2.3M");
}

TEST(NTriplesQNumbers, OnlyQAndA32BitNumber) {
  // The accepted range ends at 4294967295, the largest 32-bit value; one more is refused, not
  // wrapped. A single plus sign and leading zeros are accepted, so "Q007" and "Q7" name the same
  // number.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"Q0", 0},         {"Q42", 42},          {"Q+5", 5},         {"Q007", 7},
      {"Q4294967295", 4294967295u},            {"Q4294967296", std::nullopt},
      {"Q-5", std::nullopt}, {"Q", std::nullopt}, {"Q+", std::nullopt}, {"Qx", std::nullopt},
      {"Q1a", std::nullopt}, {"q1", std::nullopt}, {"P31", std::nullopt}, {"Q++5", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(parse_q_number(id), want) << id;
}

// ---- the label journal ----

std::string record(std::uint32_t q, std::string_view title) {
  // Builds one journal record by hand: the number in four bytes and the title length in two, both
  // low byte first, then the title without a terminator. Titles must stay within 65,535 bytes,
  // since the length field keeps just the low 16 bits while the whole title is appended.
  std::string r;
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((q >> (8 * i)) & 0xFF));
  r.push_back(static_cast<char>(title.size() & 0xFF));
  r.push_back(static_cast<char>((title.size() >> 8) & 0xFF));
  r.append(title);
  return r;
}

// Writes the bytes as a complete journal and reads it back with the given filter. Every call
// reuses the same file name, so the truncation matters: a shorter case would otherwise keep the
// tail of a longer one.
JournalRead read_bytes(const TempDir& dir, const std::string& bytes,
                       const absl::flat_hash_set<std::uint32_t>& wanted) {
  const std::string path = dir.child("labels.bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  JournalRead r = read_label_journal(fd, wanted);
  ::close(fd);
  return r;
}

TEST(NTriplesLabelJournal, TornRecordsKeepTheLabelsBeforeThem) {
  TempDir dir;
  // The records take 6 + 5 and 6 + 4 bytes, 21 in total, which is the offset where a tear after
  // them must be reported.
  const std::string two = record(5, "human") + record(7, "city");
  struct Case {
    const char* name;
    std::string bytes;
    // The offset is where the incomplete record begins, not where the bytes run out, so everything
    // before it is whole records.
    std::optional<std::pair<std::uint64_t, std::string>> torn;
    std::size_t labels;
  };
  // The tail's length decides the reason. Two bytes cannot fill the four-byte number; five fill it
  // but leave one byte of the length. In the payload case the record has 15 bytes and 10 are kept:
  // the full header and 4 of the 9 title bytes. Cutting the file to 8 bytes tears the first
  // record, so the offset is 0 and no label survives.
  const std::vector<Case> cases = {
      {"complete", two, std::nullopt, 2},
      {"empty", "", std::nullopt, 0},
      {"two stray bytes", two + "ab", std::pair<std::uint64_t, std::string>{two.size(), "partial qnum header"}, 2},
      {"five bytes", two + "abcde", std::pair<std::uint64_t, std::string>{two.size(), "partial length header"}, 2},
      {"payload cut", two + record(9, "truncated").substr(0, 10),
       std::pair<std::uint64_t, std::string>{two.size(), "payload extends past end of file"}, 2},
      {"cut inside the first record", two.substr(0, 8),
       std::pair<std::uint64_t, std::string>{0, "payload extends past end of file"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Number 9 is wanted too, so its absence from the labels comes from the torn record and not
    // from the filter.
    JournalRead r = read_bytes(dir, c.bytes, {5, 7, 9});
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(r.torn, c.torn);
    EXPECT_EQ(r.labels.size(), c.labels);
  }
  EXPECT_EQ(torn_journal_line(24, "partial qnum header"),
            "label journal: torn record at byte offset 24 (partial qnum header); keeping the 24 "
            "bytes before it and stopping");
}

TEST(NTriplesLabelJournal, LaterRecordsWinAndOnlyWantedAreKept) {
  TempDir dir;
  // Number 5 occurs twice and its later title must replace the earlier one; 6 is not wanted and
  // must not appear. The byte 0xff is not valid UTF-8 and comes back as the replacement character
  // U+FFFD.
  JournalRead r = read_bytes(dir, record(5, "old") + record(6, "other") + record(5, "new") +
                                      record(8, "bad \xff byte"),
                             {5, 8});
  ASSERT_EQ(r.labels.size(), 2u);
  EXPECT_EQ(r.labels[5], "new");
  EXPECT_EQ(r.labels[8], "bad \xef\xbf\xbd byte");
}

TEST(NTriplesLabelJournal, WriterCutsLongTitlesAtACharacterBoundary) {
  TempDir dir;
  LabelJournalWriter w(dir.child("labels.bin"));
  // The title is 65,534 + 4 = 65,538 bytes long. A plain cut at 65,535 would keep the first byte
  // of a two-byte character, so the writer has to step back to 65,534.
  std::string title(65534, 'a');
  title += "\xc3\xa9\xc3\xa9";  // the 65,535-byte cut falls inside the first é
  w.append(3, title);
  w.append(4, "short");
  EXPECT_EQ(w.truncated(), 1u);
  // The result is the journal's size in bytes, counting a six-byte header for each record and the
  // title as cut, not as passed in.
  EXPECT_EQ(w.finish(), 6u + 65534u + 6u + 5u);
  // Reads through the writer's own descriptor, which therefore has to stay open and readable after
  // finish.
  JournalRead r = read_label_journal(w.fd(), {3, 4});
  EXPECT_EQ(r.labels[3], std::string(65534, 'a'));
  EXPECT_EQ(r.labels[4], "short");
}

// ---- label resolution ----

std::uint32_t add_node(DirGraph& g, std::string_view type, std::uint32_t id, std::string title,
                       NodeWriteProperties props = {}) {
  const std::uint32_t n =
      g.write_node(Value::unique_id(id), Value::string(title), type, std::move(props));
  // Files the node under its raw type in creation order; titles_of later reports nodes in the
  // order of this list.
  type_index_entry(g.type_indices, type).push_back(n);
  return n;
}

// Collects titles in type-index order. An unknown type gives an empty result, the same as a type
// without nodes, so a test for a vanished type has to ask nodes_of_type directly. Each listed node
// must exist and have a string title, as both are used unchecked.
std::vector<std::string> titles_of(const DirGraph& g, std::string_view type) {
  std::vector<std::string> out;
  if (std::optional<NodeList> list = g.nodes_of_type(type))
    list->for_each([&](std::uint32_t n) {
      std::optional<NodeView> v = g.backend.node_view(n);
      out.push_back(std::string(v->title().as_str()));
    });
  return out;
}

TEST(NTriplesTypeLabels, TypesSharingALabelMergeWithTheLowerNumberFirst) {
  TempDir dir;
  DirGraph g;
  // The higher-numbered type is created first, and "Q215627" also sorts before "Q5" as text. An
  // order that puts Q5 first can therefore come only from comparing the numbers. Bob and Ada carry
  // different properties, so the merged type has to hold both columns.
  add_node(g, "Q215627", 2, "Bob", {{"P734", Value::string("Smith")}});
  add_node(g, "Q5", 1, "Ada", {{"P1082", Value::int64(7)}});
  add_node(g, "Q5", 3, "Cy");
  add_node(g, "Q6", 4, "Keeps its name");
  std::optional<LabelJournalWriter> journal(std::in_place, dir.child("labels.bin"));
  journal->append(5, "person");
  journal->append(215627, "person");
  // A label equal to the type's current name changes nothing, so Q6 must be missing from the
  // renames and keep its node.
  journal->append(6, "Q6");

  const auto renames = resolve_type_labels(g, true, journal);
  // Resolving uses up the journal: the caller's optional is empty afterwards, so no later append
  // can reach it.
  EXPECT_FALSE(journal.has_value());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(renames, (std::vector<Pair>{{"Q5", "person"}, {"Q215627", "person"}}));
  // Q5's nodes come first in their own order, then those of Q215627, although Bob was created
  // before both.
  EXPECT_EQ(titles_of(g, "person"), (std::vector<std::string>{"Ada", "Cy", "Bob"}));
  EXPECT_FALSE(g.nodes_of_type("Q5"));
  EXPECT_EQ(titles_of(g, "Q6"), (std::vector<std::string>{"Keeps its name"}));
  // Every node of the merged type reads its own row of the one store.
  const InternedKey smith = InternedKey::from_name("P734");
  const InternedKey pop = InternedKey::from_name("P1082");
  // Follows the merged order checked above: index 0 is Ada, from Q5, and index 2 is Bob, from
  // Q215627. Reading one property from each shows that rows from both former types still reach
  // their own values.
  std::vector<std::uint32_t> nodes = g.nodes_of_type("person")->to_vec();
  EXPECT_EQ(g.backend.node_view(nodes[0])->property(pop), Value::int64(7));
  EXPECT_EQ(g.backend.node_view(nodes[2])->property(smith), Value::string("Smith"));
  EXPECT_EQ(g.backend.node_view(nodes[2])->id(), Value::unique_id(2));
  EXPECT_EQ(g.backend.node_type_of(nodes[2]), InternedKey::from_name("person"));
  EXPECT_FALSE(g.backend.column_store_for_type(InternedKey::from_name("Q215627")));
  // Lookup by id must work under the new type name as well, so the id index has to follow the
  // merge along with the node list.
  EXPECT_EQ(g.lookup_all_by_id("person", Value::unique_id(2)), std::vector<std::uint32_t>{nodes[2]});
  // Two entries, matching the two properties P1082 and P734 that the former types contributed one
  // each.
  EXPECT_EQ(g.node_type_metadata->at("person").size(), 2u);
}

TEST(NTriplesTypeLabels, WithoutResolvingOnlyTheJournalIsFinished) {
  TempDir dir;
  DirGraph g;
  add_node(g, "Q5", 1, "Ada");
  std::optional<LabelJournalWriter> journal(std::in_place, dir.child("labels.bin"));
  journal->append(5, "human");
  // With the flag off, the label "human" is in the journal and still must not be applied: no
  // renames are returned and the node stays under Q5.
  EXPECT_TRUE(resolve_type_labels(g, false, journal).empty());
  EXPECT_EQ(titles_of(g, "Q5"), (std::vector<std::string>{"Ada"}));
  std::optional<LabelJournalWriter> none;
  // With the flag on but no journal there is nothing to look up, so the call returns no renames
  // instead of failing.
  EXPECT_TRUE(resolve_type_labels(g, true, none).empty());
}

}  // namespace
}  // namespace tovlex::ntriples
