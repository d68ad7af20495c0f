/*
 * Damages saved graph files in many ways and checks that loading refuses them with the exact error
 * kind and message, while intact and older layouts still load. A sample graph is saved to bytes
 * and FileParts splits them into head and stored sections. Tests then either write an edited head
 * over unchanged sections, or replace a section and have sizes and digests recomputed, which
 * decides how far the loader gets before it notices. Most refusals go through a real file and
 * load_path; the secondary label codec is also tested directly.
 */
#include "engine/io/file/portable/graph_records.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/formats/sections/section_codecs.h"
#include "engine/util/durable_file.h"
#include "engine/util/temp_dir.h"
#include "test_support/engine_error.h"

namespace tovlex::graph_file {
namespace {

using test_support::engine_error;
using tovlex::testing::add_node;
using tovlex::testing::prop_of;

// A file with every kind of section this graph object saves: topology, two column sections,
// time series and secondary labels.
Bytes sample_file() {
  // Nodes take slots 0, 1 and 2 in the order they are added. Later tests rely on this: the label
  // sits on slot 1, and embedding stores refer to nodes 0 and 1.
  DirGraph g;
  auto a = add_node(g, "Person", Value::int64(1), {{"name", Value::string("Ann")}});
  auto b = add_node(g, "Person", Value::int64(2), {{"name", Value::string("Ben")}});
  auto c = add_node(g, "Company", Value::int64(3), {{"name", Value::string("Co")}});
  g.backend.add_edge(a, c, EdgeData(g.interner.intern("WORKS_AT"), {}));
  g.backend.add_edge(b, a, EdgeData(g.interner.intern("KNOWS"), {}));
  g.add_node_label(b, g.interner.intern("VIP"));
  TimeSeries ts;
  ts.dates = {Date{10}};
  ts.channels["v"] = {1.0};
  g.set_node_timeseries(a, ts);
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(g));
  return save_to_bytes(slot);
}

// A parsed file: its head and the stored bytes of each section, by digest key, in file order.
struct FileParts {
  // Fields are public and the struct is copied freely: a test takes a copy, edits the head and
  // writes the file again, leaving the original for computing the expected message.
  FileMetadata head;
  std::uint64_t sections_at = 0;
  std::vector<std::pair<std::string, Bytes>> sections;
  // Offset of each section in the file.
  std::vector<std::uint64_t> offsets;
  // The header's core data version when it should differ from the head's.
  std::optional<std::uint32_t> header_core;

  // Walks the sections by adding up the sizes in the head, because the file itself has no marks
  // between them. The calls to `take` must therefore follow the file's order: topology, columns,
  // then the named sections.
  static FileParts parse(const Bytes& file) {
    FileParts p;
    p.head = read_metadata_head(file, "sample");
    // The fixed header takes 13 bytes, the JSON head follows it, and the sections start right
    // behind the head.
    p.sections_at = 13 + GraphFileHeader::read(file).metadata_length;
    std::uint64_t at = p.sections_at;
    auto take = [&](std::string key, std::uint64_t size) {
      // A size of zero means that the section is absent. Skipping it keeps `offsets` and
      // `sections` in step, so index i means the same section in both.
      if (size == 0) return;
      p.offsets.push_back(at);
      p.sections.emplace_back(std::move(key), Bytes(file.begin() + at, file.begin() + at + size));
      at += size;
    };
    take("topology", p.head.topology_compressed_size);
    for (const auto& c : p.head.column_sections) take(column_section_key(c.type_name), c.compressed_size);
    for (std::size_t i = 0; i < kNamedSectionCount; ++i) {
      const auto s = static_cast<NamedSection>(i);
      take(std::string(named_section_key(s)), named_section_size(p.head, s));
    }
    return p;
  }

  // Returns a reference into this object, so it must not outlive it. An absent key throws, which
  // makes a misspelt section name fail the test at once.
  const Bytes& section(std::string_view key) const {
    for (const auto& [k, b] : sections)
      if (k == key) return b;
    throw std::out_of_range(std::string(key));
  }

  // The file with this head written as it is (no size or digest is recomputed).
  Bytes with_head_as_is() const {
    // The header's length field is taken from the new JSON, so a head that grew or shrank is still
    // read whole and the sections are found behind it. Everything else in the head stays as the
    // caller left it, right or wrong.
    GraphFileHeader h;
    h.core_data_version = header_core.value_or(head.core_data_version);
    std::string json = head.to_compact_json();
    h.metadata_length = static_cast<std::uint32_t>(json.size());
    std::string out;
    h.append_to(out);
    out += json;
    Bytes file(out.begin(), out.end());
    for (const auto& [k, b] : sections) file.insert(file.end(), b.begin(), b.end());
    return file;
  }

  // The file with the payload of `key` replaced (or added, for a named section it lacks);
  // sizes and digests describe the new bytes.
  Bytes with_payload(std::string_view key, ByteView payload) const {
    return with_stored(key, compress_section(payload));
  }

  // The same with the stored (compressed) bytes of `key` given as they are.
  Bytes with_stored(std::string_view key, const Bytes& replacement) const {
    PortableSections s;
    // Sets the replacement for a named section even if the file has none, which is how
    // "embeddings" gets into the sample. If the file has the section, the loop below stores the
    // same bytes again.
    for (std::size_t i = 0; i < kNamedSectionCount; ++i)
      if (named_section_key(static_cast<NamedSection>(i)) == key) s.named[i] = replacement;
    for (const auto& [k, b] : sections) {
      Bytes stored = k == key ? replacement : b;
      if (k == "topology") {
        s.topology = stored;
      } else if (k.starts_with(kColumnKeyPrefix)) {
        // The column entry is copied from the head, so type name and row count stay as they were
        // while the stored bytes change.
        for (const auto& c : head.column_sections)
          if (column_section_key(c.type_name) == k) s.columns.push_back({c, stored});
      } else {
        for (std::size_t i = 0; i < kNamedSectionCount; ++i)
          if (named_section_key(static_cast<NamedSection>(i)) == k)
            s.named[i] = stored;
      }
    }
    return PortableImage::build(head, std::move(s)).to_bytes();
  }
};

// `n` must not be larger than the buffer, as the end iterator is formed without a check.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// One way to damage the sample and the refusal expected for it. The message is a function because
// some texts name offsets, digests or the path, which are known only once the sample is saved.
struct Corruption {
  std::string name;
  std::function<Bytes(const Bytes& file, const FileParts& parts)> make;
  // The whole message, or its beginning when `prefix_only`.
  std::function<std::string(const FileParts& parts, const std::string& path)> message;
  IoKind kind = IoKind::InvalidData;
  bool prefix_only = false;
};

// Zero-padded to eight digits to match the loader's text, so 0x1f reads 0x0000001f.
std::string crc_text(std::uint32_t v) { return fmt::format("0x{:08x}", v); }

// A topology payload with one node in slot 1 (slot 0 vacant) and a relationship from slot 0.
Bytes topology_with_edge_from_vacant_slot() {
  // The byte layout is written by hand because a graph object could not be saved in this state.
  // Lengths and order have to match what the topology decoder reads.
  Bytes out;
  binary_codec::Writer w(out);
  w.len(1);
  binary_codec::write_value(w, Value::int64(1));
  binary_codec::write_value(w, Value::null());
  w.str("Person");
  w.len(0);
  w.len(1);  // one hole
  w.u32(0);
  w.variant(1);
  w.len(1);
  w.some();
  // Source slot 0 is the hole and target slot 1 is the live node, so only the source end is wrong.
  w.u32(0);
  w.u32(1);
  w.str("KNOWS");
  w.len(0);
  return out;
}

std::vector<Corruption> corruptions() {
  std::vector<Corruption> v;
  // Wraps a text that does not depend on the file. The string is captured by value, since the
  // function is kept in the list after this call has returned.
  auto fixed = [](std::string m) { return [m](const FileParts&, const std::string&) { return m; }; };

  // ---- truncation ----
  v.push_back({"empty file", [](const Bytes& f, const FileParts&) { return prefix(f, 0); },
               fixed("File is too small to be a valid tovlex file.")});
  v.push_back({"three bytes", [](const Bytes& f, const FileParts&) { return prefix(f, 3); },
               fixed("File is too small to be a valid tovlex file.")});
  // One byte less than the 13 of the header. The two cases above are shorter still and get the
  // more general message.
  v.push_back({"inside the header", [](const Bytes& f, const FileParts&) { return prefix(f, 12); },
               fixed("v6 file is truncated — header incomplete")});
  // The header is whole here and the JSON head lacks only its last byte, so the length check on
  // the head has to catch it.
  v.push_back({"inside the head",
               [](const Bytes& f, const FileParts& p) { return prefix(f, p.sections_at - 1); },
               fixed("v6 file is truncated — metadata incomplete")});
  // Topology, the first column section and the last section of the file. Each is cut at half its
  // size, so its start is present and the message must give the full size and the offset.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    v.push_back({"inside section " + std::to_string(i),
                 [i](const Bytes& f, const FileParts& p) {
                   return prefix(f, p.offsets[i] + p.sections[i].second.size() / 2);
                 },
                 [i](const FileParts& p, const std::string&) {
                   return fmt::format("file is truncated — {} section needs {} bytes at offset {}",
                                      p.sections[i].first, p.sections[i].second.size(),
                                      p.offsets[i]);
                 }});
  }

  // ---- the first bytes ----
  v.push_back({"zip archive",
               [](const Bytes& f, const FileParts&) {
                 // These four bytes open a zip archive. The loader prints them in its message, so
                 // the text below has to repeat them in hex.
                 Bytes b = f;
                 b[0] = 0x50, b[1] = 0x4b, b[2] = 0x03, b[3] = 0x04;
                 return b;
               },
               [](const FileParts&, const std::string& path) {
                 return fmt::format(
                     "'{}' is not a tovlex graph: it does not start with the .tvx container magic "
                     "\"RGF\" (first bytes: 50 4b 03 04). Check the path — a disk-mode graph is a "
                     "directory, not a file inside it, and every .tvx tovlex has ever written "
                     "begins with RGF.",
                     path);
               }});
  v.push_back({"newer container",
               [](const Bytes& f, const FileParts&) {
                 Bytes b = f;
                 // Byte 3, right after the three magic letters, holds the container version.
                 b[3] = 7;
                 return b;
               },
               fixed("File uses .tvx container version 7, but this library only supports up to "
                     "version 6. Please upgrade tovlex.")});
  v.push_back({"codec tag",
               [](const Bytes& f, const FileParts&) {
                 Bytes b = f;
                 b[4] = 3;
                 return b;
               },
               fixed("v6 header has an invalid codec tag: unknown binary codec version 3")});
  v.push_back({"oversized head length",
               [](const Bytes& f, const FileParts&) {
                 Bytes b = f;
                 // One more than 64 MiB (67108864). The file is far shorter than that, so the
                 // expected text also shows that the limit is checked before the head is looked
                 // for in the file.
                 const std::uint32_t m = 67108865;
                 // The head length occupies bytes 9 to 12, low byte first.
                 for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<std::uint8_t>(m >> (8 * i));
                 return b;
               },
               fixed("v6 metadata is 67108865 bytes; limit is 67108864")});
  v.push_back({"core data version 5",
               [](const Bytes& f, const FileParts&) {
                 Bytes b = f;
                 // Changes the low byte of the header's core data version, giving 5 where 4 is the
                 // highest accepted. The refusal comes from the header, as the JSON head still has
                 // its old version.
                 b[5] = 5;
                 return b;
               },
               fixed("File uses core data version 5 but this library only supports up to version "
                     "4. Please upgrade tovlex.")});
  v.push_back({"head is not JSON",
               [](const Bytes& f, const FileParts&) {
                 Bytes b = f;
                 // Byte 13 is the first of the JSON head. What follows the colon in the message is
                 // the JSON parser's own wording, so only the beginning is compared.
                 b[13] = 'x';
                 return b;
               },
               fixed("failed to parse v6 metadata: "), IoKind::InvalidData, true});

  // ---- head values that point outside the file or disagree with it ----
  auto head_edit = [](std::function<void(FileMetadata&)> edit) {
    // Works on a copy, so the shared parts stay intact for the next case. The sections are written
    // unchanged behind the edited head.
    return [edit](const Bytes&, const FileParts& p) {
      FileParts q = p;
      edit(q.head);
      return q.with_head_as_is();
    };
  };
  v.push_back({"topology size overflows",
               head_edit([](FileMetadata& m) {
                 // The section's offset is not zero, so adding the largest 64-bit number must pass
                 // the range. Without an overflow check the wrapped end would lie before the
                 // start.
                 m.topology_compressed_size = std::numeric_limits<std::uint64_t>::max();
               }),
               fixed("topology section offset overflow")});
  v.push_back({"column section past the end",
               head_edit([](FileMetadata& m) { m.column_sections[0].compressed_size = 1ull << 40; }),
               [](const FileParts& p, const std::string&) {
                 // The larger number has more digits and lengthens the JSON head, which moves the
                 // sections. The expected offset is therefore computed from the edited head and
                 // not taken from `offsets`.
                 FileParts q = p;
                 q.head.column_sections[0].compressed_size = 1ull << 40;
                 const std::uint64_t at = 13 + q.head.to_compact_json().size() +
                                          p.head.topology_compressed_size;
                 return fmt::format(
                     "file is truncated — columns:Company section needs 1099511627776 bytes at "
                     "offset {}",
                     at);
               }});
  v.push_back({"row count differs from the topology",
               head_edit([](FileMetadata& m) { m.column_sections[1].row_count = 5; }),
               fixed("column section 1 for 'Person' declares 5 rows; topology has 2")});
  v.push_back({"core data versions disagree",
               [](const Bytes&, const FileParts& p) {
                 FileParts q = p;
                 // Both 2 and 3 are below the supported maximum, so neither is refused for itself
                 // and only the comparison of the two can fail.
                 q.head.core_data_version = 2;
                 q.header_core = 3;
                 return q.with_head_as_is();
               },
               fixed("portable header and metadata core-data versions disagree"), IoKind::InvalidData,
               false});
  v.push_back({"unknown storage mode",
               head_edit([](FileMetadata& m) { m.storage_mode = "columnar"; }),
               fixed("graph metadata records storage mode 'columnar', which this build does not "
                     "recognise (known modes: 'memory', 'mapped', 'disk'). The graph was probably "
                     "written by a newer tovlex — upgrade tovlex, or rebuild the graph from its "
                     "source.")});
  v.push_back({"wrong recorded digest",
               head_edit([](FileMetadata& m) { m.section_digests["timeseries"] ^= 1; }),
               [](const FileParts& p, const std::string&) {
                 const std::uint32_t real = section_crc32(p.section("timeseries"));
                 return fmt::format(
                     "the 'timeseries' section of this .tvx file is corrupt — it does not match "
                     "the CRC32 digest recorded when the file was written (recorded {}, computed "
                     "{}). Restore the file from a backup or rebuild the graph from its source.",
                     crc_text(real ^ 1), crc_text(real));
               }});

  // ---- payloads that decode wrongly, with consistent sizes and digests ----
  auto payload = [](std::string key, std::function<Bytes(const FileParts&)> make) {
    // with_payload compresses the bytes and recomputes size and digest, so the loader accepts the
    // section as stored and the fault is met only by the decoder of its content.
    return [key, make](const Bytes&, const FileParts& p) { return p.with_payload(key, make(p)); };
  };
  v.push_back({"node count far beyond the payload", payload("topology", [](const FileParts&) {
                 // Read as a variable-length integer, nine bytes of seven set bits and a final 1
                 // make 2^64 - 1. The decoder must run out of input rather than believe this
                 // count.
                 return test_support::hex_bytes("ff ff ff ff ff ff ff ff ff 01");
               }),
               fixed("binary deserialization failed: postcard-v1 decode failed: Hit the end of "
                     "buffer, expected more data")});
  v.push_back({"relationship from a vacant node slot", payload("topology", [](const FileParts&) {
                 return topology_with_edge_from_vacant_slot();
               }),
               fixed("binary deserialization failed: postcard-v1 decode failed: Deserialization "
                     "error")});
  v.push_back({"column payload of three bytes", payload("columns:Company", [](const FileParts&) {
                 // The column count takes four bytes, so three are not enough to read it. This
                 // ends as UnexpectedEof, unlike the other entries, which are InvalidData.
                 return Bytes{1, 0, 0};
               }),
               fixed("failed to fill whole buffer"), IoKind::UnexpectedEof});
  v.push_back({"too many columns", payload("columns:Company", [](const FileParts&) {
                 // Low byte first this is 0x000f4241 = 1000001, one above the highest accepted
                 // column count.
                 return test_support::hex_bytes("41 42 0f 00");
               }),
               fixed("packed column store declares too many columns")});
  v.push_back({"time series with a trailing byte", payload("timeseries", [](const FileParts& p) {
                 // Starts from the valid payload, so everything decodes and only the check for
                 // leftover bytes can object.
                 Bytes b = decode_section(p.section("timeseries"));
                 b.push_back(0);
                 return b;
               }),
               fixed("binary deserialization failed: payload has 1 trailing bytes")});
  v.push_back({"label name past the end", payload("secondary_labels", [](const FileParts&) {
                 Bytes b{'T', 'V', 'X', 'S', 'L', 'B', 'L', '1', 1, 0, 0, 0, 1, 0, 0, 0};
                 // The label's name claims 200 bytes and three follow.
                 for (int x : std::initializer_list<int>{200, 0, 0, 0, 'V', 'I', 'P'}) b.push_back(static_cast<std::uint8_t>(x));
                 return b;
               }),
               fixed("secondary_labels payload truncated (name bytes)")});
  v.push_back({"label node list past the end", payload("secondary_labels", [](const FileParts&) {
                 Bytes b{'T', 'V', 'X', 'S', 'L', 'B', 'L', '1', 1, 0, 0, 0, 1, 0, 0, 0};
                 // The name is complete this time, but the list declares 9 nodes, which is 36
                 // bytes, and only one node of four bytes is there.
                 for (int x : std::initializer_list<int>{3, 0, 0, 0, 'V', 'I', 'P', 9, 0, 0, 0, 1, 0, 0, 0})
                   b.push_back(static_cast<std::uint8_t>(x));
                 return b;
               }),
               fixed("secondary_labels payload truncated (node list)")});
  return v;
}

class CorruptFile : public ::testing::Test {
 protected:
  // Loads `bytes` from a file and returns the refusal.
  EngineError load_refusal(const Bytes& bytes) {
    // Goes through a file and load_path instead of load_from_bytes, as the expected texts are
    // those of the file loader and one of them contains the path.
    write_file_atomic(path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      DurableWriteOptions{0644, false});
    return engine_error([&] { load_path(path_, {}); });
  }
  // Must stay declared before path_, whose initializer calls dir_.child.
  TempDir dir_;
  std::string path_ = dir_.child("g.tvx");
};

TEST_F(CorruptFile, EveryDamageIsRefusedWithItsMessage) {
  const Bytes file = sample_file();
  const FileParts parts = FileParts::parse(file);
  // The cases index sections and column entries by position, so a sample with another set of
  // sections has to stop the test here.
  ASSERT_EQ(parts.sections.size(), 5u);  // topology, two column sections, time series, labels
  // Shows that the untouched sample loads, so a refusal below is due to the damage.
  ASSERT_NO_THROW(load_from_bytes(file, {}));
  for (const Corruption& c : corruptions()) {
    SCOPED_TRACE(c.name);
    EngineError e = load_refusal(c.make(file, parts));
    EXPECT_EQ(e.io_kind(), c.kind);
    const std::string expected = c.message(parts, path_);
    if (c.prefix_only) {
      EXPECT_TRUE(e.message().starts_with(expected)) << e.message();
    } else {
      EXPECT_EQ(e.message(), expected);
    }
  }
}

TEST_F(CorruptFile, AFlippedByteInAnySectionIsCaught) {
  const Bytes file = sample_file();
  const FileParts parts = FileParts::parse(file);
  for (std::size_t i = 0; i < parts.sections.size(); ++i) {
    const auto& [key, stored] = parts.sections[i];
    // First byte, middle and last byte, so that the start of the frame, its content and its end
    // are all hit.
    for (std::size_t at : {std::size_t{0}, stored.size() / 2, stored.size() - 1}) {
      SCOPED_TRACE(key + " at " + std::to_string(at));
      Bytes damaged = file;
      damaged[parts.offsets[i] + at] ^= 0x20;
      // With the digest recorded: the digest refusal names both values.
      Bytes section(damaged.begin() + parts.offsets[i],
                    damaged.begin() + parts.offsets[i] + stored.size());
      EngineError e = load_refusal(damaged);
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
      EXPECT_EQ(e.message(),
                fmt::format("the '{}' section of this .tvx file is corrupt — it does not match the "
                            "CRC32 digest recorded when the file was written (recorded {}, "
                            "computed {}). Restore the file from a backup or rebuild the graph "
                            "from its source.",
                            key, crc_text(parts.head.section_digests.at(key)),
                            crc_text(section_crc32(section))));

      // Without digests the compressed frame itself refuses the damage.
      FileParts unchecked = FileParts::parse(file);
      unchecked.head.section_digests.clear();
      Bytes plain = unchecked.with_head_as_is();
      // Removing the digests changes the head's length and moves the sections by this amount. The
      // arithmetic is unsigned: if the file gets 200 bytes shorter, the shift is 2^64 - 200 and
      // adding it to offset 900 wraps around to 700, as intended.
      const std::uint64_t shift = unchecked.with_head_as_is().size() - file.size();
      // The same byte of the same section is flipped, this time with no digest to catch it, so the
      // refusal has to come from decompression.
      plain[parts.offsets[i] + shift + at] ^= 0x20;
      EngineError z = load_refusal(plain);
      EXPECT_EQ(z.io_kind(), IoKind::InvalidData) << z.message();
      EXPECT_TRUE(z.message().starts_with("invalid zstd section: ")) << z.message();
    }
  }
}

// A Person type of enough rows that its column section is stored as several frames.
constexpr std::uint32_t kLargeRows = 60000;

// Values are computed from the row number, so expect_large_sample can check any row without
// keeping the data.
Bytes large_file() {
  DirGraph g;
  for (std::uint32_t i = 0; i < kLargeRows; ++i)
    add_node(g, "Person", Value::int64(i),
             {{"name", Value::string(fmt::format("person number {} of the large sample", i))},
              {"age", Value::int64((i * 7919) % 101)}});
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(g));
  return save_to_bytes(slot);
}

// Start offsets of the zstd frames of a stored section.
std::vector<std::size_t> frame_starts(const Bytes& stored) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < stored.size();) {
    // Given the start of a frame, zstd reports the compressed size of that frame alone, so adding
    // it leads to the next one. The loop ends exactly at the end of the section, and anything that
    // is not a frame throws.
    const std::size_t n = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.push_back(at);
    at += n;
  }
  return out;
}

// The payload as one frame with its content size and checksum, as saves wrote every section
// before large payloads were cut into pieces.
Bytes one_frame(const Bytes& payload) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Level and checksum are set by hand to imitate the older form. ZSTD_compress2 knows the whole
  // input, so it also records the content size.
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(payload.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), payload.data(), payload.size());
  // Freed before the result is looked at, so the context does not leak when the error is thrown.
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

void expect_large_sample(const DirGraph& g) {
  // The last row is in slot kLargeRows - 1, so the slot after it must have no id. This catches a
  // load that yields too many rows.
  EXPECT_TRUE(prop_of(g, kLargeRows, "id").is_null());
  for (std::uint32_t n : {0u, 1u, kLargeRows / 2, kLargeRows - 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(prop_of(g, n, "id"), Value::int64(n));
    EXPECT_EQ(prop_of(g, n, "name"),
              Value::string(fmt::format("person number {} of the large sample", n)));
    EXPECT_EQ(prop_of(g, n, "age"), Value::int64((n * 7919) % 101));
  }
}

// Loads the same payload in three stored forms, which must all give the same graph. How a section
// is cut into frames is thus not part of its meaning.
TEST_F(CorruptFile, LargeSectionsAreSeveralFramesAndOneFrameStillLoads) {
  const Bytes file = large_file();
  const FileParts parts = FileParts::parse(file);
  const std::string key = column_section_key("Person");
  const Bytes& stored = parts.section(key);
  ASSERT_GE(frame_starts(stored).size(), 2u);
  const Bytes payload = decode_section(stored);
  // 2 MiB: the payload has to be this large for the test to say anything about large sections.
  ASSERT_GT(payload.size(), 2u << 20);

  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"as saved", file},
      {"one frame", parts.with_stored(key, one_frame(payload))},
      // A frame without a declared size is read as a stream, whatever follows it.
      {"unsized first frame", [&] {
         Bytes head(payload.begin(), payload.begin() + 1000);
         Bytes rest(payload.begin() + 1000, payload.end());
         ZSTD_CCtx* c = ZSTD_createCCtx();
         // The bound covers the compressed data, and the extra 64 bytes leave room beyond it,
         // since the output has to be finished in one call below.
         Bytes unsized(ZSTD_compressBound(head.size()) + 64);
         ZSTD_outBuffer out{unsized.data(), unsized.size(), 0};
         ZSTD_inBuffer in{head.data(), head.size(), 0};
         // Fed before the end is asked for, the frame cannot know its size.
         ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue);
         ZSTD_inBuffer none{nullptr, 0, 0};
         // A return of 0 means that the frame is finished and fully written out; more than 0 would
         // mean bytes still waiting for room in the output.
         const std::size_t left = ZSTD_compressStream2(c, &out, &none, ZSTD_e_end);
         ZSTD_freeCCtx(c);
         EXPECT_EQ(left, 0u);
         unsized.resize(out.pos);
         EXPECT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
         // Sized frames with the rest of the payload follow, so the section decompresses to the
         // original bytes only if reading goes on after the unsized frame.
         Bytes tail = compress_section(rest);
         unsized.insert(unsized.end(), tail.begin(), tail.end());
         return parts.with_stored(key, unsized);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(path_, std::string_view(reinterpret_cast<const char*>(c.file.data()), c.file.size()),
                      DurableWriteOptions{0644, false});
    Arc<DirGraph> g = load_path(path_, {});
    expect_large_sample(*g);
  }
}

TEST_F(CorruptFile, ADamagedFrameOfALargeSectionIsRefused) {
  const Bytes file = large_file();
  const std::string key = column_section_key("Person");
  const FileParts parts = FileParts::parse(file);
  const Bytes stored = parts.section(key);
  const std::vector<std::size_t> starts = frame_starts(stored);
  ASSERT_GE(starts.size(), 2u);
  // The second frame ends where the third begins or, if there are only two, at the end of the
  // section.
  const std::size_t second_end = starts.size() > 2 ? starts[2] : stored.size();
  // The rebuilt head's digests describe the damaged bytes: only the frames themselves can tell.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"content of the second frame", [&](Bytes& b) { b[(starts[1] + second_end) / 2] ^= 0x20; }},
      {"checksum of the last frame", [&](Bytes& b) { b[b.size() - 2] ^= 0x01; }},
      {"size declared by the second frame",
       [&](Bytes& b) {
         // The descriptor of a frame with a 4-byte content size; the size is made one larger.
         ASSERT_EQ(b[starts[1] + 4] >> 6, 2);
         b[starts[1] + 6] ^= 0x01;
       }},
      {"last frame cut short", [&](Bytes& b) { b.resize(b.size() - 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the damage does not add up.
    Bytes damaged = stored;
    c.damage(damaged);
    EngineError e = load_refusal(parts.with_stored(key, damaged));
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << e.message();
    EXPECT_TRUE(e.message().starts_with("invalid zstd section: ")) << e.message();
  }
}

// Digests are optional: a head that records none is accepted. The label and the time series are
// looked at to show that the sections were really decoded and not skipped.
TEST_F(CorruptFile, AHeadWithoutDigestsLoadsUnchecked) {
  FileParts parts = FileParts::parse(sample_file());
  parts.head.section_digests.clear();
  write_file_atomic(path_, [&] {
    Bytes b = parts.with_head_as_is();
    return std::string(b.begin(), b.end());
  }(), DurableWriteOptions{0644, false});
  Arc<DirGraph> g = load_path(path_, {});
  EXPECT_EQ(g->nodes_with_label("VIP"), std::vector<std::uint32_t>{1});
  EXPECT_EQ(g->node_timeseries.size(), 1u);
}

// A node embedding store of `dim` dimensions over the given nodes, slot i holding node i's
// vector (all 1.0).
binary_codec::NodeEmbeddingStores embedding_store(std::uint64_t dim, std::vector<std::uint64_t> nodes) {
  // The nodes must be distinct: the two maps are inverses of each other, and a repeated node would
  // leave fewer entries in one than in the other. With dim 4 and nodes {0, 1} the data holds 8
  // floats.
  NodeEmbeddingStoreRecord s;
  s.dimension = dim;
  s.slot_to_node = nodes;
  for (std::uint64_t slot = 0; slot < nodes.size(); ++slot) s.node_to_slot[nodes[slot]] = slot;
  s.data.assign(dim * nodes.size(), 1.0f);
  binary_codec::NodeEmbeddingStores stores;
  stores[{"Person", "bio"}] = std::move(s);
  return stores;
}

TEST_F(CorruptFile, EmbeddingSectionsAreCheckedBeforeTheLoadSucceeds) {
  const FileParts parts = FileParts::parse(sample_file());
  auto with_stores = [&](const binary_codec::NodeEmbeddingStores& stores) {
    return parts.with_payload("embeddings", binary_codec::encode_embeddings(stores));
  };
  // The undamaged store loads, so the refusals below come from the single change made in each
  // case.
  EXPECT_NO_THROW(load_from_bytes(with_stores(embedding_store(4, {0, 1})), {}));

  struct Case {
    const char* name;
    std::function<void(NodeEmbeddingStoreRecord&)> damage;
    std::string message;
  };
  // Each change leaves the other conditions intact. Sending node 0 to slot 1 keeps both maps at
  // two entries, so the size check passes and only the bijection check can fail. Coordinate 6 is
  // an index into the flat data: slot 1, third value.
  const std::vector<Case> cases = {
      {"vector data one short", [](NodeEmbeddingStoreRecord& s) { s.data.pop_back(); },
       "embedding data cardinality does not match its slot count"},
      {"maps of different sizes", [](NodeEmbeddingStoreRecord& s) { s.node_to_slot.erase(1); },
       "embedding node/slot maps have different cardinalities"},
      {"a node sent to another slot", [](NodeEmbeddingStoreRecord& s) { s.node_to_slot[0] = 1; },
       "embedding node/slot maps are not a bijection"},
      {"an infinite coordinate",
       [](NodeEmbeddingStoreRecord& s) { s.data[6] = std::numeric_limits<float>::infinity(); },
       "vector coordinate 6 must be finite (got inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, as the damage is done in place.
    auto stores = embedding_store(4, {0, 1});
    c.damage(stores.begin()->second);
    EngineError e = load_refusal(with_stores(stores));
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
    EXPECT_EQ(e.message(), c.message);
  }

  // A payload with a byte after the stores.
  Bytes trailing = binary_codec::encode_embeddings(embedding_store(2, {0}));
  trailing.push_back(0);
  EXPECT_EQ(load_refusal(parts.with_payload("embeddings", trailing)).message(),
            "binary deserialization failed: payload has 1 trailing bytes");

  // Files of core data version 2 carry an embedding layout that is not read any more.
  FileParts old = FileParts::parse(with_stores(embedding_store(2, {0})));
  // Head and header are both set to 2; otherwise the load would stop at the disagreement between
  // them and never come to the embeddings.
  old.head.core_data_version = 2;
  old.header_core = 2;
  // Only the first 60 characters are compared, so the rest of the advice may change without
  // breaking the test.
  EXPECT_EQ(load_refusal(old.with_head_as_is()).message().substr(0, 60),
            "This .tvx was saved with an older embedding format (before p");
  // Without the section such a file loads.
  FileParts old_plain = parts;
  // The version alone is no reason to refuse: the same old version without an embeddings section
  // must load.
  old_plain.head.core_data_version = 2;
  old_plain.header_core = 2;
  write_file_atomic(path_, [&] {
    Bytes b = old_plain.with_head_as_is();
    return std::string(b.begin(), b.end());
  }(), DurableWriteOptions{0644, false});
  EXPECT_NO_THROW(load_path(path_, {}));
}

TEST_F(CorruptFile, TooSmallInputsAndDirectoriesAreRefused) {
  // Loading from memory has its own wording for input that is too short, different from the one
  // for files in the cases above.
  EXPECT_EQ(engine_error([] { load_from_bytes(Bytes{'R', 'G', 'F'}, {}); }).message(),
            "Byte buffer is too small to be a valid tovlex graph.");
  EngineError missing = engine_error([&] { load_path(dir_.child("missing.tvx"), {}); });
  EXPECT_EQ(missing.io_kind(), IoKind::NotFound);
  EXPECT_TRUE(missing.message().starts_with("opening '" + dir_.child("missing.tvx") + "': "))
      << missing.message();
  LoadOptions memory;
  // Asking for memory storage while giving a directory is a conversion the loader does not do. It
  // must fail with InvalidInput and not as a damaged file.
  memory.storage = StorageMode::Memory;
  EngineError directory = engine_error([&] { load_path(dir_.path(), memory); });
  EXPECT_EQ(directory.io_kind(), IoKind::InvalidInput);
  EXPECT_TRUE(directory.message().starts_with(
      "this graph is a disk-mode directory, which cannot be converted to 'memory': "))
      << directory.message();
}

TEST(SecondaryLabelPayload, UnknownHeadersAreIgnoredAndListsCleaned) {
  DirGraph g;
  for (int i = 0; i < 8; ++i) add_node(g, "T", Value::int64(i));
  // Leaves slot 5 vacant, so a label list that names node 5 refers to a node that does not exist.
  g.backend.remove_node(5);
  // Builds the eight magic bytes and a version, low byte first, then appends the rest as given.
  // The version is a parameter so that one this code does not know can be tried.
  auto payload = [](std::vector<std::uint8_t> tail, std::uint32_t version = 1) {
    Bytes b{'T', 'V', 'X', 'S', 'L', 'B', 'L', '1'};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Too short, or another version: not a label payload; nothing changes.
  EXPECT_FALSE(decode_secondary_labels(prefix(payload({0, 0, 0, 0}), 15), g));
  EXPECT_FALSE(decode_secondary_labels(payload({0, 0, 0, 0}, 2), g));
  EXPECT_TRUE(decode_secondary_labels(payload({0, 0, 0, 0}), g));
  // A valid payload without labels is accepted but does not switch labels on.
  EXPECT_FALSE(g.has_labels);

  // "A" lists 7, 3, 7 and 5 (removed); "Gone" only the removed node 5.
  Bytes two = payload({2, 0, 0, 0, 1, 0, 0, 0, 'A', 4, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0,
                       5, 0, 0, 0, 4, 0, 0, 0, 'G', 'o', 'n', 'e', 1, 0, 0, 0, 5, 0, 0, 0});
  EXPECT_TRUE(decode_secondary_labels(two, g));
  EXPECT_TRUE(g.has_labels);
  // The list 7, 3, 7, 5 comes out sorted, without the repeated 7 and without the removed node 5.
  EXPECT_EQ(g.nodes_with_label("A"), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_TRUE(g.nodes_with_label("Gone").empty());
  // "Gone" had only the removed node, so nothing is left of it and no empty entry is kept.
  EXPECT_EQ(g.secondary_labels.size(), 1u);
}

TEST(SecondaryLabelPayload, EncodedNamesAndNodesAreSorted) {
  DirGraph g;
  for (int i = 0; i < 10; ++i) add_node(g, "T", Value::int64(i));
  // Nodes and labels are added out of order on purpose: 9, 2, 5, and "b" before "B".
  for (std::uint32_t n : {9u, 2u, 5u}) g.add_node_label(n, g.interner.intern("b"));
  g.add_node_label(1, g.interner.intern("B"));
  // "B" (0x42) is written before "b" (0x62), and the nodes of "b" as 2, 5, 9. A fixed order makes
  // equal label sets give equal bytes.
  const Bytes expected = {'T', 'V', 'X', 'S', 'L', 'B', 'L', '1', 1, 0, 0, 0, 2, 0, 0, 0,
                          1,   0,   0,   0,   'B', 1,   0,   0,   0, 1, 0, 0, 0,
                          1,   0,   0,   0,   'b', 3,   0,   0,   0, 2, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(encode_secondary_labels(g), expected);
  DirGraph none;
  // Without labels there is no payload at all, not one with a count of zero.
  EXPECT_FALSE(encode_secondary_labels(none));
}

}  // namespace
}  // namespace tovlex::graph_file
