/*
 * Pins the memory estimate made from a graph file's metadata head, the ceiling check built on it,
 * and the environment variables that fill in the load options. The estimate tests build a
 * FileMetadata in memory, pass it to estimate_from_metadata and compare exact byte totals, so a
 * changed per-row or per-index cost shows up as a wrong number. check_load_ceiling weighs the same
 * estimate against LoadOptions and returns a budget, returns nothing or throws. The file tests
 * expect estimate_load_memory to equal the estimate of the in-memory head. The environment tests
 * change process-wide state, so both hold an EnvGuard for their whole body.
 */
#include "test_support/engine_error.h"
#include "engine/io/file/portable/load_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/formats/records/file_metadata.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::graph_file {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using test_support::engine_error;

// Moves the compressed size to the end with a default of 0, so a test that cares only about rows
// and column types can leave it out.
PortableColumnSection section(std::string type, std::uint32_t rows, TextMap columns,
                              std::uint64_t compressed = 0) {
  return PortableColumnSection{std::move(type), compressed, rows, std::move(columns)};
}

// KB and MB are whole numbers rounded down: 1048575 bytes is one short of 1 MB and still reads
// "1023 KB". From 1 GB on there is one decimal, so 1610612736 / 1073741824 gives "1.5 GB". For
// kMax the missing byte is far below that decimal, and the text shows a full 2^34 GB.
TEST(ByteSizeTextTest, UnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},
      {1048575, "1023 KB"}, {1048576, "1 MB"},         {1073741823, "1023 MB"},
      {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}, {kMax, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.text) << c.n;
}

// A value costs 32 bytes inline plus its heap payload. A five-letter string is 32 + 5 = 37, and a
// list adds the full cost of its elements, inline part included. A shared property map is charged
// in full wherever it appears, so the path below pays its 37 bytes twice.
TEST(ApproxHeapBytesTest, CountsInlinePartAndHeap) {
  // One property: 2 bytes of name and a 35-byte string.
  Arc<PropMap> shared = PropMap::from_entries({PropEntry{"ab", Value::string("xyz")}});
  // The node's closing 7 is its label text, 6 for "Person" and 1 for "X"; the relationship's 5 is
  // "KNOWS". Inside a path, nodes and relationships keep their own 40 and 72 but do not pay the
  // 32-byte inline part again.
  struct Case {
    const char* name;
    Value value;
    std::uint64_t bytes;
  } cases[] = {
      {"int", Value::int64(7), 32},
      {"null", Value::null(), 32},
      {"empty list", Value::list(std::vector<Value>{}), 32},
      {"empty map", Value::map(Arc<PropMap>()), 32},
      {"string", Value::string("hello"), 37},
      {"list", Value::list({Value::int64(1), Value::string("ab")}), 32 + 32 + 34},
      {"map", Value::map(shared), 32 + 37},
      {"node", Value::node(NodeValue(1, {"Person", "X"}, shared)), 32 + 40 + 37 + 7},
      {"relationship", Value::relationship(RelValue(1, 2, 3, "KNOWS", shared)),
       32 + 72 + 5 + 37},
      {"path",
       Value::path(PathValue{{NodeValue(1, {"A"}, shared)}, {RelValue(1, 2, 3, "R", shared)}}),
       32 + 48 + (40 + 37 + 1) + (72 + 1 + 37)},
  };
  for (const auto& c : cases) EXPECT_EQ(approx_heap_bytes(c.value), c.bytes) << c.name;
}

// With no column sections there are no row counts, so the settled figure falls back to the
// compressed sizes: 1000 + 300 + 2000. Both index declarations are still counted, but with no rows
// to multiply by they cost nothing.
TEST(LoadEstimateTest, HeadWithoutColumnSections) {
  FileMetadata m;
  m.topology_compressed_size = 1000;
  m.embeddings_compressed_size = 300;
  m.edge_text_index_compressed_size = 2000;
  m.property_index_keys = {{"Person", "age"}};
  m.unique_constraint_keys = {{"Person", {"email"}}};
  LoadMemoryEstimate e = estimate_from_metadata(m);
  EXPECT_EQ(e.node_rows, 0u);
  EXPECT_EQ(e.index_rebuild_bytes, 0u);
  EXPECT_EQ(e.declared_indexes, 2u);
  EXPECT_EQ(e.section_heap_bytes, 3300u);          // the compressed sizes
  EXPECT_EQ(e.transient_peak_bytes, 2000u * 9 / 2);  // the largest section
  EXPECT_EQ(e.total_settled_bytes(), 3300u);
  // The peak adds one transient buffer to the settled total, sized by the largest section alone
  // and not by the sum: 3300 + 9000 = 12300.
  EXPECT_EQ(e.total_peak_bytes(), 3300u + 9000u);
}

// Once column sections exist, settled memory comes from row counts and column types. The
// compressed sizes, topology's 10 included, then matter only for the transient term. An unknown
// column type such as "whatever" is charged 40 bytes, the same as "mixed".
TEST(LoadEstimateTest, ColumnAndIndexTerms) {
  FileMetadata m;
  m.topology_compressed_size = 10;
  m.column_sections = {
      section("Person", 500000,
              {{"age", "int64"}, {"name", "string"}, {"ok", "bool"}, {"d", "date"}}, 77),
      section("City", 1000, {{"pop", "uniqueid"}, {"x", "mixed"}, {"y", "whatever"}}, 5),
      section("Person", 1, {}, 3),  // a later duplicate never answers a lookup
  };
  LoadMemoryEstimate base = estimate_from_metadata(m);
  EXPECT_EQ(base.node_rows, 501001u);
  // rows x (64 + widths): Person 64+16+40+8+16, City 64+16+40+40, the duplicate 64.
  EXPECT_EQ(base.section_heap_bytes, 500000u * 144 + 1000u * 160 + 64u);
  // Integer arithmetic rounds down here: 77 * 9 = 693, and half of that is 346.
  EXPECT_EQ(base.transient_peak_bytes, 77u * 9 / 2);
  EXPECT_EQ(base.index_rebuild_bytes, 0u);

  // Each case declares one index. A single-column index costs 10 bytes a row for int64 and bool
  // and 14 for string, so 500000 rows give 5000000 or 7000000. A property with no column is
  // charged at the string rate, while a type with no section has no rows and costs 0. The Person
  // cases use the first section's 500000 rows.
  struct Case {
    const char* name;
    void (*declare)(FileMetadata&);
    std::uint64_t bytes;
  } cases[] = {
      {"int64 property index", [](FileMetadata& f) { f.property_index_keys = {{"Person", "age"}}; },
       5000000},
      {"string property index",
       [](FileMetadata& f) { f.property_index_keys = {{"Person", "name"}}; }, 7000000},
      {"bool range index", [](FileMetadata& f) { f.range_index_keys = {{"Person", "ok"}}; },
       5000000},
      {"property without a column",
       [](FileMetadata& f) { f.range_index_keys = {{"Person", "ghost"}}; }, 7000000},
      {"type without a section", [](FileMetadata& f) { f.property_index_keys = {{"Nope", "a"}}; },
       0},
      {"composite", [](FileMetadata& f) { f.composite_index_keys = {{"Person", {"age", "name"}}}; },
       500000u * ((24 + 16 + 48) / 8 + 8)},
      {"unique", [](FileMetadata& f) { f.unique_constraint_keys = {{"City", {"pop", "x"}}}; },
       1000u * (72 + 16 + 48)},
  };
  // The composite case works out as 24 + 16 + 48 = 88, divided by 8, plus 8, which is 19 bytes a
  // row or 9500000 in all. The unique case keeps 72 + 16 + 48 = 136 bytes for each of City's 1000
  // rows, 136000 in all.
  for (const auto& c : cases) {
    // Working on a copy keeps one case's declaration out of the next, which is why the count is 1
    // each time, even for the type without a section.
    FileMetadata f = m;
    c.declare(f);
    LoadMemoryEstimate e = estimate_from_metadata(f);
    EXPECT_EQ(e.index_rebuild_bytes, c.bytes) << c.name;
    EXPECT_EQ(e.declared_indexes, 1u) << c.name;
  }
}

// A wrapped sum of these two sizes would be kMax - 3, and a wrapped total in general could slip
// under a ceiling it really exceeds. The transient term must also end at kMax: clamping the
// multiplication by nine and then halving would give only about half of it.
TEST(LoadEstimateTest, SaturatesInsteadOfWrapping) {
  FileMetadata m;
  m.topology_compressed_size = kMax - 1;
  m.embeddings_compressed_size = kMax - 1;
  LoadMemoryEstimate e = estimate_from_metadata(m);
  EXPECT_EQ(e.section_heap_bytes, kMax);
  EXPECT_EQ(e.transient_peak_bytes, kMax);
  EXPECT_EQ(e.total_peak_bytes(), kMax);
}

// The ceiling tests share these numbers. Rows cost 500000 * (64 + 16) = 40000000, the index
// 5000000 and the transient buffer 2000 * 9 / 2 = 9000, for a peak of 45009000. The 1000 bytes of
// topology add nothing, being neither counted next to column sections nor the largest section.
FileMetadata indexed_head() {
  FileMetadata m;
  m.topology_compressed_size = 1000;
  m.column_sections = {section("Person", 500000, {{"age", "int64"}}, 2000)};
  m.property_index_keys = {{"Person", "age"}};
  return m;
}

// Without a ceiling the check returns an empty optional. With one, the limit is inclusive: a peak
// equal to the ceiling passes and comes back as a budget holding both figures.
TEST(LoadCeilingTest, PeakAboveTheCeilingIsRefused) {
  const FileMetadata m = indexed_head();
  const LoadMemoryEstimate e = estimate_from_metadata(m);
  const std::uint64_t peak = e.total_peak_bytes();
  // An ASSERT, because the message below spells out figures that follow from this total; if the
  // estimate moves, stopping here points at the cause.
  ASSERT_EQ(peak, 500000u * 80 + 5000000 + 9000);

  EXPECT_FALSE(check_load_ceiling(m, LoadOptions{}).has_value());
  std::optional<LoadBudget> at = check_load_ceiling(m, LoadOptions{peak, false, std::nullopt});
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->peak, peak);
  EXPECT_EQ(at->ceiling, peak);

  EngineError refused =
      engine_error([&] { check_load_ceiling(m, LoadOptions{peak - 1, false, std::nullopt}); });
  EXPECT_EQ(refused.kind(), ErrorKind::LoadMemoryLimit);
  // Sizes in the message are rounded down, so the peak of 45009000 and the ceiling of 45008999
  // both read 42 MB. In the same way 40000000 becomes 38 MB, 5000000 becomes 4 MB and 9000 becomes
  // 8 KB.
  EXPECT_EQ(refused.message(),
            "loading this .tvx is estimated to peak at 42 MB of memory, over the 42 MB ceiling "
            "this load was given (LoadOptions::max_load_bytes / TOVLEX_MAX_LOAD_MB). Nothing was "
            "decompressed. Estimated terms: 38 MB for the graph's 500000 node rows and their "
            "columns, 4 MB to rebuild the 1 declared index(es), and 8 KB held transiently while "
            "the largest section decompresses. Two ways forward: raise the ceiling, or load with "
            "defer_index_rebuild, which records the file's declared indexes instead of building "
            "them — that removes the 4 MB index term (measured −42.8% settled footprint on a "
            "500k-row four-index fixture) at the price of a scan where an indexed lookup would "
            "have run, and a one-time build on the first write. This is an ESTIMATE read from "
            "the file's metadata head, not a measurement: it ran 0.56×–1.30× of measured settled "
            "footprint across the calibration fixtures and errs high on the peak, so it can "
            "refuse a load that would have fitted.");

  // Deferred, the index term leaves the peak and the message.
  const std::uint64_t deferred_peak = peak - e.index_rebuild_bytes;
  // Deferring takes the 5000000 off the peak, so 40009000 is accepted exactly and one byte less is
  // refused.
  EXPECT_TRUE(check_load_ceiling(m, LoadOptions{deferred_peak, true, std::nullopt}).has_value());
  EngineError deferred = engine_error(
      [&] { check_load_ceiling(m, LoadOptions{deferred_peak - 1, true, std::nullopt}); });
  EXPECT_EQ(deferred.message().find("to rebuild the"), std::string::npos);
  EXPECT_NE(deferred.message().find(
                "held transiently while the largest section decompresses. The index rebuild is "
                "already deferred, so the way forward is to raise the ceiling — what remains is "
                "the graph itself. This is an ESTIMATE"),
            std::string::npos)
      << deferred.message();

  // A ceiling of 0 refuses every load that costs anything.
  EXPECT_THROW(check_load_ceiling(m, LoadOptions{0, false, std::nullopt}), EngineError);
}

// The advice follows the index term and not the flag alone: deferred is false here, but with no
// index to rebuild, raising the ceiling is the only remedy left to offer. load_ceiling_error hands
// the error back instead of throwing it, so the text can be read directly.
TEST(LoadCeilingTest, NoIndexCostGivesTheDeferredAdvice) {
  FileMetadata m = indexed_head();
  m.property_index_keys.clear();
  EngineError e = load_ceiling_error(estimate_from_metadata(m), 1, /*deferred=*/false);
  EXPECT_NE(e.message().find("The index rebuild is already deferred"), std::string::npos);
  EXPECT_EQ(e.message().find("declared index(es)"), std::string::npos);
}

TEST(LoadEstimateFileTest, ReadsOnlyTheHead) {
  TempDir dir;
  PortableSections s;
  s.topology = compress_section(Bytes(100, 1));
  s.columns.push_back({section("Person", 500000, {{"age", "int64"}}), compress_section(Bytes(9, 2))});
  FileMetadata declared;
  declared.property_index_keys = {{"Person", "age"}};
  PortableImage image = PortableImage::build(declared, std::move(s));
  const std::string path = dir.child("g.tvx");
  write_portable_file(path, image, false);
  // The expected value comes from image.metadata() and not from `declared`, because build fills in
  // the column sections and their stored sizes, which the estimate depends on.
  EXPECT_EQ(estimate_load_memory(path), estimate_from_metadata(image.metadata()));

  // The sections can be anything: they are never read.
  Bytes head_only = image.to_bytes();
  // Cuts the image right behind the JSON head, so any attempt to read a section would run past the
  // end of the file.
  head_only.resize(kHeaderBytes + image.header().metadata_length);
  write_file_atomic(path, std::string(head_only.begin(), head_only.end()));
  EXPECT_EQ(estimate_load_memory(path), estimate_from_metadata(image.metadata()));
}

TEST(LoadEstimateFileTest, RefusalsNameThePath) {
  TempDir dir;
  const std::string short_path = dir.child("short.tvx");
  write_file_atomic(short_path, "RG");
  const std::string cut_path = dir.child("cut.tvx");
  // The head claims 64 MiB; the file holds three bytes of it.
  write_file_atomic(cut_path, std::string("RGF\x06\x02\x03\x00\x00\x00\x00\x00\x00\x04{}}", 16));

  EngineError directory = engine_error([&] { estimate_load_memory(dir.path()); });
  EXPECT_EQ(directory.io_kind(), IoKind::InvalidInput);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(directory.message().rfind("'" + dir.path() + "' is a disk-mode graph directory", 0),
            0u);
  EXPECT_EQ(engine_error([&] { estimate_load_memory(short_path); }).message(),
            "'" + short_path + "' is too small to be a valid tovlex graph.");
  EXPECT_EQ(engine_error([&] { estimate_load_memory(cut_path); }).message(),
            "v6 file is truncated — metadata incomplete");
  EngineError missing = engine_error([&] { estimate_load_memory(dir.child("absent.tvx")); });
  EXPECT_EQ(missing.io_kind(), IoKind::NotFound);
}

// Sets or clears the two variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Copies the text because the pointer from getenv may no longer be valid after a later setenv or
  // unsetenv.
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Runs on any exit from the test body, including a fatal assertion. A variable that was absent
  // is removed again and not left behind as an empty string.
  ~EnvGuard() {
    for (std::size_t i = 0; i < 2; ++i) set(kNames[i], saved_[i]);
  }
  // nullopt removes the variable, while an empty string sets it to nothing; the tables below try
  // both. The final 1 makes setenv overwrite a value already there.
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  // saved_ follows this order, and the destructor's loop bound of 2 must change along with the
  // array.
  static constexpr const char* kNames[2] = {"TOVLEX_DEFER_INDEX_REBUILD", "TOVLEX_MAX_LOAD_MB"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(LoadEnvOptionsTest, DeferIndexRebuild) {
  EnvGuard guard;
  // Cleared so that a value inherited from the surrounding environment can add neither a ceiling
  // nor a second warning.
  EnvGuard::set("TOVLEX_MAX_LOAD_MB", std::nullopt);
  // The warning quotes the value trimmed and in lower case, so " EnAble\t" and "enable" give the
  // same text. Unset, empty and blank values mean off without a warning.
  const std::string warn_enable =
      "tovlex: ignoring TOVLEX_DEFER_INDEX_REBUILD=\"enable\" — expected one of 1/true/yes/on or "
      "0/false/no/off; loading with indexes built\n";
  struct Case {
    std::optional<std::string> value;
    bool defer;
    std::string warning;
  } cases[] = {
      {std::nullopt, false, ""}, {"", false, ""},      {"  ", false, ""},
      {" Yes ", true, ""},       {"1", true, ""},      {"ON", true, ""},
      {"TRUE", true, ""},        {"off", false, ""},   {"0", false, ""},
      {"enable", false, warn_enable},
      {" EnAble\t", false, warn_enable},
      {"2", false,
       "tovlex: ignoring TOVLEX_DEFER_INDEX_REBUILD=\"2\" — expected one of 1/true/yes/on or "
       "0/false/no/off; loading with indexes built\n"},
      {std::string("\xff", 1), false, ""},  // not Unicode: off, silently
  };
  for (const auto& c : cases) {
    EnvGuard::set("TOVLEX_DEFER_INDEX_REBUILD", c.value);
    ::testing::internal::CaptureStderr();
    // The variables must be read afresh on each call; a value cached from the first case would
    // fail the later ones.
    LoadOptions o = load_env_options();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.value.value_or("<unset>");
    EXPECT_EQ(o.defer_index_rebuild, c.defer) << c.value.value_or("<unset>");
    EXPECT_FALSE(o.max_load_bytes.has_value());
    EXPECT_FALSE(o.storage.has_value());
  }
}

TEST(LoadEnvOptionsTest, MaxLoadMegabytes) {
  EnvGuard guard;
  EnvGuard::set("TOVLEX_DEFER_INDEX_REBUILD", std::nullopt);
  auto warning = [](const std::string& quoted) {
    return "tovlex: ignoring TOVLEX_MAX_LOAD_MB=" + quoted +
           " — expected a whole number of megabytes; loading with NO memory ceiling\n";
  };
  // Values are trimmed, may carry a plus sign and are multiplied by 2^20, so 512 gives 536870912.
  // 17592186044415 is 2^44 - 1, the largest count whose byte size fits; one more saturates to
  // kMax. 18446744073709551616 is 2^64 and does not parse as a 64-bit number, so it is warned
  // about and leaves no ceiling. "0" is a real ceiling of zero bytes, unlike a blank value.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> bytes;
    std::string warning;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {" ", std::nullopt, ""},
      {"512", 536870912ull, ""},
      {" +512 ", 536870912ull, ""},
      {"0", 0ull, ""},
      {"17592186044415", 17592186044415ull << 20, ""},
      {"17592186044416", kMax, ""},
      {"18446744073709551615", kMax, ""},
      {"-1", std::nullopt, warning("\"-1\"")},
      {"1.5", std::nullopt, warning("\"1.5\"")},
      {"1e3", std::nullopt, warning("\"1e3\"")},
      {" 12MB ", std::nullopt, warning("\"12MB\"")},
      {"+", std::nullopt, warning("\"+\"")},
      {"18446744073709551616", std::nullopt, warning("\"18446744073709551616\"")},
  };
  for (const auto& c : cases) {
    EnvGuard::set("TOVLEX_MAX_LOAD_MB", c.value);
    ::testing::internal::CaptureStderr();
    LoadOptions o = load_env_options();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.value.value_or("<unset>");
    EXPECT_EQ(o.max_load_bytes, c.bytes) << c.value.value_or("<unset>");
    EXPECT_FALSE(o.defer_index_rebuild);
  }
}

}  // namespace
}  // namespace tovlex::graph_file
