// Structure derivation: the shapes a note body already has become graph items of their own.
//
// Under a vault's StructureProfile, headings become sections, prose becomes retrieval-sized
// chunks, callouts become notes, fenced code becomes examples, numbered lists become procedures
// with steps, tables become one item or one typed link per row, and a heading that names a
// symbol is relabelled. Everything here works on one note, on whatever thread reads it; problems
// in the body become warnings of the result and never fail the note.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "okf/note.h"
#include "okf/structure/block.h"
#include "okf/structure/profile.h"

namespace tovlex::okf {

// The label recorded for a concept id, or "Concept" when the map does not hold it.
std::string concept_label(const absl::flat_hash_map<std::string, std::string>& labels,
                          const std::string& id);

namespace structure {

// The ids of one note's items. Candidates are counted, and every id handed out is remembered:
// a candidate that equals an id already issued (a heading literally titled "A~2" after two
// headings "A") is a repeat too, so two items never share an id.
struct IdBook {
  absl::flat_hash_map<std::string, std::uint64_t> counts;
  absl::flat_hash_set<std::string> issued;
};

// The id for `candidate` and whether it was a repeat: the first use returns it unchanged, a
// later one "{candidate}~{k}" with k from 2 upward, skipping ids already issued.
std::pair<std::string, bool> unique_id(IdBook& ids, const std::string& candidate);
// unique_id, with the warning "duplicate derived id …" on a repeat.
std::string claim_id(IdBook& ids, const std::string& candidate, DerivedStructure& out);
// 1, 2, … per parent id (the empty text for none).
std::int64_t next_ordinal(std::map<std::string, std::int64_t>& counters,
                          const std::optional<std::string>& parent);

// The body bytes of [start, end) without the directive comments that lie wholly inside, with
// trailing white space removed.
std::string span_text(std::string_view body, const std::vector<BodyDirective>& directives,
                      std::size_t start, std::size_t end);
// The lines of [start, end), each ending just after its "\n"; one span when there is none.
std::vector<ByteRange> line_spans(std::string_view body, std::size_t start, std::size_t end);
// Packs consecutive spans into ranges of at most `max_words` words and `max_chars` bytes; a
// single line that is too long is cut at character boundaries.
std::vector<ByteRange> pack_chunks(std::string_view body, const std::vector<ByteRange>& spans,
                                   std::int64_t max_words, std::int64_t max_chars);
// The number of words (runs of non-white-space characters) of a text.
std::size_t count_words(std::string_view text);

DerivedStructure derive(std::string_view body, const BodyScan& scan, std::string_view title,
                        std::string_view label, const StructureProfile& profile);

// Whether the profile derives anything at all.
bool has_rules(const StructureProfile& profile);

// The (id, label) of one end of an edge derived from `note`'s body: the note itself without a
// target, else the item the target id names (label empty when the note made no such item).
std::pair<std::string, std::string> edge_endpoint(
    const VaultNote& note, const absl::flat_hash_map<std::string, std::string>& item_labels,
    const std::optional<std::string>& target);

}  // namespace structure

}  // namespace tovlex::okf
