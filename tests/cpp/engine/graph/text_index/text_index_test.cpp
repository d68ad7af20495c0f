// BM25 text indexes: the analyzer, the inverted index with its consistency check, scores, the
// stored form, builds over graphs, the freshness marks and the three refresh strategies.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/text_index/analyzer.h"
#include "engine/graph/text_index/bm25.h"
#include "engine/graph/text_index/inverted_index.h"
#include "engine/graph/text_index/text_index.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "../../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace text_index_test {

using Terms = std::vector<std::string>;
using testing::add_node;
using testing::PropSpec;

TEST(TextAnalyzerTest, TermsTable) {
  struct Case {
    const char* text;
    Terms want;
  };
  // A term is a run of letters and numbers, so the underscore, the apostrophe, the emoji and the
  // invalid byte FF all separate. Lower-casing goes character by character: the last sigma becomes
  // σ and not the word-final ς. İ turns into i plus the combining dot CC 87, which stays in the
  // term though it is no letter itself, so splitting has to look at the text as written.
  const Case cases[] = {
      {"Hello, WORLD! hello_world 42x", {"hello", "world", "hello", "world", "42x"}},
      {"ΣΟΦΟΣ", {"σοφοσ"}},
      {"İstanbul", {"i\xCC\x87stanbul"}},
      {"don't abc123 2024", {"don", "t", "abc123", "2024"}},
      {"", {}},
      {"... !!! ---", {}},
      {"emoji\xF0\x9F\x98\x80split", {"emoji", "split"}},
      {"caf\xC3\xA9 Caf\xC3\x89", {"caf\xC3\xA9", "caf\xC3\xA9"}},
      {"\xC2\xBD and \xE2\x85\xA2", {"\xC2\xBD", "and", "\xE2\x85\xB2"}},  // No, Nl (Ⅲ → ⅲ)
      {"bad\xFFutf8", {"bad", "utf8"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_analyzer_tokenize(c.text), c.want);
  }
}

// Postings of `index` as (text, slot, tf) triples, for comparing two indexes whatever their ids.
std::vector<StoredTerm> shape_of(const InvertedIndex& index) { return index.stored_terms(); }

// Follows one index through adding, removing and replacing documents, with the consistency check
// after each stage. Term ids are reused, so an id is valid only as long as its term stays in the
// index.
TEST(InvertedIndexTest, UpsertRemoveAndTermIdReuse) {
  InvertedIndex index;
  index.upsert_document(4, "alpha beta beta");
  index.upsert_document(1, "beta gamma");
  index.upsert_document(9, "");
  EXPECT_EQ(index.document_count(), 3u);
  // 3 words in slot 4, 2 in slot 1 and none in slot 9. The empty text still counts as a document,
  // which matters for the average length used in scoring.
  EXPECT_EQ(index.total_len(), 5u);
  ASSERT_TRUE(index.term_id("beta"));
  EXPECT_EQ(index.df(*index.term_id("beta")), 2u);
  EXPECT_EQ(index.postings(*index.term_id("beta")),
            (std::vector<Posting>{{1, 1}, {4, 2}}));
  EXPECT_EQ(index.check_consistency(), std::nullopt);

  const std::uint32_t alpha = *index.term_id("alpha");
  EXPECT_TRUE(index.remove_document(4));
  EXPECT_FALSE(index.remove_document(4));
  // Slot 4 was the last document with "alpha", so the term goes and its id becomes free. "beta"
  // stays because slot 1 still has it.
  EXPECT_FALSE(index.term_id("alpha"));
  EXPECT_EQ(index.check_consistency(), std::nullopt);
  // The next new term takes the freed id.
  index.upsert_document(7, "delta");
  // Only one id was free at this point, so "delta" has to get the one that "alpha" had.
  EXPECT_EQ(index.term_id("delta"), alpha);
  // Replacing a document keeps the lists ascending.
  index.upsert_document(1, "delta delta");
  // Slot 1 loses "beta gamma" and gets "delta" twice. Its posting must go in front of slot 7,
  // which was added earlier, since lookups in a list use binary search.
  EXPECT_EQ(index.postings(alpha), (std::vector<Posting>{{1, 2}, {7, 1}}));
  EXPECT_EQ(index.empty_documents(), std::vector<std::uint32_t>{9});
  EXPECT_EQ(index.check_consistency(), std::nullopt);
}

// from_stored_terms builds an index from damaged input without complaint, so check_consistency is
// what has to find the damage. Each row breaks one rule, and the wording names the document or
// term concerned.
TEST(InvertedIndexTest, ConsistencyCheckReportsDamage) {
  struct Case {
    const char* name;
    std::vector<StoredTerm> terms;
    std::vector<std::uint32_t> empty;
    const char* want;
  };
  // Terms get their ids by position, from 0. In the repeated text row the second "a" has id 1, but
  // looking up "a" leads to the other entry. The sound row has slot 5 under two terms and slot 2
  // as an empty document, to show that neither is taken for damage.
  const Case cases[] = {
      {"zero tf", {{"a", {{1, 0}}}}, {}, "doc 1 keeps a zero-frequency term 0"},
      {"repeated slot", {{"a", {{1, 1}, {1, 1}}}}, {}, "doc 1 terms are not strictly ascending"},
      // Out of order, the binary search of the list misses a document.
      {"descending postings", {{"a", {{1, 1}, {3, 1}, {2, 1}}}}, {}, "doc 2 term 0 has no posting"},
      {"repeated text", {{"a", {{1, 1}}}, {"a", {{2, 1}}}}, {},
       "term 'a' does not resolve back to id 1"},
      {"sound", {{"a", {{1, 1}, {5, 2}}}, {"b", {{5, 1}}}}, {2}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InvertedIndex index = InvertedIndex::from_stored_terms(c.terms, c.empty);
    if (c.want == nullptr) {
      EXPECT_EQ(index.check_consistency(), std::nullopt);
    } else {
      // value_or turns a missing report into an empty string, so undetected damage fails the
      // comparison instead of reading an empty optional.
      EXPECT_EQ(index.check_consistency().value_or(""), c.want);
    }
  }
}

// The expected numbers follow the usual BM25 formula with k1 = 1.2 and b = 0.75, worked out by
// hand for a tiny index.
TEST(Bm25Test, ScoresAndLookupOrder) {
  InvertedIndex index;
  index.upsert_document(0, "graph db");          // length 2
  index.upsert_document(1, "other words here x");  // length 4
  const std::vector<Bm25QueryTerm> terms = bm25_query_terms(index, "GRAPH graph unknown");
  ASSERT_EQ(terms.size(), 1u);  // a repeated word counts once, unknown words not at all
  // Two documents, one with the word: ln(1 + (2 - 1 + 0.5) / (1 + 0.5)) = ln 2.
  EXPECT_DOUBLE_EQ(terms[0].idf, std::log(2.0));
  // The average length is (2 + 4) / 2 = 3. Slot 0 has length 2, so the length part is 1.2 * (0.25
  // + 0.75 * 2 / 3) = 0.9, and one occurrence gives 1 * 2.2 / (1 + 0.9) times the idf.
  EXPECT_NEAR(bm25_document_score(index, 0, terms), 2.2 * std::log(2.0) / 1.9, 1e-12);
  EXPECT_NEAR(bm25_document_score(index, 0, terms), 0.8026, 1e-4);
  EXPECT_EQ(bm25_document_score(index, 1, terms), 0.0);
  EXPECT_TRUE(bm25_query_terms(index, "?!").empty());

  InvertedIndex single;
  single.upsert_document(3, "only");
  // A word found in all documents still weighs something: ln(1 + 0.5 / 1.5) = ln(4 / 3), above
  // zero.
  EXPECT_NEAR(bm25_query_terms(single, "only")[0].idf, std::log(4.0 / 3.0), 1e-12);

  // Equal scores: the lower slot first; lookup scores equal the per-document scores.
  InvertedIndex ties;
  // Added out of slot order, so that the ranking cannot simply follow insertion. With an average
  // length of 5/3, slots 2 and 8 score 2.2 / 1.84 = 1.196 times the idf, and slot 5 scores 4.4 /
  // 3.92 = 1.122 times. Its greater length outweighs the second "cat".
  ties.upsert_document(8, "cat");
  ties.upsert_document(2, "cat");
  ties.upsert_document(5, "dog cat cat");
  const std::vector<Bm25QueryTerm> cat = bm25_query_terms(ties, "cat");
  const std::vector<Bm25Hit> one = text_index_lookup(ties, cat, 1);
  ASSERT_EQ(one.size(), 1u);
  const std::vector<Bm25Hit> all = text_index_lookup(ties, cat, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // A limited lookup must pick the same winner as the full ranking, also between equal scores;
  // otherwise the answer would depend on the limit.
  EXPECT_EQ(one[0], all[0]);
  // Compared exactly, with no tolerance, so the two ways of scoring must add up their terms in the
  // same manner.
  for (const Bm25Hit& h : all) EXPECT_EQ(h.score, bm25_document_score(ties, h.slot, cat));
  // 2 and 8 score alike (one "cat" in one word) above 5 ("dog cat cat").
  EXPECT_EQ(all[0].slot, 2u);
  EXPECT_EQ(all[1].slot, 8u);
  EXPECT_EQ(all[2].slot, 5u);
  EXPECT_TRUE(text_index_lookup(ties, cat, 0).empty());
}

TEST(TextIndexSectionTest, RoundTripAndRefusals) {
  InvertedIndex a;
  a.upsert_document(0, "zeta alpha alphabet");
  a.upsert_document(3, "");
  // The three numbers are the refresh limit, the indexed bound and the skipped count; they come
  // back as 25, 5 and 1 below. The inverted index is moved in, so `a` must not be used after this.
  auto ia = Arc<TextIndex>::make("body", std::move(a), 25, 5, 1);
  // Marked as 3 and then 0, to see that the stored form lists the changed slots in ascending
  // order.
  ia->delta().mark_changed(3);
  ia->delta().mark_changed(0);
  InvertedIndex b;
  b.upsert_document(2, "x");
  auto ib = Arc<TextIndex>::make("title", std::move(b), 1000, 3, 0);
  // With no index there is no section at all, rather than an empty one.
  EXPECT_FALSE(encode_text_index_section({}, kNodeTextIndexMagic));

  // The second entry is keyed "name" while its index was made for "title". The key of the entry is
  // what gets stored, as the check on the second record shows.
  const std::vector<TextIndexEntry> entries = {{"Doc", "body", ia}, {"Doc", "name", ib}};
  std::optional<std::vector<std::uint8_t>> bytes =
      encode_text_index_section(entries, kNodeTextIndexMagic);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "TVXTIDX1");
  EXPECT_EQ((*bytes)[8], 1);

  std::vector<StoredTextIndex> records = decode_text_index_section(*bytes, kNodeTextIndexMagic);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, "Doc");
  EXPECT_EQ(records[0].property, "body");
  EXPECT_EQ(records[0].changed, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(records[0].indexed_bound, 5u);
  EXPECT_EQ(records[0].auto_refresh_limit, 25u);
  EXPECT_EQ(records[0].skipped, 1u);
  EXPECT_EQ(records[0].empty_docs, std::vector<std::uint32_t>{3});
  ASSERT_EQ(records[0].terms.size(), 3u);
  // Terms are stored sorted by text and not by id or first appearance: "zeta" was first in the
  // document but comes after "alpha" and "alphabet".
  EXPECT_EQ(records[0].terms[0].text, "alpha");
  EXPECT_EQ(records[0].terms[1].text, "alphabet");
  EXPECT_EQ(records[1].property, "name");

  RestoredTextIndex back = text_index_from_record(records[0]);
  // A refused record leaves `index` empty and gives its reason in `refusal`, which is printed if
  // this fails.
  ASSERT_TRUE(back.index) << back.refusal.value_or("");
  EXPECT_EQ(shape_of(back.index->index()), shape_of(ia->index()));
  EXPECT_EQ(back.index->index().document_count(), 2u);
  // Marks survive storing, so changes that were still pending at the time are picked up by a
  // refresh after loading.
  EXPECT_EQ(back.index->delta().changed_count(), 2u);

  StoredTextIndex beyond = records[0];
  // Slot 9 is beyond the indexed bound of 5, so a mark for it cannot belong to this index and the
  // record is refused as a whole.
  beyond.changed.push_back(9);
  EXPECT_FALSE(text_index_from_record(beyond).index);
  StoredTextIndex broken = records[0];
  // Decoding does not look into the postings here; the zero frequency is caught when the index is
  // rebuilt from the record.
  broken.terms[0].postings[0].tf = 0;
  EXPECT_FALSE(text_index_from_record(broken).index);

  // Node and relationship sections differ by their magic, so one can't be loaded as the other.
  EXPECT_ANY_THROW(decode_text_index_section(*bytes, kEdgeTextIndexMagic));
  std::vector<std::uint8_t> cut(bytes->begin(), bytes->end() - 2);
  EXPECT_ANY_THROW(decode_text_index_section(cut, kNodeTextIndexMagic));
}

// ---- builds, marks and refreshes over a graph ----------------------------------------------

std::uint32_t add_doc(DirGraph& g, int id, Value body, const std::string& type = "Doc") {
  // The title is "t" plus the id, which the build over "name" relies on when it looks for "t3".
  return add_node(g, type, Value::int64(id), {PropSpec{"body", std::move(body)}},
                  Value::string("t" + std::to_string(id)));
}

void set_body(DirGraph& g, std::uint32_t n, Value body) {
  // Writes straight to the backend and marks nothing. A test that changes an indexed node has to
  // mark it as well, or a refresh will not see the change.
  g.backend.set_node_property(n, g.interner.intern("body"), std::move(body));
}

Value list_of(std::vector<Value> v) { return Value::list(ValueList(std::move(v))); }

TEST(TextIndexBuildTest, EntityTextRulesAndRefusals) {
  DirGraph g;
  add_doc(g, 1, Value::string("Alpha beta"));
  // Nulls in a list are passed over and the strings are joined into one document. The integer in
  // the next node's list rules that whole list out.
  add_doc(g, 2, list_of({Value::string("gamma"), Value::null(), Value::string("delta")}));
  add_doc(g, 3, list_of({Value::string("x"), Value::int64(4)}));  // not text: skipped
  add_doc(g, 4, Value::string(""));                               // a document of length 0
  add_doc(g, 5, Value::int64(7));                                 // skipped
  TextIndexBuildOutcome built = build_node_text_index(g, "Doc", "body", std::nullopt);
  ASSERT_TRUE(built.status) << built.failure;
  // Nodes 1, 2 and 4 are indexed and nodes 3 and 5 are skipped; the terms are alpha, beta, gamma
  // and delta.
  EXPECT_EQ(*built.status, (TextIndexBuildStatus{3, 2, 4}));
  TextIndex* index = find_node_text_index(g, "Doc", "body");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->delta().auto_refresh_limit(), 1000u);
  // The skipped nodes don't count as pending: they were looked at, and the bound lies past them.
  EXPECT_EQ(text_index_pending(*index, g, false), 0u);

  // Titles through "name", the type name through "type".
  TextIndexBuildOutcome by_name = build_node_text_index(g, "Doc", "name", 7);
  ASSERT_TRUE(by_name.status);
  EXPECT_EQ(by_name.status->indexed, 5u);
  EXPECT_TRUE(find_node_text_index(g, "Doc", "name")->index().term_id("t3"));
  ASSERT_TRUE(build_node_text_index(g, "Doc", "type", std::nullopt).status);
  // All five nodes have the same type, so "doc" is the single term.
  EXPECT_EQ(find_node_text_index(g, "Doc", "type")->index().term_count(), 1u);
  // A rebuild without a limit keeps the previous one.
  ASSERT_TRUE(build_node_text_index(g, "Doc", "name", std::nullopt).status);
  EXPECT_EQ(find_node_text_index(g, "Doc", "name")->delta().auto_refresh_limit(), 7u);

  EXPECT_EQ(build_node_text_index(g, "Nope", "body", std::nullopt).failure,
            "Unknown node type 'Nope'. build_text_index() indexes one node type's property; list "
            "the graph's node types to see what exists.");
  EXPECT_EQ(build_node_text_index(g, "Doc", "missing", std::nullopt).failure,
            "No 'Doc' node carries text or a string/null list for 'missing' — all 5 were absent "
            "or not text documents, so there is nothing to index. Check the spelling, and note "
            "that numbers and lists containing non-text members are not indexable.");
  // The two refused builds left nothing behind: body, name and type are the three.
  EXPECT_EQ(node_text_index_entries(g).size(), 3u);

  EXPECT_TRUE(drop_text_index(g, "Doc", "type"));
  EXPECT_FALSE(drop_text_index(g, "Doc", "type"));
  EXPECT_FALSE(has_text_index(g, "Doc", "type"));
}

TEST(TextIndexBuildTest, RelationshipIndexesListInKeyOrder) {
  DirGraph g;
  const std::uint32_t a = add_doc(g, 1, Value::string("a"));
  const std::uint32_t b = add_doc(g, 2, Value::string("b"));
  const InternedKey knows = g.interner.intern("KNOWS");
  const InternedKey likes = g.interner.intern("LIKES");
  const InternedKey note = g.interner.intern("a");
  // Interned so that the name is known to the graph while no relationship has it yet. The build
  // must then fail for lack of text.
  g.interner.intern("ab");
  g.backend.add_edge(a, b, EdgeData(knows, {{note, Value::string("old friend")}}));
  g.backend.add_edge(b, a, EdgeData(likes, {{note, Value::string("music")}}));
  g.backend.add_edge(b, a, EdgeData(knows, {}));
  ASSERT_TRUE(build_relationship_text_index(g, "KNOWS", "a", std::nullopt).status);
  TextIndexBuildOutcome ab = build_relationship_text_index(g, "KNOWS", "ab", std::nullopt);
  EXPECT_EQ(ab.failure,
            "No 'KNOWS' relationship carries text or a string/null list for 'ab' — all 2 were "
            "absent or not text documents, so there is nothing to index. Check the spelling, and "
            "note that numbers and lists containing non-text members are not indexable.");
  // from_name yields the same key as the interned "ab", so the same build succeeds now. This
  // relationship also comes after the build for "a", which matters for the pending count below.
  g.backend.add_edge(a, b, EdgeData(knows, {{InternedKey::from_name("ab"), Value::string("z")}}));
  ASSERT_TRUE(build_relationship_text_index(g, "KNOWS", "ab", std::nullopt).status);
  ASSERT_TRUE(build_relationship_text_index(g, "LIKES", "a", std::nullopt).status);
  std::vector<std::string> keys;
  for (const TextIndexEntry& e : relationship_text_index_entries(g))
    keys.push_back(e.type + "." + e.property);
  EXPECT_EQ(keys, (std::vector<std::string>{"KNOWS.a", "KNOWS.ab", "LIKES.a"}));
  // 36 characters reach just into the second sentence, so the rest of the message can change
  // without failing this.
  EXPECT_EQ(build_relationship_text_index(g, "HATES", "a", std::nullopt).failure.substr(0, 36),
            "Unknown relationship type 'HATES'. d");

  // A new KNOWS edge with text is appended and found by the refresh without any mark; a change
  // to an indexed one is marked.
  const std::uint32_t fresh =
      g.backend.add_edge(a, b, EdgeData(knows, {{note, Value::string("new pal")}}));
  text_index_delta_for_relationship(g, fresh);
  TextIndex* index = find_relationship_text_index(g, "KNOWS", "a");
  // The KNOWS edge without the property, added before, is appended too.
  EXPECT_EQ(text_index_pending(*index, g, true), 2u);
  // The count covers the relationships looked at, not those with text: the one carrying just "ab"
  // is included although it adds no document for "a".
  EXPECT_EQ(refresh_relationship_text_index_by_key(g, "KNOWS", "a"), 2u);
  EXPECT_TRUE(index->index().has_document(fresh));
  EXPECT_EQ(refresh_relationship_text_index_by_key(g, "KNOWS", "a"), 0u);
  // No index gives an empty optional, unlike the 0 above, which means that the index exists and
  // had nothing to do.
  EXPECT_FALSE(refresh_relationship_text_index_by_key(g, "KNOWS", "zzz"));
  EXPECT_TRUE(drop_relationship_text_index(g, "KNOWS", "a"));
}

TEST(TextIndexRefreshTest, MarksBoundsAndReadOnly) {
  DirGraph g;
  std::vector<std::uint32_t> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(add_doc(g, i, Value::string("w" + std::to_string(i))));
  ASSERT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).status);
  TextIndex& index = *find_node_text_index(g, "Doc", "body");
  const std::uint64_t generation = index.generation();
  // A refresh without pending work must not raise the generation, so an unchanged number means
  // unchanged contents.
  EXPECT_EQ(refresh_node_text_index(index, g, "Doc"), 0u);
  EXPECT_EQ(index.generation(), generation);

  // A node of another type exactly at the bound moves the bound.
  const std::uint32_t other = add_node(g, "Other", Value::int64(9));
  text_index_delta_for_type(g, other, "Other");
  // A node of another type has nothing for this index, so moving the bound past it saves a later
  // refresh from looking at it. This works only when its slot is the bound itself; a jump over
  // other slots would hide nodes that were never indexed.
  EXPECT_EQ(index.delta().indexed_bound(), other + 1);
  EXPECT_EQ(text_index_pending(index, g, false), 0u);

  // Naming a property no index covers marks nothing; no property marks every index of the type.
  invalidate_text_index_property(g, docs[1], "Doc", "color");
  EXPECT_EQ(index.delta().changed_count(), 0u);
  set_body(g, docs[1], Value::string("changed words"));
  invalidate_text_index_property(g, docs[1], "Doc", std::nullopt);
  EXPECT_EQ(index.delta().changed_count(), 1u);

  // A read-only refresh does no work and must keep the mark, or the change would be lost to the
  // next refresh that may write.
  EXPECT_EQ(refresh_node_text_index(index, g, "Doc", /*read_only=*/true), 0u);
  EXPECT_EQ(index.delta().changed_count(), 1u);
  EXPECT_EQ(refresh_node_text_index(index, g, "Doc"), 1u);
  EXPECT_EQ(index.generation(), generation + 1);
  EXPECT_TRUE(index.index().term_id("changed"));
  // "w1" stood in this document alone, so replacing the text removes the term altogether.
  EXPECT_FALSE(index.index().term_id("w1"));
}

// Random writes with a mark each, then one refresh: the index must be sound and score every
// query exactly like an index built from scratch over the same graph.
void expect_like_fresh_build(DirGraph& g, TextIndex& index) {
  // A failed ASSERT leaves this helper but not the calling test, so the comparisons below are
  // skipped for a damaged index while the caller goes on.
  ASSERT_EQ(index.index().check_consistency(), std::nullopt);
  // The fresh index is built on a copy, because a build on `g` would replace the index being
  // checked.
  DirGraph copy(g);
  ASSERT_TRUE(build_node_text_index(copy, "Doc", "body", std::nullopt).status);
  const InvertedIndex& fresh = find_node_text_index(copy, "Doc", "body")->index();
  // Compared in stored form, which is sorted by text. Term ids depend on the history of adds and
  // removals, so they may differ between two equal indexes.
  EXPECT_EQ(index.index().stored_terms(), fresh.stored_terms());
  EXPECT_EQ(index.index().empty_documents(), fresh.empty_documents());
  EXPECT_EQ(index.index().total_len(), fresh.total_len());
  for (const char* q : {"w1", "w2 w7", "w3 w3 w0", "w9 w4 w5"}) {
    SCOPED_TRACE(q);
    // Query terms belong to the index they were looked up in, so each index resolves the words for
    // itself.
    const std::vector<Bm25QueryTerm> terms = bm25_query_terms(index.index(), q);
    const auto got = text_index_lookup(index.index(), terms, 10);
    const auto want = text_index_lookup(fresh, bm25_query_terms(fresh, q), 10);
    EXPECT_EQ(got, want);
    // The search's sums are the per-document scores to the last bit.
    for (const Bm25Hit& h : got)
      EXPECT_EQ(h.score, bm25_document_score(index.index(), h.slot, terms));
  }
}

// Runs the same random writes through three amounts of work, so that each refresh strategy is held
// to the same standard: the result must equal a full build.
TEST(TextIndexRefreshTest, WriteSequencesEndConsistent) {
  struct Case {
    const char* name;
    int writes;
    std::uint64_t docs;
  };
  // 60 writes: per-document updates; 150: the batched merge; 4000 over 2000 documents: rebuild.
  const Case cases[] = {{"per document", 60, 300}, {"batched merge", 150, 300},
                        {"rebuild", 4000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed makes the sequence the same on each run, so a failure can be repeated.
    std::mt19937 rng(71);
    DirGraph g;
    std::vector<std::uint32_t> docs;
    auto words = [&](int n) {
      std::string s;
      // Ten possible words mean long posting lists shared by many documents, which gives merging
      // and removal plenty to get wrong.
      for (int i = 0; i < n; ++i) s += "w" + std::to_string(rng() % 10) + " ";
      return s;
    };
    for (std::uint64_t i = 0; i < c.docs; ++i)
      docs.push_back(add_doc(g, static_cast<int>(i), Value::string(words(1 + rng() % 6))));
    ASSERT_TRUE(build_node_text_index(g, "Doc", "body", std::nullopt).status);
    TextIndex& index = *find_node_text_index(g, "Doc", "body");
    for (int w = 0; w < c.writes; ++w) {
      const std::uint32_t n = docs[rng() % docs.size()];
      // About a quarter of the writes remove the text, a quarter leave an empty document, and the
      // rest write 0 to 4 words. A node can be hit several times, and its state at the time of the
      // refresh is the one that counts.
      switch (rng() % 4) {
        case 0: set_body(g, n, Value::int64(3)); break;           // loses its text
        case 1: set_body(g, n, Value::string("")); break;         // empty document
        default: set_body(g, n, Value::string(words(rng() % 5))); break;
      }
      // Without this mark a changed node below the bound would go unnoticed, since only slots past
      // the bound are found by position.
      invalidate_text_index_property(g, n, "Doc", "body");
    }
    // New nodes reach the index through the bound alone.
    for (int i = 0; i < 3; ++i)
      add_doc(g, 10000 + i, Value::string(words(3)));
    const std::uint64_t before = index.generation();
    EXPECT_GT(refresh_node_text_index(index, g, "Doc"), 0u);
    // One refresh is one step in the generation, however many documents it touched and whichever
    // way it went about it.
    EXPECT_EQ(index.generation(), before + 1);
    expect_like_fresh_build(g, index);
  }
}

}  // namespace text_index_test
}  // namespace tovlex
