/*
 * Turns a text condition into a test that reads a string column's cells as raw bytes.
 * text_cell_test first has text_condition copy the operation and its texts out of the matcher,
 * then points the test at the offsets, bytes and null flags of either a heap column or a mapped
 * one. After that, test locates a row's bytes and holds compares them. The texts are owned by the
 * test but the cell pointers are borrowed from the store, so they last only as long as those
 * buffers stay in place.
 */
#include "engine/languages/cypher/executor/match_clause/text_cell_test.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

#include "engine/datatypes/value_compare.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex::cypher {

namespace {

// Copied out with memcpy because a cast to a 64-bit pointer would need an aligned address.
std::uint64_t offset_at(const std::uint8_t* offsets, std::uint64_t i) noexcept {
  std::uint64_t x;
  std::memcpy(&x, offsets + i * 8, 8);
  return x;
}

// The condition's operation and texts; none for a condition that is no text test with text
// bounds.
std::optional<TextCellTest> text_condition(const PropertyMatcher& m) {
  using M = PropertyMatcher;
  TextCellTest t;
  if (const auto* e = m.as<M::Equals>()) {
    if (!e->value.is_string()) return std::nullopt;
    t.op = TextCellTest::Op::Equals;
    t.text = std::string(e->value.as_str());
  } else if (const auto* s = m.as<M::StartsWith>()) {
    t.op = TextCellTest::Op::StartsWith;
    t.text = s->text;
  } else if (const auto* c = m.as<M::Contains>()) {
    t.op = TextCellTest::Op::Contains;
    t.text = c->text;
  } else if (const auto* x = m.as<M::EndsWith>()) {
    t.op = TextCellTest::Op::EndsWith;
    t.text = x->text;
  } else {
    // Every remaining matcher kind lands here; one that is no order comparison leaves ok false and
    // is refused below.
    t.op = TextCellTest::Op::Order;
    const auto bound = [](const Value& v, std::optional<std::string>& into) {
      if (!v.is_string()) return false;
      into = std::string(v.as_str());
      return true;
    };
    bool ok = false;
    if (const auto* g = m.as<M::GreaterThan>()) {
      ok = bound(g->value, t.low);
      t.low_inclusive = false;
    } else if (const auto* ge = m.as<M::GreaterOrEqual>()) {
      ok = bound(ge->value, t.low);
    } else if (const auto* l = m.as<M::LessThan>()) {
      ok = bound(l->value, t.high);
      t.high_inclusive = false;
    } else if (const auto* le = m.as<M::LessOrEqual>()) {
      ok = bound(le->value, t.high);
    } else if (const auto* r = m.as<M::Range>()) {
      // Both ends must be text: a range from "a" to the number 5 yields no test at all, not a
      // half-open one.
      ok = bound(r->lower, t.low) && bound(r->upper, t.high);
      t.low_inclusive = r->lower_inclusive;
      t.high_inclusive = r->upper_inclusive;
    }
    if (!ok) return std::nullopt;
  }
  return t;
}

}  // namespace

// An empty text passes every cell for the prefix, contains and suffix operations, since there is
// nothing to mismatch.
bool TextCellTest::holds(std::string_view cell) const noexcept {
  switch (op) {
    case Op::Equals: return string_equals_listform(cell, text);
    case Op::StartsWith: {
      // Most cells differ from a short prefix within its first bytes: compared in place, without
      // a call per cell.
      if (cell.size() < text.size()) return false;
      for (std::size_t i = 0; i < text.size(); ++i)
        if (cell[i] != text[i]) return false;
      return true;
    }
    case Op::Contains: return cell.find(text) != std::string_view::npos;
    case Op::EndsWith: return cell.ends_with(text);
    case Op::Order:
      // A missing bound leaves its side open. Cells compare byte by byte, so "Z" sorts before "a".
      // With low "b", the cell "b" compares as 0 and passes only when the bound is inclusive,
      // while "ba" passes either way.
      if (low) {
        const int c = cell.compare(*low);
        if (low_inclusive ? c < 0 : c <= 0) return false;
      }
      if (high) {
        const int c = cell.compare(*high);
        if (high_inclusive ? c > 0 : c >= 0) return false;
      }
      return true;
  }
  return false;
}

TextCellTest::Outcome TextCellTest::test(std::uint32_t row) const noexcept {
  // Must come first, since the null flags and offsets are only readable for rows below this count.
  if (row >= rows) return Outcome::Uncovered;
  // The null flag is read before the edits, so a flagged row is Absent even if an edit is held for
  // it.
  if (nulls[row] != 0) return Outcome::Absent;
  if (edits != nullptr) {
    // An edited row is judged by its new text alone; the offsets still describe the bytes from
    // before the change.
    if (auto it = edits->find(row); it != edits->end()) return holds(it->second) ? Outcome::Pass : Outcome::Fail;
  }
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Cells "ab", "" and "cde" have heap offsets 0, 2, 2, 5 and mapped end offsets 2, 2, 5. Row 2
  // reads 2 to 5 from either, and row 1 reads 2 to 2, an empty text that is still a value.
  if (end_offsets) {
    start = row == 0 ? 0 : offset_at(offsets, row - 1);
    end = offset_at(offsets, row);
  } else {
    start = offset_at(offsets, row);
    // Widened before adding, so the largest 32-bit row cannot wrap to 0.
    end = offset_at(offsets, std::uint64_t{row} + 1);
  }
  // An unreadable range reads as no value, as the column's own reader has it.
  if (end < start || end > data_len) return Outcome::Uncovered;
  return holds(std::string_view(data + start, static_cast<std::size_t>(end - start))) ? Outcome::Pass
                                                                                       : Outcome::Fail;
}

std::optional<TextCellTest> text_cell_test(const ColumnStore& store, InternedKey key,
                                           const PropertyMatcher& condition) {
  // The offsets are read as little-endian numbers.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (store.has_overflow() || !store.key_map) return std::nullopt;
  std::optional<TextCellTest> t = text_condition(condition);
  if (!t) return std::nullopt;
  const std::optional<std::uint16_t> slot = store.key_map->slot_of(key);
  // A slot can lie past the store's columns or hold no column, so both are ruled out before it is
  // used.
  const bool heap_column = slot && *slot < store.columns.size() && store.columns[*slot];
  if (!store.mapped) {
    if (!heap_column) return std::nullopt;
    const auto* strings = std::get_if<StringColumnData>(&store.columns[*slot]->data());
    if (strings == nullptr) return std::nullopt;
    // Covers only rows that all three sources reach: 4 null flags, 4 offsets (3 cells) and a row
    // count of 10 give 3 rows. Empty offsets give 0 instead of wrapping below zero.
    const std::uint64_t rows = std::min<std::uint64_t>(
        {strings->nulls.len(), strings->offsets.len() == 0 ? 0 : strings->offsets.len() - 1, store.row_count});
    t->offsets = reinterpret_cast<const std::uint8_t*>(strings->offsets.as_slice().data());
    t->end_offsets = false;
    const std::span<const std::uint8_t> bytes = strings->data.as_slice();
    t->data = reinterpret_cast<const char*>(bytes.data());
    t->data_len = bytes.size();
    t->nulls = strings->nulls.as_slice().data();
    t->rows = static_cast<std::uint32_t>(rows);
    t->edits = strings->edits.empty() ? nullptr : &strings->edits;
    return t;
  }
  // A heap column of the key stands before the mapped one; a cleared cell is noted in the
  // overlay.
  if (heap_column || store.overlay) return std::nullopt;
  const MappedColumnStore& mapped = *store.mapped;
  if (mapped.layout().has_overflow && mapped.overflow_regions()) return std::nullopt;
  const ColRef* ref = mapped.column_ref(key);
  if (ref == nullptr || ref->kind != ColRef::Kind::Str) return std::nullopt;
  const MappedStrColumn& column = mapped.layout().str_cols[ref->index];
  if (column.nulls.len == 0) return std::nullopt;  // no values at all: left to the general read
  t->offsets = mapped.layout_region(column.offsets).data();
  t->end_offsets = true;
  const binary_codec::ByteView bytes = mapped.layout_region(column.data);
  t->data = reinterpret_cast<const char*>(bytes.data());
  t->data_len = bytes.size();
  t->nulls = mapped.layout_region(column.nulls).data();
  // Rows past the smaller count come back as Uncovered.
  t->rows = std::min(mapped.row_count(), store.row_count);
  return t;
}

}  // namespace tovlex::cypher
