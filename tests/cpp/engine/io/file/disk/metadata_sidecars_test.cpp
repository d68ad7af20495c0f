/*
 * Exercises the readers and writers of the metadata sidecars against a fresh temporary directory
 * per test. Each test writes through the engine, then checks either the value read back or the
 * decompressed bytes on disk. To reach the error paths, a valid file is unpacked, altered and
 * packed again, so the compression stays intact and the failure comes from the parser behind it.
 * Writers return std::nullopt on success, while readers report damage by throwing.
 */
#include "engine/io/file/disk/metadata_sidecars.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/string_interner.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/util/zstd_frame.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace metadata_sidecars_test {

namespace fs = std::filesystem;
using test_support::engine_error;

class MetadataSidecarsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside the buffer it is given, so dir_ may only be copied
  // from tmpl after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_sidecartest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Tests compare decompressed bytes, so the layout checks don't depend on how zstd happens to
  // encode them.
  std::vector<std::uint8_t> unpacked(const char* file) {
    std::ifstream in(fs::path(dir_) / file, std::ios::binary);
    const std::string stored(std::istreambuf_iterator<char>(in), {});
    return zstd_decompress_all({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
                               1 << 24);
  }
  void pack(const char* file, const std::vector<std::uint8_t>& content) {
    const std::vector<std::uint8_t> packed = zstd_compress_frame(content, 3);
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before the next reader opens it.
    std::ofstream(fs::path(dir_) / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  }

  std::string dir_;
};

TEST_F(MetadataSidecarsTest, NodeTypeMetadataRoundTripIsSortedAndStable) {
  // An empty map succeeds without creating a file, and reading that absent file gives
  // std::nullopt, not an empty map.
  EXPECT_EQ(write_node_type_metadata_sidecar(dir_, {}), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "node_type_metadata.bin.zst"));
  EXPECT_EQ(read_node_type_metadata_sidecar(dir_), std::nullopt);

  const std::map<std::string, std::map<std::string, std::string>> m = {
      {"Person", {{"name", "String"}, {"age", "Int64"}}}, {"Empty", {}}};
  ASSERT_EQ(write_node_type_metadata_sidecar(dir_, m), std::nullopt);
  const std::vector<std::uint8_t> first = unpacked("node_type_metadata.bin.zst");
  // The explicit length 8 keeps the trailing NUL in the comparison; built from the literal alone,
  // the string would stop after seven characters.
  EXPECT_EQ(std::string(first.begin(), first.begin() + 8), std::string("TVXNTM1\0", 8));
  // "Empty" (sorted first): its name and the property count 0.
  const std::vector<std::uint8_t> empty_entry = {5, 0, 0, 0, 'E', 'm', 'p', 't', 'y', 0, 0, 0, 0};
  // Entries start at byte 16. This one takes 13 bytes: a four-byte little-endian length, five
  // letters and a four-byte count.
  EXPECT_TRUE(std::equal(empty_entry.begin(), empty_entry.end(), first.begin() + 16));
  EXPECT_EQ(read_node_type_metadata_sidecar(dir_), m);
  ASSERT_EQ(write_node_type_metadata_sidecar(dir_, m), std::nullopt);
  EXPECT_EQ(unpacked("node_type_metadata.bin.zst"), first);

  // An unknown header is ignored; a known one cut inside a string is refused.
  std::vector<std::uint8_t> other = first;
  other[0] = 'X';
  pack("node_type_metadata.bin.zst", other);
  EXPECT_EQ(read_node_type_metadata_sidecar(dir_), std::nullopt);
  std::vector<std::uint8_t> cut = first;
  // The file ends inside the last string of "Person", so dropping one byte leaves a length that
  // promises more than remains.
  cut.pop_back();
  pack("node_type_metadata.bin.zst", cut);
  EXPECT_EQ(engine_error([&] { read_node_type_metadata_sidecar(dir_); }).message(),
            "metadata sidecar string truncated");
  // Eighteen bytes keep the 16-byte header and two of the four length bytes of the first entry, so
  // the number itself is cut and the other message applies.
  cut.resize(18);
  pack("node_type_metadata.bin.zst", cut);
  EXPECT_EQ(engine_error([&] { read_node_type_metadata_sidecar(dir_); }).message(),
            "metadata sidecar truncated");
}

TEST_F(MetadataSidecarsTest, ConnectionTypeMetadataRoundTrip) {
  ConnectionTypeMetadata knows;
  knows.source_types = {"Person", "Bot"};
  knows.target_types = {"Person"};
  knows.property_types = {{"since", "Int64"}};
  // The default-constructed entry checks that a connection type with no endpoints and no
  // properties survives the round trip.
  const std::map<std::string, ConnectionTypeMetadata> m = {{"KNOWS", knows},
                                                           {"EMPTY", ConnectionTypeMetadata{}}};
  ASSERT_EQ(write_connection_type_metadata_sidecar(dir_, m), std::nullopt);
  EXPECT_EQ(read_connection_type_metadata_sidecar(dir_), m);
}

TEST_F(MetadataSidecarsTest, InternerRoundTripAndCollision) {
  StringInterner names;
  for (const char* n : {"Person", "KNOWS", "since", "é"}) names.intern(n);
  ASSERT_EQ(write_interner_sidecar(dir_, names), std::nullopt);
  StringInterner back;
  read_interner_sidecar(dir_, back);
  EXPECT_EQ(back.size(), 4u);
  // The lookup uses a key computed from the name alone, so a reloaded interner must file its
  // strings under the same keys as the one that was saved.
  EXPECT_EQ(*back.find(InternedKey::from_name("é")), "é");
  // Nothing to read: nothing interned.
  StringInterner none;
  read_interner_sidecar((fs::path(dir_) / "missing").string(), none);
  EXPECT_TRUE(none.empty());
}

TEST_F(MetadataSidecarsTest, TypeConnectivityChecks) {
  StringInterner names;
  const std::vector<ConnectivityTriple> triples = {{"Person", "KNOWS", "Person", 5},
                                                   {"Bot", "KNOWS", "Person", 2}};
  EXPECT_EQ(write_type_connectivity_sidecar(dir_, std::nullopt, names), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "type_connectivity.bin.zst"));
  ASSERT_EQ(write_type_connectivity_sidecar(dir_, triples, names), std::nullopt);
  // The graph's own interner is not changed by the writer.
  EXPECT_TRUE(names.empty());
  const std::vector<std::uint8_t> bytes = unpacked("type_connectivity.bin.zst");
  // A 16-byte header plus 32 bytes for each of the two triples, 80 bytes in all.
  EXPECT_EQ(bytes.size(), 16u + 32u * 2u);
  // Nothing resolves with an empty interner.
  EXPECT_EQ(read_type_connectivity_sidecar(dir_, names), std::vector<ConnectivityTriple>{});
  for (const char* n : {"Person", "KNOWS"}) names.intern(n);
  // "Bot" is unknown: its record is skipped.
  EXPECT_EQ(read_type_connectivity_sidecar(dir_, names),
            (std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 5}}));
  std::vector<std::uint8_t> short_file = bytes;
  // The header now announces three records, which would need 112 bytes, while the content still
  // has 80.
  short_file[12] = 3;
  pack("type_connectivity.bin.zst", short_file);
  EXPECT_EQ(engine_error([&] { read_type_connectivity_sidecar(dir_, names); }).message(),
            "type_connectivity.bin.zst is truncated");
}

}  // namespace metadata_sidecars_test
}  // namespace tovlex
