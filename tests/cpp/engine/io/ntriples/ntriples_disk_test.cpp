#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/type_index.h"
#include "engine/io/file/disk/disk_load.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/disk/type_index_file.h"
#include "engine/io/ntriples/bz2_parallel.h"
#include "engine/io/ntriples/disk_phases.h"
#include "engine/io/ntriples/label_journal.h"
#include "engine/io/ntriples/loader.h"
#include "engine/util/durable_file.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;
using parallel_bz2::Bz2Block;

std::string bz2(const std::string& text) {
  std::string out(text.size() + text.size() / 100 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()),
                                     static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

std::string lines(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string drain(ByteSource& src, std::size_t chunk = 4096) {
  std::string out;
  std::vector<char> buf(chunk);
  for (std::size_t n; (n = src.read(buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
  return out;
}

std::vector<std::uint64_t> scan(const std::string& path, std::uint64_t cut_off = parallel_bz2::kScanCutOff) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  std::vector<std::uint64_t> starts = parallel_bz2::find_stream_starts(fd, cut_off);
  ::close(fd);
  return starts;
}

TEST(ParallelBz2, DecodingBudgets) {
  struct Case {
    const char* name;
    std::uint64_t size, blocks, cores;
    std::uint64_t workers, estimate, budget, threads, queue;
  };
  const std::vector<Case> cases = {
      {"10 blocks of 100 MiB", 10ull * 100 * 1048576, 10, 16, 10, 1258291200, 4, 2, 2},
      {"1,000 blocks of 1 MiB on 16 cores", 1000ull * 1048576, 1000, 16, 14, 12582912, 21, 14, 7},
      {"parallelism unknown", 1000ull * 1048576, 1000, 0, 2, 12582912, 21, 2, 19},
      {"four cores give two workers", 1000ull * 1048576, 1000, 4, 2, 12582912, 21, 2, 19},
      {"fewer blocks than workers", 2ull * 1048576, 2, 16, 2, 12582912, 21, 2, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parallel_bz2::DecodePlan p = parallel_bz2::plan_decoding(c.size, c.blocks, c.cores);
    EXPECT_EQ(p.workers, c.workers);
    EXPECT_EQ(p.estimate, c.estimate);
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_EQ(p.threads, c.threads);
    EXPECT_EQ(p.queue, c.queue);
  }
}

TEST(ParallelBz2, ScanFindsEveryStartOnceAndStopsAtTheCutOff) {
  TempDir dir("tovlex_bz2_");
  const std::string a = bz2(lines(0, 100)), b = bz2(lines(100, 100)), empty = bz2("");
  EXPECT_EQ(empty.size(), 14u);  // header and end-of-stream magic only
  // A pattern lying across the boundary of the first two windows: it begins 4 bytes before the
  // end of the first window's tested range.
  const std::size_t at = parallel_bz2::kScanWindow - parallel_bz2::kPatternBytes - 4;
  std::string straddle = a;
  straddle.resize(at, '\0');
  straddle += b;
  put(dir.child("s.bz2"), straddle);
  EXPECT_EQ(scan(dir.child("s.bz2")), (std::vector<std::uint64_t>{0, at}));

  // Exactly at the last position tested by the first window, and at the first of the second.
  for (const std::size_t pos : {parallel_bz2::kScanWindow - parallel_bz2::kPatternBytes - 1,
                                parallel_bz2::kScanWindow - parallel_bz2::kPatternBytes}) {
    std::string s = a;
    s.resize(pos, '\0');
    s += b;
    put(dir.child("p.bz2"), s);
    EXPECT_EQ(scan(dir.child("p.bz2")), (std::vector<std::uint64_t>{0, pos})) << pos;
  }

  // An empty stream counts; a pattern in the last 10 bytes of the file is tested too.
  put(dir.child("e.bz2"), a + empty);
  EXPECT_EQ(scan(dir.child("e.bz2")), (std::vector<std::uint64_t>{0, a.size()}));

  // With a cut-off inside the file: one start before it stops the scan there, two go on.
  std::string far = a;
  far.resize(3 * parallel_bz2::kScanWindow, '\0');
  far += b;
  put(dir.child("f.bz2"), far);
  EXPECT_EQ(scan(dir.child("f.bz2"), parallel_bz2::kScanWindow), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(scan(dir.child("f.bz2")).size(), 2u);
  put(dir.child("g.bz2"), a + b + far);
  EXPECT_EQ(scan(dir.child("g.bz2"), parallel_bz2::kScanWindow).size(), 4u);

  put(dir.child("plain.bz2"), lines(0, 10));
  EXPECT_TRUE(scan(dir.child("plain.bz2")).empty());
  try {
    parallel_bz2::open(dir.child("plain.bz2"), {});
    FAIL() << "no error";
  } catch (const ByteSourceError& e) {
    EXPECT_EQ(e.kind(), ByteSourceError::Kind::NoStreamHeader);
    EXPECT_STREQ(e.what(), "no bz2 stream header found");
  }
}

TEST(ParallelBz2, StreamsComeOutInFileOrderAndAnErrorAtItsPlace) {
  TempDir dir("tovlex_bz2_");
  std::string file, want;
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i) {
    // Uneven sizes, so later blocks often finish first.
    const std::string text = lines(i * 1000, i % 3 == 0 ? 4000 : 50);
    parts.push_back(bz2(text));
    want += text;
  }
  parts.insert(parts.begin() + 5, bz2(""));
  for (const std::string& p : parts) file += p;
  put(dir.child("m.bz2"), file);
  const std::vector<std::uint64_t> starts = scan(dir.child("m.bz2"));
  ASSERT_EQ(starts.size(), parts.size());
  std::vector<Bz2Block> blocks;
  for (std::size_t i = 0; i < starts.size(); ++i)
    blocks.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : file.size()});

  for (const auto decoder : {parallel_bz2::StreamDecoder::Own, parallel_bz2::StreamDecoder::Libbz2})
    for (const std::uint64_t threads : {1, 2, 5}) {
      auto reader = parallel_bz2::open_parallel(dir.child("m.bz2"), blocks, threads, 2, decoder);
      EXPECT_EQ(drain(*reader, 1000), want) << threads << " threads, decoder " << static_cast<int>(decoder);
    }
  EXPECT_EQ(drain(*parallel_bz2::open_path(dir.child("m.bz2"))), want);

  // A damaged block k: the bytes of blocks 0 to k-1, then the error, then the end.
  std::string damaged = file;
  const std::uint64_t k = 3;
  damaged[blocks[k].start + (blocks[k].end - blocks[k].start) / 2] ^= 0x55;
  put(dir.child("d.bz2"), damaged);
  std::string before;
  for (std::uint64_t i = 0; i < k; ++i) before += lines(static_cast<int>(i) * 1000, i % 3 == 0 ? 4000 : 50);
  auto reader = parallel_bz2::open_parallel(dir.child("d.bz2"), blocks, 4, 2);
  std::string got;
  std::vector<char> buf(4096);
  try {
    for (std::size_t n; (n = reader->read(buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
    FAIL() << "no error";
  } catch (const ByteSourceError& e) {
    EXPECT_EQ(e.kind(), ByteSourceError::Kind::Data);
  }
  EXPECT_EQ(got, before);
  EXPECT_EQ(reader->read(buf.data(), buf.size()), 0u);

  // A consumer that stops early: dropping the reader aborts the rest without waiting for it.
  auto early = parallel_bz2::open_parallel(dir.child("m.bz2"), blocks, 3, 2);
  EXPECT_GT(early->read(buf.data(), 10), 0u);
  early.reset();

  // A block cut short (a false start splitting a stream) is an error, not a short stream.
  EXPECT_THROW(parallel_bz2::decode_block(dir.child("m.bz2"), {blocks[0].start, blocks[0].end - 7}),
               ByteSourceError);
}

// One thread decodes stream after stream into a buffer it keeps: each result must be exactly its
// own stream's text, whatever came before on that thread (a longer stream, one of several blocks,
// a damaged one that failed half-way, an empty one).
TEST(ParallelBz2, EachBlockDecodesToItsOwnTextOnAReusingThread) {
  TempDir dir("tovlex_bz2_");
  const std::string two_blocks = lines(0, 100000);  // 1.2 MB: two blocks of a level-9 stream
  const std::string small = lines(5, 3);
  const std::string z_big = bz2(two_blocks);
  std::string z_bad = z_big;
  z_bad[z_bad.size() * 3 / 4] ^= 0x21;  // in the second block, after the first one decoded
  const std::string file = z_big + bz2(small) + z_bad + bz2("") + bz2(small) + z_big;
  put(dir.child("r.bz2"), file);
  const std::vector<std::uint64_t> starts = scan(dir.child("r.bz2"));
  ASSERT_EQ(starts.size(), 6u);
  struct Case {
    std::size_t stream;
    const std::string* want;  // null: an error
  };
  const std::string empty;
  const std::vector<Case> cases = {{0, &two_blocks}, {1, &small}, {2, nullptr}, {1, &small},
                                   {3, &empty},      {2, nullptr}, {4, &small}, {5, &two_blocks}};
  // One buffer goes from block to block, as the reader hands its read buffers back: what a
  // block (or a failed one) left in it never shows in the next.
  std::vector<char> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const Bz2Block block{starts[c.stream], c.stream + 1 < starts.size() ? starts[c.stream + 1] : file.size()};
    if (!c.want) {
      EXPECT_THROW(parallel_bz2::decode_block_into(dir.child("r.bz2"), block, got), ByteSourceError);
      continue;
    }
    parallel_bz2::decode_block_into(dir.child("r.bz2"), block, got);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == *c.want) << got.size() << " of " << c.want->size();
  }
}

TEST(ParallelBz2, OneStartDecodesSequentiallyAcrossLaterStreams) {
  TempDir dir("tovlex_bz2_");
  // The scan's answer for a file whose later starts lie past the cut-off.
  const std::string file = bz2(lines(0, 10)) + bz2(lines(10, 10));
  put(dir.child("one.bz2"), file);
  const std::vector<std::uint64_t> only_first = {0};
  EXPECT_EQ(drain(*parallel_bz2::open(dir.child("one.bz2"), only_first)), lines(0, 20));
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

TEST(TypeIndexFileWriter, LayoutOrderAndRefusals) {
  TempDir dir("tovlex_tix_");
  StringInterner interner;
  const InternedKey k = interner.intern("Person");
  {
    TypeIndex index;
    type_index_entry(index, "Person") = {7, 3};
    ASSERT_EQ(write_type_indices_file(dir.path(), index, interner), std::nullopt);
    const std::vector<std::uint8_t> b = file_bytes(dir.child("type_indices.bin"));
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TVXTIDXR");
    EXPECT_EQ(le(b, 8, 4), 1u);
    EXPECT_EQ(le(b, 12, 4), 1u);
    EXPECT_EQ(le(b, 16, 8), 2u);
    EXPECT_EQ(le(b, 24, 8), 56u);
    EXPECT_EQ(le(b, 32, 8), k.as_u64());
    EXPECT_EQ(le(b, 40, 8), 56u);
    EXPECT_EQ(le(b, 48, 8), 8u);
    EXPECT_EQ(le(b, 56, 4), 3u);
    EXPECT_EQ(le(b, 60, 4), 7u);
  }
  {
    // Listed out of order, a node twice: written sorted, each once; read back whole.
    TypeIndex index;
    type_index_entry(index, "Person") = {5, 2, 9, 5};
    interner.intern("Place");
    type_index_entry(index, "Place") = {};
    ASSERT_EQ(write_type_indices_file(dir.path(), index, interner), std::nullopt);
    auto back = load_type_indices_file(dir.path(), interner);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["Person"], (std::vector<std::uint32_t>{2, 5, 9}));
    EXPECT_TRUE((*back)["Place"].empty());
  }
  const std::vector<std::uint8_t> before = file_bytes(dir.child("type_indices.bin"));
  {
    // A type the interner does not know: without nodes left out, with nodes refused and the
    // file left as it was.
    TypeIndex index;
    type_index_entry(index, "Person") = {1};
    type_index_entry(index, "Ghost") = {};
    ASSERT_EQ(write_type_indices_file(dir.path(), index, interner), std::nullopt);
    EXPECT_EQ(load_type_indices_file(dir.path(), interner)->size(), 1u);
    const std::vector<std::uint8_t> one = file_bytes(dir.child("type_indices.bin"));
    type_index_entry(index, "Ghost") = {4, 6};
    EXPECT_EQ(write_type_indices_file(dir.path(), index, interner),
              "type index for type 'Ghost' holds 2 nodes but the type name is not in the graph's "
              "interner; refusing to write a type_indices.bin that cannot be read back");
    EXPECT_EQ(file_bytes(dir.child("type_indices.bin")), one);
  }
  {
    TypeIndex empty;
    ASSERT_EQ(write_type_indices_file(dir.path(), empty, interner), std::nullopt);
    const std::vector<std::uint8_t> b = file_bytes(dir.child("type_indices.bin"));
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(le(b, 24, 8), 32u);
    EXPECT_TRUE(load_type_indices_file(dir.path(), interner)->empty());
  }
}

TEST(NTriplesPublication, MetadataFirstThenThePointerGoes) {
  TempDir dir("tovlex_pub_");
  // No pointer: the metadata is written, nothing else.
  EXPECT_EQ(ntriples::publish_metadata(dir.path(), "{\"a\":1}"), std::nullopt);
  EXPECT_EQ(read_file(dir.child("metadata.json")), "{\"a\":1}");
  // A pointer file is retired.
  put(dir.child("CURRENT"), "generations/g1\n");
  EXPECT_EQ(ntriples::publish_metadata(dir.path(), "{\"a\":2}"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.child("CURRENT")));
  EXPECT_EQ(read_file(dir.child("metadata.json")), "{\"a\":2}");
  // A directory in its place cannot be retired: the new metadata stands, the error says so.
  fs::create_directories(dir.child("CURRENT") + "/x");
  const std::optional<std::string> err = ntriples::publish_metadata(dir.path(), "{\"a\":3}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to retire the previous generation pointer: ", 0), 0u) << *err;
  EXPECT_EQ(read_file(dir.child("metadata.json")), "{\"a\":3}");
  EXPECT_TRUE(fs::is_directory(dir.child("CURRENT")));
}

std::string dump_line(const std::string& s, const std::string& p, const std::string& o) {
  return "<http://www.wikidata.org/entity/" + s + "> <http://www.wikidata.org/prop/direct/" + p +
         "> <http://www.wikidata.org/entity/" + o + "> .\n";
}

TEST(NTriplesDiskLoad, CancelAtTheFinalisingStartLeavesThePublishedGeneration) {
  TempDir dir("tovlex_ntd_");
  const std::string root = dir.child("g");
  const std::string dump = dir.child("d.nt");
  put(dump, dump_line("Q1", "P31", "Q5") + dump_line("Q2", "P31", "Q5") + dump_line("Q2", "P26", "Q1"));
  {
    Arc<DirGraph> g = create_disk_graph(root);
    DirGraph& work = g.make_mut();
    ntriples::NTriplesLoadOptions options;
    std::vector<std::string> phases;
    options.progress = [&](const ntriples::ProgressEvent& e) {
      phases.push_back(e.phase);
      return e.phase == "finalising";
    };
    try {
      ntriples::load_ntriples(work, dump, options);
      FAIL() << "not cancelled";
    } catch (const ntriples::LoadFailure& f) {
      EXPECT_EQ(f.text, "<cancelled>");
    }
    EXPECT_EQ(phases.back(), "finalising");
  }
  Arc<DirGraph> reopened = disk::load_disk_dir(root);
  EXPECT_EQ(reopened->node_bound(), 0u);
}

TEST(NTriplesDiskLoad, NodesPastTheOldFixedQNumberMapKeepTheirEdges) {
  TempDir dir("tovlex_ntd_");
  const std::string root = dir.child("g");
  const std::string dump = dir.child("d.nt");
  put(dump, dump_line("Q1", "P31", "Q5") + dump_line("Q1", "P26", "Q150000005") +
                dump_line("Q150000005", "P31", "Q5") + dump_line("Q150000005", "P26", "Q1"));
  Arc<DirGraph> g = create_disk_graph(root);
  const ntriples::NTriplesLoadStats stats = ntriples::load_ntriples(g.make_mut(), dump, {});
  EXPECT_EQ(stats.entities, 2u);
  // Both P26 edges are made; the P31 edges point at Q5, which is no entity of the dump.
  EXPECT_EQ(stats.edges, 2u);
  EXPECT_EQ(stats.edges_skipped, 2u);
  Arc<DirGraph> reopened = disk::load_disk_dir(root);
  EXPECT_EQ(reopened->node_bound(), 2u);
  EXPECT_EQ(ntriples::disk_of(*reopened)->edge_count(), 2u);
}

std::string label_line(const std::string& s, const std::string& text) {
  return "<http://www.wikidata.org/entity/" + s + "> <http://www.w3.org/2000/01/rdf-schema#label> \"" +
         text + "\"@en .\n";
}

TEST(NTriplesDiskLoad, ConnectivityIsCountedPerSourceTypeAndTarget) {
  TempDir dir("tovlex_ntd_");
  const std::string root = dir.child("g");
  const std::string dump = dir.child("d.nt");
  put(dump, dump_line("Q1", "P31", "Q5") + dump_line("Q1", "P26", "Q2") + dump_line("Q1", "P26", "Q3") +
                dump_line("Q2", "P31", "Q5") + dump_line("Q2", "P26", "Q1") +
                dump_line("Q3", "P31", "Q6256") + label_line("Q5", "human") +
                label_line("Q6256", "country"));
  Arc<DirGraph> g = create_disk_graph(root);
  ntriples::load_ntriples(g.make_mut(), dump, {});
  for (const Arc<DirGraph>& graph : {g, disk::load_disk_dir(root)}) {
    std::vector<TypeConnectivity> rows;
    for (const TypeConnectivity& t : graph->type_connectivity())
      if (t.connection_type == "P26") rows.push_back(t);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.target_type < b.target_type;
    });
    EXPECT_EQ(rows, (std::vector<TypeConnectivity>{{"human", "P26", "country", 1},
                                                   {"human", "P26", "human", 2}}));
  }
}

TEST(NTriplesDiskLoad, NonEmptyDiskGraphIsRefusedBeforeAnythingIsRead) {
  TempDir dir("tovlex_ntd_");
  const std::string root = dir.child("g");
  const std::string dump = dir.child("d.nt");
  put(dump, dump_line("Q1", "P31", "Q5"));
  Arc<DirGraph> g = create_disk_graph(root);
  ntriples::load_ntriples(g.make_mut(), dump, {});
  try {
    ntriples::load_ntriples(g.make_mut(), dump, {});
    FAIL() << "not refused";
  } catch (const ntriples::LoadFailure& f) {
    EXPECT_EQ(f.text,
              "load_ntriples cannot load into a disk graph that already holds nodes: load into an "
              "empty disk graph");
  }
  EXPECT_EQ(disk::load_disk_dir(root)->node_bound(), 1u);
}

}  // namespace
}  // namespace tovlex
