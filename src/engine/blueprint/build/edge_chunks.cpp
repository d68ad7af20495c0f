#include "engine/blueprint/build/edge_chunks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/typed_columns.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/hashing.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::edge_chunks {

namespace {

bool decided(const VoteMap& votes, const FlagMap& flags) {
  for (const auto& [_, v] : votes)
    if (!v.saw_text) return false;
  for (const auto& [_, f] : flags)
    if (!f) return false;
  return true;
}

}  // namespace

std::variant<SettledChunks, std::string> SettledChunks::open(
    const InputSource& source, std::uint64_t chunk_rows, const OrderedMap<GenericValue>& filter,
    const std::vector<std::string>& to_vote, const std::vector<std::string>& to_scan) {
  SettledChunks out;
  out.filter_ = filter.empty() ? nullptr : &filter;
  RowChunksResult opened = source.chunks(chunk_rows);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  out.chunks_ = std::move(std::get<std::unique_ptr<RowChunks>>(opened));

  std::optional<RowTableResult> first = out.next();
  if (!first) return out;
  if (auto* message = std::get_if<std::string>(&*first)) return std::move(*message);
  RowTable& table = std::get<RowTable>(*first);
  const TextOrderedMap none;
  chunk_types::vote_chunk_columns(out.votes, table, to_vote, none);
  prepass::scan(out.flags, table, to_scan);
  if (out.votes.empty() && out.flags.empty()) {
    out.first_ = std::move(table);
    return out;
  }
  std::optional<RowTableResult> second = out.next();
  if (!second) {
    // The first chunk was the whole input: its answers are final and it is read once.
    out.first_ = std::move(table);
    return out;
  }
  out.full_pass = true;
  if (out.filter_) {
    // Only the rows the filter keeps count, so the settling pass reads filtered chunks.
    while (second && !decided(out.votes, out.flags)) {
      if (auto* message = std::get_if<std::string>(&*second)) return std::move(*message);
      RowTable& chunk = std::get<RowTable>(*second);
      chunk_types::vote_chunk_columns(out.votes, chunk, to_vote, none);
      prepass::scan(out.flags, chunk, to_scan);
      second = out.next();
    }
  } else {
    // The pass reads the input on its own and the input is opened again after it: the two
    // chunks read so far and their reader go now rather than being held through the pass.
    first.reset();
    second.reset();
    out.chunks_.reset();
    if (auto failed = chunk_types::vote_full_pass(source, out.votes, out.flags))
      return std::move(*failed);
  }
  opened = source.chunks(chunk_rows);
  if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
  out.chunks_ = std::move(std::get<std::unique_ptr<RowChunks>>(opened));
  return out;
}

std::optional<RowTableResult> SettledChunks::next() {
  if (first_) {
    std::optional<RowTableResult> out(std::move(*first_));
    first_.reset();
    return out;
  }
  std::optional<RowTableResult> chunk = chunks_->next();
  if (chunk && filter_)
    if (auto* table = std::get_if<RowTable>(&*chunk)) filter::row_mask(*table, *filter_);
  return chunk;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  FxHasher h;
  h.write_u64(x);
  return h.finish();
}

std::uint64_t int_print(std::int64_t v) {
  return mix(static_cast<std::uint64_t>(v) ^ 0x9e3779b97f4a7c15ULL);
}

std::uint64_t float_print(double c) {
  if (std::isfinite(c) && c == std::trunc(c) && std::fabs(c) < 9.2e18)
    return int_print(static_cast<std::int64_t>(c));
  return mix(std::hash<double>{}(c));
}

std::uint64_t value_print(const Value& v) { return mix(std::hash<Value>{}(v)); }

// A truth value prints as the integer 1 or 0, a date and a date-time as their day: ids that the
// writer may take as one node must meet, and ids that merely share a print only cost the check
// of stored relationships.
std::uint64_t truth_print(bool b) { return int_print(b ? 1 : 0); }
std::uint64_t day_print(Date d) {
  return mix(static_cast<std::uint64_t>(d.days) ^ 0x3c6ef372fe94f82bULL);
}

// Whether a text may be a date or a date-time: they open with a digit or a sign.
bool maybe_dated(std::string_view t) {
  return !t.empty() && ((t[0] >= '0' && t[0] <= '9') || t[0] == '+' || t[0] == '-');
}

// One fingerprint per cell; whole numbers, however written, print as the integer, and a text
// cell that the writer may look up as a number, a truth value, a date or a date-time prints as
// that value, so that "2.5" and "2.50", "TRUE", "true" and "yes" are one id here too.
std::vector<std::uint64_t> id_prints(const FrameColumn& column) {
  std::vector<std::uint64_t> out(column.size());
  std::visit(
      [&](const auto& cells) {
        using Cell = typename std::decay_t<decltype(cells)>::value_type::value_type;
        for (std::size_t r = 0; r < cells.size(); ++r) {
          if (!cells[r]) continue;
          const Cell& c = *cells[r];
          if constexpr (std::is_same_v<Cell, std::int64_t>) {
            out[r] = int_print(c);
          } else if constexpr (std::is_same_v<Cell, double>) {
            out[r] = float_print(c);
          } else if constexpr (std::is_same_v<Cell, bool>) {
            out[r] = truth_print(c);
          } else if constexpr (std::is_same_v<Cell, Date>) {
            out[r] = day_print(c);
          } else if constexpr (std::is_same_v<Cell, Timestamp>) {
            out[r] = day_print(c.date);
          } else if constexpr (std::is_same_v<Cell, std::string>) {
            const std::string_view t = typing::trim_cell(c);
            std::optional<double> number;
            std::optional<bool> truth;
            std::optional<Timestamp> instant;
            if (std::optional<std::int64_t> v = coltype::plain_integer(t))
              out[r] = int_print(*v);
            else if ((truth = typing::parse_bool_cell(t)))
              out[r] = truth_print(*truth);
            else if (!typing::is_wide_integer(t) && (number = parse_float_text(t)))
              out[r] = float_print(*number);
            else if (maybe_dated(t) && (instant = typing::parse_timestamp_cell(t)))
              out[r] = day_print(instant->date);
            else
              out[r] = mix(std::hash<std::string_view>{}(c));
          } else {
            std::optional<Value> v = DataFrame::value_at(column, r);
            out[r] = v ? value_print(*v) : 0;
          }
        }
      },
      column.cells);
  return out;
}

constexpr int kProbes = 5;
constexpr std::uint64_t kFirstLayerWords = std::uint64_t{1} << 14;

}  // namespace

namespace {

// The bits of one fingerprint: all in one 64-bit word, so a lookup costs one cache miss per
// layer.
std::uint64_t word_bits(std::uint64_t h) {
  const std::uint64_t g = mix(h ^ 0x2545f4914f6cdd1dULL);
  std::uint64_t bits = 0;
  for (int i = 0; i < kProbes; ++i) bits |= std::uint64_t{1} << ((g >> (6 * i)) & 63);
  return bits;
}

}  // namespace

bool WrittenPairs::maybe_contains(std::uint64_t h) const {
  const std::uint64_t bits = word_bits(h);
  for (const Layer& l : layers_)
    if ((l.words[h & l.mask] & bits) == bits) return true;
  return false;
}

std::vector<std::uint8_t> WrittenPairs::check_and_add(const DataFrame& frame,
                                                      std::string_view source_column,
                                                      std::string_view target_column,
                                                      std::uint64_t target_tag) {
  const std::size_t n = frame.row_count();
  std::vector<std::uint8_t> seen(n, 0);
  const std::optional<std::size_t> s = frame.column_position(source_column);
  const std::optional<std::size_t> t = frame.column_position(target_column);
  // A frame the writer will refuse writes no pair.
  if (!s || !t) return seen;
  const std::vector<std::uint64_t> sources = id_prints(frame.columns()[*s]);
  const std::vector<std::uint64_t> targets = id_prints(frame.columns()[*t]);
  const std::uint64_t tag = mix(target_tag + 0x632be59bd9b4e019ULL);
  // The pairs of earlier frames are looked up side by side (each lookup is a cache miss per
  // layer); a pair repeated within the frame is found through a table of the frame's own
  // fingerprints, where two fingerprints that differ only in their lowest bit also count as
  // one (a pair reported as written that was not costs only time).
  std::vector<std::uint64_t> prints(n);
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& c) {
    for (std::size_t r = c.begin; r < c.end; ++r)
      prints[r] = mix(sources[r] * 31 + mix(targets[r] ^ tag));
    // The largest layer's word of a row a few rows on is fetched while this row is looked up,
    // so that the misses overlap.
    constexpr std::size_t kAhead = 8;
    const Layer* largest = layers_.empty() ? nullptr : &layers_.back();
    for (std::size_t r = c.begin; r < c.end; ++r) {
      if (largest && r + kAhead < c.end)
        __builtin_prefetch(&largest->words[prints[r + kAhead] & largest->mask]);
      seen[r] = maybe_contains(prints[r]) ? 1 : 0;
    }
  });
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  std::vector<std::uint64_t> table(slots, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t key = prints[r] | 1;
    for (std::size_t at = static_cast<std::size_t>(mix(key)) & (slots - 1);;
         at = (at + 1) & (slots - 1)) {
      if (table[at] == 0) {
        table[at] = key;
        break;
      }
      if (table[at] == key) {
        seen[r] = 1;
        break;
      }
    }
  }
  add_all(prints, seen);
  return seen;
}

void WrittenPairs::add_all(const std::vector<std::uint64_t>& prints,
                           const std::vector<std::uint8_t>& skip) {
  // The fingerprints go to the layers one after the other would give them (a layer takes them
  // until it is full, then a new one of twice the size takes the next), each layer's share
  // set side by side: setting bits commutes, so the layers end as the one-by-one adds leave
  // them, and the adds are cache misses that the threads then take in parallel.
  std::vector<std::size_t> rows;
  rows.reserve(prints.size());
  for (std::size_t r = 0; r < prints.size(); ++r)
    if (!skip[r]) rows.push_back(r);
  std::size_t done = 0;
  while (done < rows.size()) {
    if (layers_.empty() || layers_.back().count >= layers_.back().capacity) {
      const std::uint64_t words =
          layers_.empty() ? kFirstLayerWords : (layers_.back().mask + 1) * 2;
      Layer l;
      l.words.assign(words, 0);
      l.mask = words - 1;
      l.capacity = words * 64 / 32;
      layers_.push_back(std::move(l));
    }
    Layer& l = layers_.back();
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(l.capacity - l.count, rows.size() - done));
    const std::size_t from = done;
    parallel::for_each_chunk(take, 0, [&](const parallel::Chunk& c) {
      for (std::size_t k = c.begin; k < c.end; ++k) {
        if (k + 8 < c.end) __builtin_prefetch(&l.words[prints[rows[from + k + 8]] & l.mask], 1);
        const std::uint64_t h = prints[rows[from + k]];
        std::atomic_ref<std::uint64_t>(l.words[h & l.mask])
            .fetch_or(word_bits(h), std::memory_order_relaxed);
      }
    });
    l.count += take;
    done += take;
  }
}

std::pair<DataFrame, DataFrame> split_rows(DataFrame frame,
                                           const std::vector<std::uint8_t>& flags) {
  std::vector<FrameColumn> fresh;
  std::vector<FrameColumn> rest;
  for (const FrameColumn& column : frame.columns()) {
    FrameColumn a{empty_cells(column.kind), column.name, column.kind};
    FrameColumn b{empty_cells(column.kind), column.name, column.kind};
    std::visit(
        [&](const auto& cells) {
          using Cells = std::decay_t<decltype(cells)>;
          Cells& into_a = std::get<Cells>(a.cells);
          Cells& into_b = std::get<Cells>(b.cells);
          for (std::size_t r = 0; r < cells.size(); ++r)
            (flags[r] ? into_b : into_a).push_back(cells[r]);
        },
        column.cells);
    fresh.push_back(std::move(a));
    rest.push_back(std::move(b));
  }
  return {DataFrame::from_columns(std::move(fresh)), DataFrame::from_columns(std::move(rest))};
}

std::vector<std::pair<DataFrame, fk::FreshTypeHint>> chunk_frame_parts(
    WrittenPairs* pairs, std::uint64_t target_tag, DataFrame frame,
    std::string_view source_id_column, std::string_view target_id_column) {
  std::vector<std::pair<DataFrame, fk::FreshTypeHint>> parts;
  if (!pairs) {
    parts.emplace_back(std::move(frame), fk::FreshTypeHint::Off);
    return parts;
  }
  const std::vector<std::uint8_t> seen =
      pairs->check_and_add(frame, source_id_column, target_id_column, target_tag);
  const std::size_t repeats = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 1));
  if (repeats == 0) {
    parts.emplace_back(std::move(frame), fk::FreshTypeHint::On);
  } else if (repeats == seen.size()) {
    parts.emplace_back(std::move(frame), fk::FreshTypeHint::Off);
  } else {
    auto [fresh, rest] = split_rows(std::move(frame), seen);
    parts.emplace_back(std::move(fresh), fk::FreshTypeHint::On);
    parts.emplace_back(std::move(rest), fk::FreshTypeHint::Off);
  }
  return parts;
}

std::uint64_t write_chunk_frame(DirGraph& graph, WrittenPairs* pairs, std::uint64_t target_tag,
                                DataFrame frame, std::string_view relationship_type,
                                std::string_view source_type, std::string_view source_id_column,
                                std::string_view target_type, std::string_view target_id_column,
                                BuildReport& report, fk::DeclaredKeys declared) {
  return fk::write_edge_frame_parts(
      graph, chunk_frame_parts(pairs, target_tag, std::move(frame), source_id_column,
                               target_id_column),
      relationship_type, source_type, source_id_column, target_type, target_id_column, report,
      declared);
}

}  // namespace tovlex::blueprint::edge_chunks
