// Value kernels against plain-C++ baselines measured in the same run: compare each pair
// (BM_X against BM_X_Baseline), not absolute times.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_order.h"

namespace {

using tovlex::PropEntry;
using tovlex::PropMap;
using tovlex::Value;

// Gives n names in scattered, repeatable order: i = 0, 1, 2 yield property_0, property_919,
// property_838. 7919 shares no factor with 1000, so names stay distinct up to n = 1000, and the
// callers ask for at most 64.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("property_" + std::to_string(i * 7919 % 1000));
  return out;
}

// Draws each value's kind at random from four, about a quarter each. The seed is fixed, so
// benchmarks that ask for the same n work on identical values: both hash sets, both sort orders
// and the sort baseline.
std::vector<Value> mixed_values(int n) {
  std::mt19937_64 rng(42);
  std::vector<Value> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: out.push_back(Value::int64(static_cast<std::int64_t>(rng() % 100000))); break;
      case 1: out.push_back(Value::float64(static_cast<double>(rng() % 100000) / 7.0)); break;
      case 2: out.push_back(Value::string("s" + std::to_string(rng() % 100000))); break;
      default: out.push_back(Value::unique_id(static_cast<std::uint32_t>(rng() % 100000))); break;
    }
  }
  return out;
}

// ---- copying a map: shared reference versus deep copy ----

void BM_CopyMapValue(benchmark::State& state) {
  std::vector<PropEntry> e;
  // The map is built before the timed loop, so the loop measures the copy and the release of that
  // copy.
  for (const auto& n : names(32)) e.push_back({n, Value::int64(1)});
  Value m = Value::map(std::move(e));
  for (auto _ : state) {
    Value c = m;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyMapValue);

void BM_CopyMapValue_Baseline(benchmark::State& state) {
  std::map<std::string, std::int64_t> m;
  for (const auto& n : names(32)) m[n] = 1;
  for (auto _ : state) {
    // Copying a std::map allocates a node for each of its 32 entries and copies every key, which
    // is the deep copy the shared value is measured against.
    auto c = m;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyMapValue_Baseline);

// ---- property lookup by name: binary search versus a hash map ----

void BM_PropMapGet(benchmark::State& state) {
  auto ns = names(static_cast<int>(state.range(0)));
  std::vector<PropEntry> e;
  for (const auto& n : ns) e.push_back({n, Value::int64(1)});
  auto m = PropMap::from_entries(std::move(e));
  std::size_t i = 0;
  for (auto _ : state) {
    // The index cycles through the names, so every lookup is for a name that was put in, and
    // successive lookups differ.
    benchmark::DoNotOptimize(m->get(ns[i++ % ns.size()]));
  }
}
BENCHMARK(BM_PropMapGet)->Arg(8)->Arg(64);

void BM_PropMapGet_Baseline(benchmark::State& state) {
  auto ns = names(static_cast<int>(state.range(0)));
  absl::flat_hash_map<std::string, Value> m;
  for (const auto& n : ns) m[n] = Value::int64(1);
  std::size_t i = 0;
  for (auto _ : state) {
    // Uses the same names in the same cycle as BM_PropMapGet, so the two differ in the container
    // and not in the access pattern.
    benchmark::DoNotOptimize(m.find(ns[i++ % ns.size()]));
  }
}
BENCHMARK(BM_PropMapGet_Baseline)->Arg(8)->Arg(64);

// ---- hashing values into sets ----

void BM_ValueSetFx(benchmark::State& state) {
  auto vals = mixed_values(10000);
  for (auto _ : state) {
    // The set is built from nothing each time, so the figure includes growth, equality checks and
    // destruction as well as hashing. Repeated values collapse into one element.
    absl::flat_hash_set<Value, tovlex::ValueHashFx> s(vals.begin(), vals.end());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ValueSetFx);

void BM_ValueSetSip(benchmark::State& state) {
  auto vals = mixed_values(10000);
  for (auto _ : state) {
    absl::flat_hash_set<Value, tovlex::ValueHashSip> s(vals.begin(), vals.end());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ValueSetSip);

void BM_ValueSet_Baseline(benchmark::State& state) {
  // The same number of short strings, hashed by absl's own string hash.
  std::vector<std::string> vals;
  // Multiplying by 7 keeps the strings distinct, from s0 to s69993, so each one is really
  // inserted.
  for (int i = 0; i < 10000; ++i) vals.push_back("s" + std::to_string(i * 7));
  for (auto _ : state) {
    absl::flat_hash_set<std::string> s(vals.begin(), vals.end());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ValueSet_Baseline);

// ---- sorting: the two orders versus sorting doubles ----

void BM_SortStorageOrder(benchmark::State& state) {
  auto vals = mixed_values(10000);
  for (auto _ : state) {
    // Sorting works in place, so each iteration needs a fresh unsorted copy; otherwise later
    // iterations would sort sorted data. The copy is inside the timing, here and in the other two
    // sorts.
    auto v = vals;
    std::sort(v.begin(), v.end(), tovlex::ValueStorageLess{});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SortStorageOrder);

void BM_SortQueryOrder(benchmark::State& state) {
  auto vals = mixed_values(10000);
  for (auto _ : state) {
    auto v = vals;
    std::sort(v.begin(), v.end(), tovlex::ValueQueryLess{});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SortQueryOrder);

void BM_Sort_Baseline(benchmark::State& state) {
  std::vector<double> vals;
  // A value with no numeric reading counts as 0.0 instead of being dropped, so the baseline also
  // sorts 10000 elements, though with many equal ones.
  for (const Value& v : mixed_values(10000)) vals.push_back(v.number_as_f64().value_or(0.0));
  for (auto _ : state) {
    auto v = vals;
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Sort_Baseline);

// ---- interned key of a name: FNV pass versus a hash-map lookup of the name ----

void BM_InternedKeyFromName(benchmark::State& state) {
  auto ns = names(64);
  std::size_t i = 0;
  for (auto _ : state) {
    // The key is derived from the name afresh on each pass, with the names built beforehand so
    // that string formatting stays out of the timing.
    benchmark::DoNotOptimize(tovlex::InternedKey::from_name(ns[i++ % ns.size()]));
  }
}
BENCHMARK(BM_InternedKeyFromName);

void BM_InternedKeyFromName_Baseline(benchmark::State& state) {
  auto ns = names(64);
  absl::flat_hash_map<std::string, std::uint64_t> ids;
  // Each name maps to its position, giving the timed loop a filled table in which every lookup
  // succeeds.
  for (std::size_t k = 0; k < ns.size(); ++k) ids[ns[k]] = k;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ids.find(ns[i++ % ns.size()]));
  }
}
BENCHMARK(BM_InternedKeyFromName_Baseline);

}  // namespace
