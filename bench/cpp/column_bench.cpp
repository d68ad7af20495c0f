// Column storage kernels. Compare within the run, not across machines:
//   BM_ColumnAppendInt64/{heap,mapped} and BM_ColumnReadInt64/{heap,mapped}: 10 million int64
//     cells appended to a typed column, then read back row by row (heap arrays against arrays
//     in mapped files), against BM_VectorAppendInt64 / BM_VectorReadInt64 on a plain vector;
//   BM_SectionEncode / BM_SectionDecode: a store's packed section written and read back, in
//     MB/s of section bytes, against BM_SectionMemcpy, a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/util/temp_dir.h"

namespace {

using tovlex::ColumnStore;
using tovlex::FixedColumnData;
using tovlex::InternedKey;
using tovlex::MmapOrVec;
using tovlex::TypedColumn;
using tovlex::Value;

constexpr std::int64_t kCells = 10'000'000;

// In mapped mode both the values and the null flags live in files under dir; otherwise the
// default-constructed arrays are used. Callers declare dir before the column, so the column is
// destroyed first and its directory after it.
TypedColumn empty_int64_column(bool mapped, tovlex::TempDir& dir) {
  FixedColumnData<std::int64_t> f;
  if (mapped) {
    // The counter is shared by all calls, so each mapped column gets its own pair of files: the
    // first call uses v1.i64 and v1.null, the next v2.i64 and v2.null. Repeated iterations within
    // one directory therefore never reopen an earlier column's files.
    static int n = 0;
    ++n;
    f.data = MmapOrVec<std::int64_t>::create_mapped(dir.child("v" + std::to_string(n) + ".i64"), 0);
    f.nulls =
        MmapOrVec<std::uint8_t>::create_mapped(dir.child("v" + std::to_string(n) + ".null"), 0);
  }
  return TypedColumn(std::move(f));
}

// Row i holds i * 3, so row 2 reads back as 6, and no null is ever pushed.
TypedColumn filled_int64_column(bool mapped, tovlex::TempDir& dir) {
  TypedColumn c = empty_int64_column(mapped, dir);
  for (std::int64_t i = 0; i < kCells; ++i) (void)c.push(Value::int64(i * 3));
  return c;
}

// Argument 0 selects heap arrays and 1 mapped files. Creating and destroying the column falls
// inside the timed loop, so for the mapped case file set-up is part of the figure.
void BM_ColumnAppendInt64(benchmark::State& state) {
  const bool mapped = state.range(0) != 0;
  tovlex::TempDir dir("tovlex_column_bench_");
  for (auto _ : state) {
    TypedColumn c = empty_int64_column(mapped, dir);
    for (std::int64_t i = 0; i < kCells; ++i) benchmark::DoNotOptimize(c.push(Value::int64(i)));
    // Makes the compiler treat the appended cells as observed, so their writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  state.SetLabel(mapped ? "mapped" : "heap");
}
BENCHMARK(BM_ColumnAppendInt64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The column is filled once before the loop, so only the reads are timed. The sum stays near
// 1.5e14, well within int64.
void BM_ColumnReadInt64(benchmark::State& state) {
  const bool mapped = state.range(0) != 0;
  tovlex::TempDir dir("tovlex_column_bench_");
  TypedColumn c = filled_int64_column(mapped, dir);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint32_t r = 0; r < kCells; ++r)
      if (auto v = c.get(r)) sum += v->as_int64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  state.SetLabel(mapped ? "mapped" : "heap");
}
BENCHMARK(BM_ColumnReadInt64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Pushes a zero flag beside each value to match the column's separate value and null arrays.
// Nothing is reserved, so the cost of growing both vectors is timed too.
void BM_VectorAppendInt64(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::int64_t> v;
    std::vector<std::uint8_t> nulls;
    for (std::int64_t i = 0; i < kCells; ++i) {
      v.push_back(i);
      nulls.push_back(0);
    }
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(nulls.data());
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_VectorAppendInt64)->Unit(benchmark::kMillisecond);

void BM_VectorReadInt64(benchmark::State& state) {
  std::vector<std::int64_t> v(kCells, 3);
  std::vector<std::uint8_t> nulls(kCells, 0);
  for (auto _ : state) {
    std::int64_t sum = 0;
    // Testing the flag on every row keeps a null check in the baseline, although no flag is set
    // and the sum is simply 3 * 10,000,000.
    for (std::int64_t r = 0; r < kCells; ++r)
      if (nulls[r] == 0) sum += v[r];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_VectorReadInt64)->Unit(benchmark::kMillisecond);

// ---- packed section ----------------------------------------------------------------------

struct SectionFixture {
  tovlex::StringInterner interner;
  tovlex::Arc<tovlex::ColumnKeyMap> layout;
  ColumnStore store;
  tovlex::binary_codec::Bytes bytes;

  // Interns the keys first, because both the layout and the rows refer to columns by those keys,
  // then fills the store and encodes it once.
  SectionFixture() {
    const char* names[] = {"id", "score", "name", "flag"};
    std::vector<InternedKey> keys;
    for (const char* n : names) keys.push_back(interner.intern(n));
    layout = tovlex::make_arc<tovlex::ColumnKeyMap>(tovlex::column_store::intern_key_list(keys));
    for (std::int64_t r = 0; r < 1'000'000; ++r) {
      std::vector<tovlex::KeyValue> row = {
          {keys[0], Value::int64(r * 7919 % 1000003)},
          {keys[1], Value::float64(static_cast<double>(r) / 3.0)},
          {keys[2], Value::string("name-" + std::to_string(r))},
          {keys[3], Value::boolean(r % 2 == 0)},
      };
      store.push_row(row);
    }
    // Serves as input for decoding and copying, and its size is the byte count behind all three
    // section rates.
    bytes = store.to_packed_section(interner, false);
  }
};

// Built on the first call and then shared; each benchmark calls it ahead of its loop, so building
// a million rows is never timed.
SectionFixture& section_fixture() {
  static SectionFixture f;
  return f;
}

void BM_SectionEncode(benchmark::State& state) {
  SectionFixture& f = section_fixture();
  for (auto _ : state) {
    auto out = f.store.to_packed_section(f.interner, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_SectionEncode)->Unit(benchmark::kMillisecond);

void BM_SectionDecode(benchmark::State& state) {
  SectionFixture& f = section_fixture();
  for (auto _ : state) {
    // Takes the layout, interner and row count from the fixture that produced the bytes, so they
    // agree with the section being read. Destroying the decoded store is timed as well.
    ColumnStore back = ColumnStore::read_packed_section(f.layout, {}, f.interner, f.bytes,
                                                        f.store.row_count, std::nullopt);
    benchmark::DoNotOptimize(back.row_count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_SectionDecode)->Unit(benchmark::kMillisecond);

void BM_SectionMemcpy(benchmark::State& state) {
  SectionFixture& f = section_fixture();
  for (auto _ : state) {
    // The destination is allocated anew in every iteration, so this baseline includes allocation
    // as well as the copy.
    tovlex::binary_codec::Bytes out(f.bytes.size());
    std::memcpy(out.data(), f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_SectionMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
