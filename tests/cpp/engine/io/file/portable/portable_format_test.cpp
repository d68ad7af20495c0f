/*
 * Checks the portable container from both ends: PortableImage::build turns declared metadata and
 * compressed sections into a file image, and check_header, check_container and the section cursor
 * take one apart again. Tests of well-formed files mostly go through the writer and come back
 * through read_back, which walks the sections in file order. Tests of bad files use assemble,
 * which writes header fields and a head exactly as told, even when they contradict each other.
 * Refusals are compared by message text, so both the wording and the order of the checks are fixed
 * here. The helpers build fresh values on each call, so the tests share no state.
 */
#include "test_support/engine_error.h"
#include "engine/io/file/portable/portable_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::graph_file {
namespace portable_format_test {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

using test_support::engine_error;

// Only what a caller declares is set here; sizes, row counts, digests and the core data version
// are left for build to fill in.
FileMetadata declared_state() {
  FileMetadata m;
  m.library_version = "0.18.1";
  m.property_index_keys = {{"Person", "age"}};
  m.graph_instructions = {{"purpose", "test graph"}};
  return m;
}

// Zeta's compressed size of 999 is deliberately wrong and Alpha's is 0, so a writer that trusted
// the caller instead of measuring the stored bytes would be noticed. The flag also decides the
// core data version, since edge embeddings raise it from 3 to 4.
PortableSections sample_sections(bool edge_embeddings) {
  PortableSections s;
  s.topology = compress_section(bytes_of("topology payload"));
  // Given out of order: the writer sorts them by type name.
  s.columns.push_back({PortableColumnSection{"Zeta", 999, 3, {{"x", "int64"}}},
                       compress_section(bytes_of("zeta columns"))});
  s.columns.push_back({PortableColumnSection{"Alpha", 0, 2, {{"name", "string"}}},
                       compress_section(bytes_of("alpha columns"))});
  s[NamedSection::Embeddings] = compress_section(bytes_of("embeddings payload"));
  if (edge_embeddings) {
    s[NamedSection::EdgeEmbeddings] = compress_section(bytes_of("edge embeddings payload"));
  }
  s[NamedSection::EdgeTextIndex] = compress_section(bytes_of("edge text index payload"));
  return s;
}

// Header fields and a head, followed by `tail`.
Bytes assemble(std::string_view head, ByteView tail = {}, std::uint8_t version = 6,
               std::uint8_t tag = 2, std::uint32_t core = 3,
               std::optional<std::uint32_t> length = std::nullopt) {
  // The defaults describe a valid header: container 6, codec tag 2, core data version 3. Nothing
  // is checked here, and `length` lets the header claim a head longer or shorter than the one that
  // follows.
  GraphFileHeader h;
  h.container_version = version;
  h.codec_tag = tag;
  h.core_data_version = core;
  h.metadata_length = length ? *length : static_cast<std::uint32_t>(head.size());
  std::string out;
  h.append_to(out);
  out.append(head);
  out.append(tail.begin(), tail.end());
  return bytes_of(out);
}

// Turns the 13-byte header of an empty-headed file into 12 bytes, the longest input that is still
// an incomplete header.
Bytes drop_last(Bytes b) {
  b.pop_back();
  return b;
}

// `edge_size` sets the declared size alone, without any section behind it, so a head can
// contradict its core data version.
std::string head_json(std::uint32_t core, std::uint64_t edge_size = 0) {
  FileMetadata m;
  m.core_data_version = core;
  m.edge_embeddings_compressed_size = edge_size;
  return m.to_compact_json();
}

// Every section of a file, decoded, keyed by its digest key, in file order.
std::vector<std::pair<std::string, std::string>> read_back(ByteView file) {
  // The label from check_header, such as "v6", goes into check_container, which uses it in its
  // messages. The cursor in the returned head then stands on the first section.
  std::string_view label = check_header(file, "the byte buffer");
  PortableHead head = check_container(file, label);
  std::vector<std::pair<std::string, std::string>> out;
  // The cursor only moves forward, so calls to `take` must follow the file's layout. read_section
  // checks that the bytes are there and match any recorded digest before decode_section
  // decompresses them.
  auto take = [&](std::uint64_t size, const std::string& key) {
    out.emplace_back(key, text_of(decode_section(head.cursor.read_section(size, key))));
  };
  take(head.metadata.topology_compressed_size, std::string(kTopologyKey));
  for (const auto& c : head.metadata.column_sections) {
    take(c.compressed_size, column_section_key(c.type_name));
  }
  // Named sections lie in the order of the enum. A size of 0 means the section is absent, and it
  // is skipped without touching the cursor.
  for (std::size_t i = 0; i < kNamedSectionCount; ++i) {
    auto s = static_cast<NamedSection>(i);
    if (std::uint64_t size = named_section_size(head.metadata, s)) {
      take(size, std::string(named_section_key(s)));
    }
  }
  // The declared sizes must use up the file exactly, with no bytes left over.
  EXPECT_EQ(head.cursor.offset(), file.size());
  return out;
}

TEST(PortableFormatTest, RoundTripsEverySectionInFileOrder) {
  PortableImage image = PortableImage::build(declared_state(), sample_sections(true));
  Bytes file = image.to_bytes();
  EXPECT_EQ(file.size(), image.size());
  // The first five bytes are the magic, container version 6 and codec tag 2.
  EXPECT_EQ(text_of(ByteView(file).first(5)), std::string("RGF\x06\x02", 5));

  std::vector<std::pair<std::string, std::string>> expected = {
      {"topology", "topology payload"},
      {"columns:Alpha", "alpha columns"},
      {"columns:Zeta", "zeta columns"},
      {"embeddings", "embeddings payload"},
      {"edge_embeddings", "edge embeddings payload"},
      {"edge_text_index", "edge text index payload"},
  };
  EXPECT_EQ(read_back(file), expected);

  // The head read back is the head written, declared state included; a head written without a
  // checkpoint identity reads with the one its own text derives.
  PortableHead head = check_container(file, "v6");
  FileMetadata written = image.metadata();
  ASSERT_FALSE(written.checkpoint_id);
  // The identity is derived from the text while checkpoint_id is still empty, then stored;
  // deriving it after the assignment would hash a different head.
  written.checkpoint_id = checkpoint_id_of_head(written.to_compact_json());
  EXPECT_EQ(head.metadata, written);
  EXPECT_EQ(head.metadata.property_index_keys, declared_state().property_index_keys);
  // Version 4 is there only because the sample was built with edge embeddings.
  EXPECT_EQ(head.header.core_data_version, 4u);
}

TEST(PortableFormatTest, HeadDescribesTheSections) {
  PortableSections sections = sample_sections(false);
  // Copied first because the sections are moved into build, and the size and checksum of the
  // stored bytes are needed below.
  const Bytes topology = sections.topology;
  PortableImage image = PortableImage::build(declared_state(), std::move(sections));
  const FileMetadata& m = image.metadata();

  // Without edge embeddings the writer stays at version 3, and the head and the binary header must
  // agree on it.
  EXPECT_EQ(m.core_data_version, 3u);
  EXPECT_EQ(image.header().core_data_version, 3u);
  EXPECT_EQ(m.topology_compressed_size, topology.size());
  ASSERT_EQ(m.column_sections.size(), 2u);
  EXPECT_EQ(m.column_sections[0].type_name, "Alpha");
  EXPECT_EQ(m.column_sections[0].row_count, 2u);
  EXPECT_EQ(m.column_sections[1].type_name, "Zeta");
  EXPECT_NE(m.column_sections[1].compressed_size, 999u);  // the stored length, not the given one
  EXPECT_EQ(m.edge_embeddings_compressed_size, 0u);
  // An absent named section is recorded with size 0 and, as the key list below shows, gets no
  // digest.
  EXPECT_EQ(m.timeseries_compressed_size, 0u);
  EXPECT_NE(m.edge_text_index_compressed_size, 0u);

  std::vector<std::string> keys;
  for (const auto& [k, v] : m.section_digests) keys.push_back(k);
  // Digests are ordered by key and not by file position: "edge_text_index" comes before
  // "embeddings" here, though the file stores embeddings first. "topology" is last here and first
  // in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"columns:Alpha", "columns:Zeta", "edge_text_index",
                                            "embeddings", "topology"}));
  // The digest covers the compressed bytes as stored, so damage can be found without
  // decompressing.
  EXPECT_EQ(m.section_digests.at("topology"), section_crc32(topology));

  // The head in the file is the compact JSON of the record, its digest object in key order.
  Bytes file = image.to_bytes();
  std::string head = text_of(ByteView(file).subspan(kHeaderBytes, image.header().metadata_length));
  EXPECT_EQ(head, m.to_compact_json());
  EXPECT_NE(head.find(R"("section_digests":{"columns:Alpha":)"), std::string::npos);
}

TEST(PortableFormatTest, ACheckpointIsNamedByItsHeadAndParent) {
  // The lambda returns the string by value, so the identity is copied out while the temporary
  // image still exists.
  const auto id_of = [](FileMetadata m, PortableSections sections) {
    return *PortableImage::build(std::move(m), std::move(sections), CheckpointIdentity::Derived)
                .metadata()
                .checkpoint_id;
  };
  const std::string id = id_of(declared_state(), sample_sections(false));
  EXPECT_EQ(id.size(), 32u);
  // Equal input must give an equal identity, so nothing such as a clock or a random number may
  // enter it.
  EXPECT_EQ(id, id_of(declared_state(), sample_sections(false)));
  // An identity given is replaced by the derived one.
  FileMetadata named = declared_state();
  named.checkpoint_id = std::string(32, 'a');
  EXPECT_EQ(id_of(named, sample_sections(false)), id);
  // The identity a head without one reads with is the one a save of it derives.
  const Bytes unnamed = PortableImage::build(declared_state(), sample_sections(false)).to_bytes();
  EXPECT_EQ(check_container(unnamed, "v6").metadata.checkpoint_id, id);

  // Each change touches one input to the head. The section changes reach the identity through the
  // recorded sizes and digests, the last two through the metadata itself.
  struct Change {
    const char* what;
    std::function<void(FileMetadata&, PortableSections&)> apply;
  };
  const Change changes[] = {
      {"topology", [](FileMetadata&, PortableSections& s) {
         s.topology = compress_section(bytes_of("topology payload 2"));
       }},
      {"a column section", [](FileMetadata&, PortableSections& s) {
         // Index 0 is Zeta, since the sections are still in the order given and have not been
         // sorted by build.
         s.columns[0].stored = compress_section(bytes_of("zeta columns 2"));
       }},
      {"a named section", [](FileMetadata&, PortableSections& s) {
         s[NamedSection::Embeddings] = compress_section(bytes_of("embeddings payload 2"));
       }},
      {"a section more", [](FileMetadata&, PortableSections& s) {
         s[NamedSection::Timeseries] = compress_section(bytes_of("series"));
       }},
      {"a declaration", [](FileMetadata& m, PortableSections&) {
         m.property_index_keys.push_back({"Person", "name"});
       }},
      {"the parent", [](FileMetadata& m, PortableSections&) {
         m.checkpoint_parent = std::string(32, 'b');
       }},
  };
  // Starts with the unchanged identity, so insert reports false when a change has no effect and
  // also when two changes give the same identity.
  std::set<std::string> seen = {id};
  for (const Change& c : changes) {
    FileMetadata m = declared_state();
    PortableSections s = sample_sections(false);
    c.apply(m, s);
    EXPECT_TRUE(seen.insert(id_of(std::move(m), std::move(s))).second) << c.what;
  }
}

TEST(PortableFormatTest, SameInputGivesSameBytes) {
  Bytes a = PortableImage::build(declared_state(), sample_sections(true)).to_bytes();
  Bytes b = PortableImage::build(declared_state(), sample_sections(true)).to_bytes();
  EXPECT_EQ(a, b);
}

// Column and named sections may all be missing. Only the topology then gets a digest, which is why
// the count is 1.
TEST(PortableFormatTest, OnlyTheTopologyIsRequired) {
  PortableSections s;
  s.topology = compress_section(bytes_of("t"));
  PortableImage image = PortableImage::build(FileMetadata{}, std::move(s));
  Bytes file = image.to_bytes();
  EXPECT_EQ(read_back(file), (std::vector<std::pair<std::string, std::string>>{{"topology", "t"}}));
  EXPECT_TRUE(image.metadata().column_sections.empty());
  EXPECT_EQ(image.metadata().section_digests.size(), 1u);
}

TEST(PortableFormatTest, WriterRefusesFilesNoReaderWouldOpen) {
  // A head over 64 MiB: refused before anything is written.
  FileMetadata big;
  // The note alone is 67108864 bytes, exactly the limit; the JSON around it pushes the head over.
  big.graph_instructions["notes"] = std::string(kMaxMetadataHeadBytes, 'x');
  PortableSections s;
  s.topology = compress_section(bytes_of("t"));
  EngineError e = engine_error([&] { PortableImage::build(std::move(big), std::move(s)); });
  EXPECT_EQ(e.message().rfind("v6 metadata is ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find(" bytes; limit is 67108864"), std::string::npos);

  // The same node type twice would give two sections under one digest key.
  PortableSections twice = sample_sections(false);
  // Repeats Zeta. The refusal is an InternalError, unlike the EngineError for an oversized head,
  // because two sections of one type are a mistake in the calling code.
  twice.columns.push_back(twice.columns.front());
  EXPECT_THROW(PortableImage::build(FileMetadata{}, std::move(twice)), InternalError);
}

TEST(PortableFormatTest, WritesThroughATemporarySibling) {
  TempDir dir;
  const std::string path = dir.child("g.tvx");
  // The target already exists, so the write has to replace a file and not merely create one.
  write_file_atomic(path, "old contents");
  PortableImage image = PortableImage::build(declared_state(), sample_sections(false));
  write_portable_file(path, image, /*fsync=*/false);
  EXPECT_EQ(bytes_of(read_file(path)), image.to_bytes());
  std::vector<std::string> names;
  // Any temporary file left beside the target would appear as a second name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"g.tvx"});
}

// Four bytes are enough for check_header: three of magic and one of container version. Versions 5
// and 6 are accepted, and the version is read as unsigned, so 0xff is reported as 255.
TEST(PortableHeaderTest, ChecksMagicAndContainerVersion) {
  struct Case {
    std::string first;
    std::string label_or_message;  // the label when accepted, else the exact message
  } cases[] = {
      {"RGF\x05", "v5"},
      {"RGF\x06", "v6"},
      {std::string("PK\x03\x04", 4),
       "'g.tvx' is not a tovlex graph: it does not start with the .tvx container magic \"RGF\" "
       "(first bytes: 50 4b 03 04). Check the path — a disk-mode graph is a directory, not a "
       "file inside it, and every .tvx tovlex has ever written begins with RGF."},
      {std::string("RGF\x00", 4),
       "Unrecognized .tvx container version 0 in 'g.tvx'. This file was saved with an older "
       "version of tovlex. Please rebuild the graph with the current version and save again. If "
       "you no longer have the original source but can still run the old binary, open the file "
       "there and export a portable copy with g.export_csv('backup/'), then rebuild here with "
       "tovlex.from_blueprint('backup/blueprint.json')."},
      {"RGF\x07",
       "File uses .tvx container version 7, but this library only supports up to version 6. "
       "Please upgrade tovlex."},
      {"RGF\xff",
       "File uses .tvx container version 255, but this library only supports up to version 6. "
       "Please upgrade tovlex."},
  };
  for (const auto& c : cases) {
    Bytes b = bytes_of(c.first);
    // An accepted label is two characters long and the messages are far longer, so the length
    // alone tells the two kinds of case apart.
    if (c.label_or_message.size() == 2) {
      EXPECT_EQ(check_header(b, "'g.tvx'"), c.label_or_message);
      continue;
    }
    EngineError e = engine_error([&] { check_header(b, "'g.tvx'"); });
    EXPECT_EQ(e.message(), c.label_or_message);
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  }

  // Printable first bytes are shown as text too.
  EngineError gif = engine_error([] { check_header(bytes_of("GIF89a"), "the byte buffer"); });
  EXPECT_NE(gif.message().find("the byte buffer is not a tovlex graph"), std::string::npos);
  // The first four bytes are also quoted as text because all of them are printable. The "PK" case
  // above has two that are not and shows only hex.
  EXPECT_NE(gif.message().find("(first bytes: 47 49 46 38 = \"GIF8\")"), std::string::npos);

  // The two retired containers each say what to do.
  EngineError v3 = engine_error([] { check_header(bytes_of("RGF\x03"), "'g.tvx'"); });
  for (const char* part : {"v3", "RGF v5", "0.9.x", "g.export_csv('backup/')", "from_blueprint"}) {
    EXPECT_NE(v3.message().find(part), std::string::npos) << part;
  }
  EngineError v4 = engine_error([] { check_header(bytes_of("RGF\x04"), "'g.tvx'"); });
  for (const char* part : {".tvx container v4", "0.14", "0.13.4", "rebuild"}) {
    EXPECT_NE(v4.message().find(part), std::string::npos) << part;
  }
}

// Several inputs break two rules at once, and the expected message shows which check comes first.
// Header length, codec tag, head size limit, core data version and head completeness are checked
// before the JSON is parsed; agreement between header and head comes after.
TEST(PortableHeaderTest, ContainerChecksRunInOrder) {
  const std::string h3 = head_json(3);
  const Bytes junk = bytes_of("0123456789");
  // In the "head too long" case core version 9 is unsupported as well, yet the length of 67108865
  // is reported. In the next case 67108864 is just within the limit, so core version 5 is refused
  // before anyone notices that the head is missing. The last case declares 5 bytes of edge
  // embeddings under version 3, and the 10 bytes of `junk` would cover them, so only the version
  // rule can fail.
  struct Case {
    const char* name;
    Bytes input;
    std::string_view label;
    std::string message;
  } cases[] = {
      {"12 bytes", drop_last(assemble("")), "v6",
       "v6 file is truncated — header incomplete"},
      {"12 bytes v5", drop_last(assemble("", {}, 5)), "v5",
       "v5 file is truncated — header incomplete"},
      {"codec tag", assemble(h3, {}, 6, 3), "v6",
       "v6 header has an invalid codec tag: unknown binary codec version 3"},
      {"head too long, before the core version", assemble("", {}, 6, 2, 9, 67108865), "v6",
       "v6 metadata is 67108865 bytes; limit is 67108864"},
      {"core version, before the head length", assemble("", {}, 6, 2, 5, 67108864), "v6",
       "File uses core data version 5 but this library only supports up to version 4. Please "
       "upgrade tovlex."},
      {"head incomplete", assemble("{}", {}, 6, 2, 3, 10), "v6",
       "v6 file is truncated — metadata incomplete"},
      {"versions disagree", assemble(h3, junk, 6, 2, 4), "v6",
       "portable header and metadata core-data versions disagree"},
      {"4 without edge embeddings", assemble(head_json(4), junk, 6, 2, 4), "v6",
       "core data version 4 requires a non-empty edge_embeddings section"},
      {"edge embeddings without 4", assemble(head_json(3, 5), junk, 6, 2, 3), "v6",
       "edge_embeddings section requires core data version 4"},
  };
  for (const auto& c : cases) {
    EngineError e = engine_error([&] { check_container(c.input, c.label); });
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << c.name;
  }
}

TEST(PortableHeaderTest, HeadParseFailuresCarryTheReaderText) {
  // Exactly 13 bytes with an empty head: the header passes and the parse fails.
  EngineError empty = engine_error([] { check_container(assemble(""), "v6"); });
  // Only the start is compared, leaving the parser free to add a position or other detail after
  // it.
  EXPECT_EQ(empty.message().rfind("failed to parse v6 metadata: EOF while parsing a value", 0), 0u)
      << empty.message();
  EngineError v5 = engine_error([] { check_container(assemble("[1,", {}, 5), "v5"); });
  EXPECT_EQ(v5.message().rfind("failed to parse v5 metadata: ", 0), 0u) << v5.message();
}

TEST(PortableHeaderTest, TooManyColumnSectionsAreRefused) {
  std::string head = R"({"core_data_version":3,"column_sections":[)";
  // The `<=` yields one entry more than kMaxColumnSections, the smallest count that is refused.
  for (std::uint64_t i = 0; i <= kMaxColumnSections; ++i) {
    // Each entry is as short as the format allows: an empty type name, compressed size 0, no rows
    // and no columns. The head must stay under its own size limit, or that check would answer
    // first.
    head += i == 0 ? R"(["",0,0,{}])" : R"(,["",0,0,{}])";
  }
  head += "]}";
  EngineError e = engine_error([&] { check_container(assemble(head), "v6"); });
  EXPECT_EQ(e.message(), "v6 metadata declares too many column sections");
}

TEST(PortableHeaderTest, AcceptsOlderCoreDataVersionsAndEmptyHeads) {
  // A core data version below 3 is passed on to the section readers.
  Bytes file = assemble(head_json(1), bytes_of("sections"), 5, 2, 1);
  PortableHead head = check_container(file, "v5");
  EXPECT_EQ(head.label, "v5");
  EXPECT_EQ(head.header.core_data_version, 1u);
  // The tail "sections" is 8 bytes long, so the cursor stands right behind the head and has read
  // nothing yet.
  EXPECT_EQ(head.cursor.offset(), file.size() - 8);
  EXPECT_TRUE(head.cursor.digests().empty());
}

TEST(PortableHeaderTest, MetadataHeadAloneSkipsTheConsistencyChecks) {
  // Codec tag and core data version are not looked at by the head-only read.
  FileMetadata m = read_metadata_head(assemble(head_json(3), {}, 6, 7, 9), "'g.tvx'");
  EXPECT_EQ(m.core_data_version, 3u);

  // The size limits still apply to the head-only read. Input shorter than the magic and version is
  // named by path, and once the version is known the message carries the container label instead.
  struct Case {
    Bytes input;
    std::string message;
  } cases[] = {
      {bytes_of("RG"), "'g.tvx' is too small to be a valid tovlex graph."},
      {bytes_of("RGF\x06\x02"), "v6 file is truncated — header incomplete"},
      {assemble("", {}, 6, 2, 3, 67108865), "v6 metadata is 67108865 bytes; limit is 67108864"},
      {assemble("{}", {}, 6, 2, 3, 100), "v6 file is truncated — metadata incomplete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_error([&] { read_metadata_head(c.input, "'g.tvx'"); }).message(), c.message);
  }
  EXPECT_NE(engine_error([] { read_metadata_head(bytes_of("ZZZZ"), "'g.tvx'"); })
                .message()
                .find("is not a tovlex graph"),
            std::string::npos);
}

TEST(PortableDamageTest, DamagedSectionsAreRefusedWithTheirKey) {
  PortableImage image = PortableImage::build(declared_state(), sample_sections(false));
  const Bytes good = image.to_bytes();
  // The sections begin right behind the head, topology first, so offsets into the topology can be
  // counted from here.
  const std::uint64_t sections_at = kHeaderBytes + image.header().metadata_length;
  const FileMetadata& m = image.metadata();

  // One byte short: the last section reaches past the end.
  Bytes short_file(good.begin(), good.end() - 1);
  // The edge text index is the last section present in this sample, so its start is the full file
  // length minus its stored size. All earlier sections are intact and read normally before the
  // error.
  const std::uint64_t last_at = good.size() - m.edge_text_index_compressed_size;
  EXPECT_EQ(engine_error([&] { read_back(short_file); }).message(),
            "file is truncated — edge_text_index section needs " +
                std::to_string(m.edge_text_index_compressed_size) + " bytes at offset " +
                std::to_string(last_at));

  // A flipped byte in the topology: its digest catches it before decompression.
  Bytes flipped = good;
  // Six bytes past the start of the sections lies inside the topology, the first section that
  // read_back asks for.
  flipped[sections_at + 6] ^= 0x01;
  EngineError crc = engine_error([&] { read_back(flipped); });
  EXPECT_EQ(crc.message().rfind("the 'topology' section of this .tvx file is corrupt", 0), 0u)
      << crc.message();

  // Without recorded digests the same damage reaches the decoder.
  FileMetadata no_digests = m;
  // Clearing the digests shortens the head, so the file has to be reassembled with a new length
  // field and the damaged sections behind it.
  no_digests.section_digests.clear();
  Bytes unchecked = assemble(no_digests.to_compact_json(),
                             ByteView(flipped).subspan(sections_at), 6, 2, m.core_data_version);
  // With no digest recorded the section is passed on unchecked, and the decompressor becomes the
  // one to refuse it.
  EngineError zstd = engine_error([&] { read_back(unchecked); });
  EXPECT_EQ(zstd.message().rfind("invalid zstd section: ", 0), 0u) << zstd.message();

  // A topology size beyond the input names the topology section and the first section offset.
  FileMetadata huge = m;
  // 2^40 is 1099511627776 bytes, the figure in the message below. The size is compared with the
  // bytes at hand, so the refusal comes without any attempt to hold that much.
  huge.topology_compressed_size = 1ull << 40;
  huge.section_digests.clear();
  std::string huge_head = huge.to_compact_json();
  Bytes oversized = assemble(huge_head, ByteView(good).subspan(sections_at), 6, 2, 3);
  // The offset uses the length of the rewritten head, because the larger number and the missing
  // digests change its text and move the first section.
  EXPECT_EQ(engine_error([&] { read_back(oversized); }).message(),
            "file is truncated — topology section needs 1099511627776 bytes at offset " +
                std::to_string(kHeaderBytes + huge_head.size()));
}

}  // namespace
}  // namespace tovlex::graph_file
