/*
 * Keeps two mirrored views of the documents, postings by term id and forward entries by slot,
 * along with the dictionary and the length statistics. New text passes through analyze_document
 * and intern before its postings and forward entry are written. remove_document goes the other
 * way, using the forward entry to find the lists to edit and freeing terms left without postings.
 * Bulk building calls append_document per slot and then finish_appends once; until then the lists
 * may be out of order. check_consistency compares the views with each other.
 */
#include "engine/graph/text_index/inverted_index.h"

#include <algorithm>
#include <limits>

#include <functional>
#include <fmt/format.h>

#include "engine/graph/text_index/analyzer.h"

namespace tovlex {

// A stored std::string and a string_view probe hash alike, so dictionary_ can be searched without
// building a string.
std::size_t StringViewHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

namespace {

// Position of `slot` in an ascending posting list, or the list's size.
std::size_t find_posting(const std::vector<Posting>& list, std::uint32_t slot) {
  auto it = std::lower_bound(list.begin(), list.end(), slot,
                             [](const Posting& p, std::uint32_t s) { return p.slot < s; });
  if (it != list.end() && it->slot == slot) return static_cast<std::size_t>(it - list.begin());
  // A list that lost its order (a damaged load) is still searched through.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].slot == slot) return i;
  return list.size();
}

}  // namespace

// Returns the id of a term, creating one if needed. A new id has no postings yet, so the caller
// must add some to keep the index consistent.
std::uint32_t InvertedIndex::intern(std::string_view text) {
  if (auto it = dictionary_.find(text); it != dictionary_.end()) return it->second;
  std::uint32_t id;
  if (!free_ids_.empty()) {
    // remove_document frees an id only once its list is empty, so the list is reused as it stands.
    // With free ids [1, 3], the next new term gets 3 and the one after it 1.
    id = free_ids_.back();
    free_ids_.pop_back();
    term_names_[id] = std::string(text);
  } else {
    // term_names_ and postings_ grow together, so one id indexes both.
    id = static_cast<std::uint32_t>(term_names_.size());
    term_names_.emplace_back(std::string(text));
    postings_.emplace_back();
  }
  dictionary_.emplace(std::string(text), id);
  return id;
}

// Counts occurrences in scratch_counts_, indexed by term id, which must be all zero on entry. If
// "b a b" interns b as 7 and a as 2, the terms are first noted as 7, 2 and end up as (2, tf 1),
// (7, tf 2) with length 3.
AnalyzedDocument InvertedIndex::analyze_document(std::string_view text) {
  AnalyzedDocument doc;
  TextTokenizer tok(text);
  std::string_view term;
  std::uint64_t length = 0;
  while (tok.next(term)) {
    const std::uint32_t id = intern(term);
    if (id >= scratch_counts_.size()) scratch_counts_.resize(static_cast<std::size_t>(id) + 1, 0);
    if (scratch_counts_[id]++ == 0) doc.terms.push_back(TermFreq{id, 0});
    ++length;
  }
  for (TermFreq& t : doc.terms) {
    t.tf = scratch_counts_[t.term];
    // Resets only the entries this document used, leaving the scratch zeroed for the next one.
    scratch_counts_[t.term] = 0;
  }
  // Ids can appear in any order in a text, while tf_in needs them ascending for its binary search.
  std::sort(doc.terms.begin(), doc.terms.end(),
            [](const TermFreq& a, const TermFreq& b) { return a.term < b.term; });
  doc.length = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(length, std::numeric_limits<std::uint32_t>::max()));
  return doc;
}

void InvertedIndex::upsert_document(std::uint32_t slot, std::string_view text) {
  // Must come before the analysis. If "cat" were replaced by "cat dog" the other way round, the
  // new pairs would take the existing id of "cat", and the removal would then free that id under
  // them.
  remove_document(slot);
  AnalyzedDocument doc = analyze_document(text);
  for (const TermFreq& t : doc.terms) {
    std::vector<Posting>& list = postings_[t.term];
    auto it = std::lower_bound(list.begin(), list.end(), slot,
                               [](const Posting& p, std::uint32_t s) { return p.slot < s; });
    // doc.terms holds each id once and the old postings are gone, so a slot never enters a list
    // twice.
    list.insert(it, Posting{slot, t.tf});
  }
  total_len_ += doc.length;
  note_length(slot, doc.length);
  // A text without tokens still gets an entry of length 0 and counts in document_count().
  forward_[slot] = DocumentEntry{std::move(doc.terms), doc.length};
}

void InvertedIndex::note_length(std::uint32_t slot, std::uint32_t length) {
  // The table reaches up to the highest slot noted: slot 9 in an empty table makes ten entries.
  if (slot >= doc_lengths_.size()) doc_lengths_.resize(static_cast<std::size_t>(slot) + 1, 0);
  doc_lengths_[slot] = length;
}

bool InvertedIndex::remove_document(std::uint32_t slot) {
  // Extracting takes the entry out of the map but keeps it alive, so its terms can still be read
  // below.
  auto node = forward_.extract(slot);
  if (node.empty()) return false;
  const DocumentEntry& entry = node.mapped();
  // The clamp keeps the unsigned total from wrapping below zero if the statistics disagree.
  total_len_ -= std::min<std::uint64_t>(entry.length, total_len_);
  for (const TermFreq& t : entry.terms) {
    if (t.term >= postings_.size()) continue;
    std::vector<Posting>& list = postings_[t.term];
    const std::size_t at = find_posting(list, slot);
    if (at < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    if (list.empty()) release_term(t.term);
  }
  return true;
}

void InvertedIndex::release_term(std::uint32_t term) {
  // An empty name marks a free id. Pushing the same id twice would later give two different terms
  // one id.
  if (term >= term_names_.size() || !term_names_[term]) return;
  // The text is moved out first because the dictionary entry is erased by it after the name is
  // reset.
  std::string text = std::move(*term_names_[term]);
  term_names_[term].reset();
  dictionary_.erase(text);
  free_ids_.push_back(term);
}

// Skips the removal and the search for an insert position that upsert_document does. Appending a
// slot that already has a document would leave duplicate postings and count its length twice.
void InvertedIndex::append_document(std::uint32_t slot, std::string_view text) {
  AnalyzedDocument doc = analyze_document(text);
  for (const TermFreq& t : doc.terms) postings_[t.term].push_back(Posting{slot, t.tf});
  total_len_ += doc.length;
  note_length(slot, doc.length);
  forward_[slot] = DocumentEntry{std::move(doc.terms), doc.length};
}

void InvertedIndex::finish_appends() {
  for (std::vector<Posting>& list : postings_) {
    if (list.size() < 2) continue;
    // Documents visited as slots 5, 2, 9 leave a list in that order; it becomes 2, 5, 9, as the
    // binary searches expect.
    std::sort(list.begin(), list.end(),
              [](const Posting& a, const Posting& b) { return a.slot < b.slot; });
  }
}

std::optional<std::uint32_t> InvertedIndex::term_id(std::string_view text) const {
  auto it = dictionary_.find(text);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

// The pointer lasts only until forward_ changes, since a flat_hash_map moves its entries when it
// grows.
const DocumentEntry* InvertedIndex::document(std::uint32_t slot) const {
  auto it = forward_.find(slot);
  return it == forward_.end() ? nullptr : &it->second;
}

std::uint32_t InvertedIndex::tf_in(const DocumentEntry& doc, std::uint32_t term) noexcept {
  auto it = std::lower_bound(doc.terms.begin(), doc.terms.end(), term,
                             [](const TermFreq& t, std::uint32_t id) { return t.term < id; });
  return it != doc.terms.end() && it->term == term ? it->tf : 0;
}

// Works in both directions: each forward pair must have an equal posting, then each posting of a
// named term must have an equal forward pair. Dictionary, free list and totals are checked along
// the way. Range checks come before the ids are used as indexes, so a damaged index is reported
// and not read out of bounds.
std::optional<std::string> InvertedIndex::check_consistency() const {
  std::uint64_t forward_pairs = 0;
  std::uint64_t length_sum = 0;
  for (const auto& [slot, doc] : forward_) {
    std::uint64_t tf_sum = 0;
    bool first = true;
    std::uint32_t previous = 0;
    for (const TermFreq& t : doc.terms) {
      if (t.tf == 0) return fmt::format("doc {} keeps a zero-frequency term {}", slot, t.term);
      // The first flag is needed because 0 is a valid term id and also the initial value of
      // previous.
      if (!first && t.term <= previous)
        return fmt::format("doc {} terms are not strictly ascending", slot);
      first = false;
      previous = t.term;
      if (t.term >= term_names_.size() || t.term >= postings_.size())
        return fmt::format("doc {} references unknown term id {}", slot, t.term);
      if (!term_names_[t.term])
        return fmt::format("doc {} references freed term id {}", slot, t.term);
      const std::vector<Posting>& list = postings_[t.term];
      auto it = std::lower_bound(list.begin(), list.end(), slot,
                                 [](const Posting& p, std::uint32_t s) { return p.slot < s; });
      if (it == list.end() || it->slot != slot)
        return fmt::format("doc {} term {} has no posting", slot, t.term);
      if (it->tf != t.tf)
        return fmt::format("doc {} term {}: forward tf {} != posting tf {}", slot, t.term, t.tf,
                           it->tf);
      tf_sum += t.tf;
      ++forward_pairs;
    }
    if (tf_sum != doc.length)
      return fmt::format("doc {} length {} != Σtf {}", slot, doc.length, tf_sum);
    length_sum += doc.length;
  }
  if (length_sum != total_len_)
    return fmt::format("total_len {} != Σ doc lengths {}", total_len_, length_sum);
  std::uint64_t named_postings = 0;
  std::uint64_t named = 0;
  for (std::uint32_t id = 0; id < term_names_.size(); ++id) {
    if (!term_names_[id]) continue;
    ++named;
    const std::string& text = *term_names_[id];
    if (id >= postings_.size() || postings_[id].empty())
      return fmt::format("term '{}' is interned with no postings", text);
    auto d = dictionary_.find(std::string_view(text));
    // Also catches two ids with the same text, since the dictionary can point to only one of them.
    if (d == dictionary_.end() || d->second != id)
      return fmt::format("term '{}' does not resolve back to id {}", text, id);
    bool first = true;
    std::uint32_t previous = 0;
    for (const Posting& p : postings_[id]) {
      if (!first && p.slot <= previous)
        return fmt::format("term '{}' postings are not strictly ascending", text);
      first = false;
      previous = p.slot;
      const DocumentEntry* doc = document(p.slot);
      if (doc == nullptr)
        return fmt::format("term '{}' keeps a posting for unindexed slot {}", text, p.slot);
      if (tf_in(*doc, id) != p.tf)
        return fmt::format("term '{}' posting for slot {} disagrees with the forward view", text,
                           p.slot);
      ++named_postings;
    }
  }
  if (named_postings != forward_pairs)
    return fmt::format("postings hold {} entries, the forward view {}", named_postings,
                       forward_pairs);
  // Has to precede the free list loop, which checks ids against term_names_ alone and then indexes
  // postings_.
  if (term_names_.size() != postings_.size())
    return fmt::format("{} term names but {} posting lists", term_names_.size(),
                       postings_.size());
  for (std::uint32_t id : free_ids_) {
    if (id >= term_names_.size()) return fmt::format("free term id {} is out of range", id);
    if (term_names_[id]) return fmt::format("term id {} is both live and free", id);
    if (!postings_[id].empty()) return fmt::format("freed term id {} still has postings", id);
  }
  if (named != dictionary_.size())
    return fmt::format("{} named ids but {} dictionary entries", named, dictionary_.size());
  // Each id is either live or free: 7 live and 2 free need 9 slots. An unnamed id missing from
  // free_ids_ makes the sum fall short.
  if (named + free_ids_.size() != term_names_.size())
    return fmt::format("id space leak: {} live + {} free != {} slots", named, free_ids_.size(),
                       term_names_.size());
  return std::nullopt;
}

InvertedIndex InvertedIndex::from_stored_terms(std::vector<StoredTerm> terms,
                                               const std::vector<std::uint32_t>& empty_docs) {
  InvertedIndex out;
  for (StoredTerm& t : terms) {
    // Skipped before an id is taken, so ids stay dense and no live term lacks postings.
    if (t.postings.empty()) continue;
    const auto id = static_cast<std::uint32_t>(out.term_names_.size());
    // A repeated text would make two live ids for one term; the second keeps its postings but
    // the dictionary maps the text to the first, which the consistency check reports.
    out.dictionary_.emplace(t.text, id);
    out.term_names_.emplace_back(std::move(t.text));
    for (const Posting& p : t.postings) {
      DocumentEntry& doc = out.forward_[p.slot];
      // Terms are visited in id order, so each document's pairs come out ascending without a sort.
      // Postings (slot 3, tf 2) of term 0 and (slot 3, tf 1) of term 1 give document 3 the pairs
      // (0, 2), (1, 1) and length 3.
      doc.terms.push_back(TermFreq{id, p.tf});
      const std::uint64_t grown = static_cast<std::uint64_t>(doc.length) + p.tf;
      doc.length = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max()));
    }
    out.postings_.push_back(std::move(t.postings));
  }
  // try_emplace leaves a document that already got postings untouched.
  for (std::uint32_t slot : empty_docs) out.forward_.try_emplace(slot);
  // Lengths grow with every posting, so they are summed and noted only once all terms are in.
  for (const auto& [slot, doc] : out.forward_) {
    out.total_len_ += doc.length;
    out.note_length(slot, doc.length);
  }
  return out;
}

// Ids are not part of the stored form, so a reloaded index may number its terms differently.
// Sorting by text makes the result independent of the order in which ids were handed out.
std::vector<StoredTerm> InvertedIndex::stored_terms() const {
  std::vector<StoredTerm> out;
  out.reserve(dictionary_.size());
  for (std::uint32_t id = 0; id < term_names_.size(); ++id) {
    if (!term_names_[id] || postings_[id].empty()) continue;
    out.push_back(StoredTerm{*term_names_[id], postings_[id]});
  }
  // std::string compares bytes as unsigned chars, a shorter text first on a common prefix.
  std::sort(out.begin(), out.end(),
            [](const StoredTerm& a, const StoredTerm& b) { return a.text < b.text; });
  return out;
}

// Documents without tokens appear in no posting list, so stored_terms cannot show them; dropping
// them would lower the document count, and with it every idf, after a reload.
std::vector<std::uint32_t> InvertedIndex::empty_documents() const {
  std::vector<std::uint32_t> out;
  for (const auto& [slot, doc] : forward_)
    if (doc.length == 0) out.push_back(slot);
  // The hash map yields slots in no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovlex
