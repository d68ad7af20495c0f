/*
 * Checks how declared index keys are ordered and refreshed, and how the metadata of a file is
 * built from declared state. The key tests fill the lists of a DeclaredIndexKeys, normalise them
 * in place and compare the resulting order; the refresh test shows its `current` flag choosing
 * between the lists already held and a collector callback. The metadata tests pass a FileMetadata
 * with old values through build_file_metadata and look at which fields survive, which are reset
 * and which are replaced.
 */
#include "engine/io/file/portable/save_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovlex::graph_file {
namespace {

TEST(DeclaredIndexKeysTest, NormalizeSortsAndCollapses) {
  DeclaredIndexKeys k;
  k.property_index_keys = {{"b", "x"}, {"a", "y"}, {"b", "x"}, {"a", "b"}};
  k.range_index_keys = {{"T", "p"}, {"T", "p"}};
  // (b, a) and (a, b) name one composite index.
  k.composite_index_keys = {{"T", {"b", "a"}}, {"S", {"z"}}, {"T", {"a", "b"}}};
  // Property names must be sorted inside each entry before the entries are compared. Here {T, [y,
  // x]} first becomes {T, [x, y]}, which then equals the second entry and collapses with it, so
  // three entries leave two.
  k.unique_constraint_keys = {{"T", {"y", "x"}}, {"T", {"x", "y"}}, {"A", {"k"}}};
  normalize_declared_index_keys(k);

  EXPECT_TRUE(k.current);
  EXPECT_EQ(k.property_index_keys,
            (std::vector<TypePropertyKey>{{"a", "b"}, {"a", "y"}, {"b", "x"}}));
  EXPECT_EQ(k.range_index_keys, (std::vector<TypePropertyKey>{{"T", "p"}}));
  EXPECT_EQ(k.composite_index_keys,
            (std::vector<TypePropertyListKey>{{"S", {"z"}}, {"T", {"a", "b"}}}));
  EXPECT_EQ(k.unique_constraint_keys,
            (std::vector<TypePropertyListKey>{{"A", {"k"}}, {"T", {"x", "y"}}}));
}

TEST(DeclaredIndexKeysTest, ByteOrderPutsUpperCaseAndAsciiFirst) {
  DeclaredIndexKeys k;
  // Order is by unsigned byte value: 'B' is 0x42, 'b' is 0x62 and the first byte of the accented
  // name is 0xC3, so that name comes last. A comparison on signed chars would put it first.
  k.property_index_keys = {{"\xc3\xa9t\xc3\xa9", "p"}, {"b", "p"}, {"B", "p"}, {"b", "P"}};
  normalize_declared_index_keys(k);
  EXPECT_EQ(k.property_index_keys,
            (std::vector<TypePropertyKey>{
                {"B", "p"}, {"b", "P"}, {"b", "p"}, {"\xc3\xa9t\xc3\xa9", "p"}}));
}

TEST(DeclaredIndexKeysTest, RefreshKeepsLoadedListsWhileCurrent) {
  // A load with a deferred rebuild: registries empty, lists from the file.
  DeclaredIndexKeys loaded;
  loaded.composite_index_keys = {{"T", {"b", "a"}}};
  loaded.property_index_keys = {{"T", "p"}};
  normalize_declared_index_keys(loaded);
  const DeclaredIndexKeys before = loaded;
  bool collected = false;
  // The collector returns empty lists, so calling it by mistake would show twice: in the flag and
  // in the comparison with the copy taken before.
  refresh_declared_index_keys(loaded, [&] {
    collected = true;
    return DeclaredIndexKeys{};
  });
  EXPECT_FALSE(collected);
  EXPECT_EQ(loaded, before);

  // Once the registries changed, the lists come from them, sorted.
  loaded.current = false;
  // Unlike normalising, this path sorts the entries but keeps the property order inside each one:
  // {U, [b, a]} is still [b, a] afterwards.
  refresh_declared_index_keys(loaded, [] {
    DeclaredIndexKeys live;
    live.property_index_keys = {{"U", "q"}, {"T", "p"}};
    live.range_index_keys = {{"T", "z"}, {"T", "a"}};
    live.composite_index_keys = {{"U", {"b", "a"}}, {"T", {"c"}}};
    live.unique_constraint_keys = {{"V", {"k"}}, {"U", {"k"}}};
    return live;
  });
  EXPECT_FALSE(loaded.current);
  EXPECT_EQ(loaded.property_index_keys, (std::vector<TypePropertyKey>{{"T", "p"}, {"U", "q"}}));
  EXPECT_EQ(loaded.range_index_keys, (std::vector<TypePropertyKey>{{"T", "a"}, {"T", "z"}}));
  EXPECT_EQ(loaded.composite_index_keys,
            (std::vector<TypePropertyListKey>{{"T", {"c"}}, {"U", {"b", "a"}}}));
  EXPECT_EQ(loaded.unique_constraint_keys,
            (std::vector<TypePropertyListKey>{{"U", {"k"}}, {"V", {"k"}}}));
}

TEST(SaveMetadataTest, StorageModeFollowsTheBackend) {
  struct Case {
    StorageMode backend;
    std::optional<std::string> recorded;
  } cases[] = {
      {StorageMode::Memory, std::nullopt},
      {StorageMode::Mapped, "mapped"},
      {StorageMode::Disk, "disk"},
  };
  for (const auto& c : cases) {
    FileMetadata declared;
    // A leftover value is planted so that the Memory row proves the field is cleared, not merely
    // left unset.
    declared.storage_mode = "stale";
    FileMetadata m = build_file_metadata(declared, c.backend, 3);
    EXPECT_EQ(m.storage_mode, c.recorded);
  }
}

TEST(SaveMetadataTest, CopiesDeclaredStateAndClearsSectionBookkeeping) {
  FileMetadata declared;
  declared.library_version = "0.1.0";
  declared.property_index_keys = {{"T", "p"}};
  declared.id_field_aliases = {{"T", "uid"}};
  declared.checkpoint_lsn = 42;
  declared.source_root = "/data";
  // These sizes, sections and digests describe bytes already stored, so they must not carry over
  // into metadata for a new save. Non-empty values make the reset visible.
  declared.topology_compressed_size = 10;
  declared.column_sections = {PortableColumnSection{"T", 5, 1, {}}};
  declared.edge_embeddings_compressed_size = 7;
  declared.section_digests = {{"topology", 1}};
  declared.type_connectivity = std::vector<ConnectivityTriple>{
      {"b", "R", "a", 1}, {"a", "S", "b", 2}, {"a", "R", "c", 3}, {"a", "R", "b", 4}};

  FileMetadata m = build_file_metadata(declared, StorageMode::Memory, 4);
  EXPECT_EQ(m.library_version, "0.18.1");
  EXPECT_EQ(m.core_data_version, 4u);
  EXPECT_EQ(m.property_index_keys, declared.property_index_keys);
  EXPECT_EQ(m.id_field_aliases, declared.id_field_aliases);
  EXPECT_EQ(m.checkpoint_lsn, 42u);
  EXPECT_EQ(m.source_root, declared.source_root);
  EXPECT_EQ(m.topology_compressed_size, 0u);
  EXPECT_TRUE(m.column_sections.empty());
  EXPECT_EQ(m.edge_embeddings_compressed_size, 0u);
  EXPECT_TRUE(m.section_digests.empty());
  ASSERT_TRUE(m.type_connectivity.has_value());
  std::vector<std::uint64_t> counts;
  for (const auto& t : *m.type_connectivity) counts.push_back(t.count);
  // The counts serve as labels for the triples. Sorting by the three names in turn gives a-R-b
  // (4), a-R-c (3), a-S-b (2), b-R-a (1).
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 3, 2, 1}));

  // Caches the graph does not hold stay absent.
  declared.type_connectivity.reset();
  EXPECT_FALSE(build_file_metadata(declared, StorageMode::Memory, 3).type_connectivity);
}

TEST(SaveMetadataTest, StripTypeMetadataEmptiesBothMaps) {
  FileMetadata m;
  m.node_type_metadata["Person"]["age"] = "int64";
  m.connection_type_metadata["KNOWS"] = ConnectionTypeMetadata{};
  // Filled so the test can show that stripping leaves the type hierarchy alone.
  m.parent_types = {{"Person", "Agent"}};
  strip_type_metadata(m);
  EXPECT_TRUE(m.node_type_metadata.empty());
  EXPECT_TRUE(m.connection_type_metadata.empty());
  EXPECT_EQ(m.parent_types.size(), 1u);
}

}  // namespace
}  // namespace tovlex::graph_file
