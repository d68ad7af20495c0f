// InvertedIndex: the postings, the forward view and the statistics of one BM25 text index.
//
// Documents are identified by the slot of their entity (node index or relationship index); the
// index never assigns slots. Terms get dense 32-bit ids; the id of a term whose last posting
// went away is freed and handed to the next new term (last freed first). Posting lists are kept
// strictly ascending by slot and each document keeps its (term id, tf) pairs ascending by term
// id, so insertion, removal and score lookups are binary searches.
//
// The structure takes no lock: its TextIndex guards it with a reader-writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tovlex {

struct Posting {
  std::uint32_t slot = 0;
  std::uint32_t tf = 0;
  bool operator==(const Posting&) const = default;
};

struct TermFreq {
  std::uint32_t term = 0;
  std::uint32_t tf = 0;
  bool operator==(const TermFreq&) const = default;
};

struct DocumentEntry {
  std::vector<TermFreq> terms;  // ascending by term id, no tf of 0
  std::uint32_t length = 0;     // the number of tokens (the sum of the tfs)
};

// What analyze_document hands back: the pairs ascending by term id and the token count.
struct AnalyzedDocument {
  std::vector<TermFreq> terms;
  std::uint32_t length = 0;
};

// One stored term: its text and postings (the file form of an index).
struct StoredTerm {
  std::string text;
  std::vector<Posting> postings;
  bool operator==(const StoredTerm&) const = default;
};

struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};
struct StringViewEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class InvertedIndex {
 public:
  InvertedIndex() = default;

  // Rebuilds an index from its stored form: terms with postings get ids 0, 1, 2 … in the given
  // order (terms without postings are dropped); each posting adds its term to the slot's
  // document (lengths saturate at the u32 maximum); each empty-document slot without a document
  // gets one of length 0. The caller checks the result with check_consistency.
  static InvertedIndex from_stored_terms(std::vector<StoredTerm> terms,
                                         const std::vector<std::uint32_t>& empty_docs);

  // Interns every token of `text` and answers the document's pairs and length. Adds no
  // postings: the caller does.
  AnalyzedDocument analyze_document(std::string_view text);
  // Replaces the document of `slot` with `text`.
  void upsert_document(std::uint32_t slot, std::string_view text);
  // Removes the document of `slot`; false when there was none.
  bool remove_document(std::uint32_t slot);
  // Frees a term whose posting list became empty; nothing when its id is already free.
  void release_term(std::uint32_t term);
  // None when every invariant holds, else the text of the first one violated.
  std::optional<std::string> check_consistency() const;

  // ---- building (appending postings in visiting order, sorted once at the end) ----
  // Adds the document of `slot` (which must have none) with its postings appended at the end of
  // each list; finish_appends restores the ascending order.
  void append_document(std::uint32_t slot, std::string_view text);
  void finish_appends();

  // ---- reading ----
  std::uint64_t document_count() const noexcept { return forward_.size(); }
  std::uint64_t total_len() const noexcept { return total_len_; }
  // Live terms (dictionary entries).
  std::uint64_t term_count() const noexcept { return dictionary_.size(); }
  // The id of a live term, or none.
  std::optional<std::uint32_t> term_id(std::string_view text) const;
  // The posting count of a term id; 0 for an id beyond the table.
  std::uint64_t df(std::uint32_t term) const noexcept {
    return term < postings_.size() ? postings_[term].size() : 0;
  }
  const std::vector<Posting>& postings(std::uint32_t term) const { return postings_[term]; }
  const DocumentEntry* document(std::uint32_t slot) const;
  bool has_document(std::uint32_t slot) const { return forward_.contains(slot); }
  // The term frequency of `term` in a document (0 when absent).
  static std::uint32_t tf_in(const DocumentEntry& doc, std::uint32_t term) noexcept;

  // The stored form: live terms sorted by text (byte order) with their postings, and the slots
  // of documents of length 0, ascending.
  std::vector<StoredTerm> stored_terms() const;
  std::vector<std::uint32_t> empty_documents() const;

  // Used by the batched merge of a refresh, which works on the lists directly.
  std::vector<std::optional<std::string>>& term_names_mut() { return term_names_; }
  std::vector<std::vector<Posting>>& postings_mut() { return postings_; }
  absl::flat_hash_map<std::uint32_t, DocumentEntry>& forward_mut() { return forward_; }
  std::uint64_t& total_len_mut() { return total_len_; }
  const absl::flat_hash_map<std::uint32_t, DocumentEntry>& forward() const { return forward_; }
  std::size_t id_space() const noexcept { return term_names_.size(); }
  const std::vector<std::uint32_t>& free_ids() const noexcept { return free_ids_; }
  const std::optional<std::string>& term_name(std::uint32_t term) const {
    return term_names_[term];
  }
  // Document lengths by slot, for scoring straight from the postings (a posting's slot always
  // has its document's length here; other entries mean nothing).
  const std::vector<std::uint32_t>& doc_lengths() const noexcept { return doc_lengths_; }
  // Records the length of a document just stored in the forward view.
  void note_length(std::uint32_t slot, std::uint32_t length);

 private:
  std::uint32_t intern(std::string_view text);

  std::vector<std::optional<std::string>> term_names_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<std::uint32_t> free_ids_;
  absl::flat_hash_map<std::string, std::uint32_t, StringViewHash, StringViewEq> dictionary_;
  absl::flat_hash_map<std::uint32_t, DocumentEntry> forward_;
  std::uint64_t total_len_ = 0;
  std::vector<std::uint32_t> doc_lengths_;
  // Scratch of analyze_document: counts per term id, reused between documents.
  std::vector<std::uint32_t> scratch_counts_;
};

}  // namespace tovlex
