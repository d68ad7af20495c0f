/*
 * Opens a graph for durable capture and follows its log across two owners. Numbering goes on from
 * the checkpoint stamp, and log frames past that stamp must be replayed or the open refused. The
 * log lies beside the graph path with the suffix -wal, so the second open finds what the first
 * wrote.
 */
#include "engine/mutation/wal_replay/durable_open.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/session/execute.h"

namespace tovlex::durable {
namespace {

struct DurableOpenDir {
  std::string path;
  DurableOpenDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tovlex-durable-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~DurableOpenDir() { std::filesystem::remove_all(path); }
};

DurableOpenErrorKind refusal_kind(Arc<DirGraph>& g, const std::string& path,
                                  DurabilityLevel level, std::string* text = nullptr) {
  try {
    open_durable_wal(g, path, level);
  } catch (const DurableOpenError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  // An unexpected success is reported here, and the returned Io also fails the callers' comparison
  // with Refused.
  ADD_FAILURE() << "opened";
  return DurableOpenErrorKind::Io;
}

TEST(DurableOpenTest, AttachesOnceAndContinuesTheSequence) {
  DurableOpenDir dir;
  const std::string path = dir.path + "/g.tvx";
  Arc<DirGraph> g = make_arc<DirGraph>();
  DirGraph::make_writable(g).checkpoint_lsn = 41;
  std::optional<DurableAttachment> a = open_durable_wal(g, path, DurabilityLevel::Full);
  ASSERT_TRUE(a);
  // 41 is covered by the checkpoint, so the first new frame is 42.
  EXPECT_EQ(a->next_lsn, 42u);
  EXPECT_EQ(a->appender->sync_mode(), 0);
  ASSERT_NE(g->backend.as_recording(), nullptr);
  EXPECT_TRUE(g->backend.as_recording()->durable);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), wal::kWalBasedHeaderBytes);

  // The same graph object cannot get a second owner.
  std::string text;
  EXPECT_EQ(refusal_kind(g, path, DurabilityLevel::Normal, &text), DurableOpenErrorKind::Refused);
  EXPECT_EQ(text.rfind("this graph is already wrapped for durable capture", 0), 0u);

  // A frame past the stamp: level 'off' would lose it, a durable open replays it.
  a->appender->append_records(42, {WalRecord(wal::NodeUpsert{"P", Value::int64(1),
                                                             Value::null(), {}})});
  // Releases the first attachment before the same log is opened again.
  a.reset();
  Arc<DirGraph> fresh = make_arc<DirGraph>();
  DirGraph::make_writable(fresh).checkpoint_lsn = 41;
  EXPECT_EQ(refusal_kind(fresh, path, DurabilityLevel::Off), DurableOpenErrorKind::Refused);
  std::optional<DurableAttachment> b = open_durable_wal(fresh, path, DurabilityLevel::Normal);
  ASSERT_TRUE(b);
  // Frame 42 was replayed, so the sequence goes on at 43.
  EXPECT_EQ(b->next_lsn, 43u);
  EXPECT_EQ(b->appender->sync_mode(), 1);
  EXPECT_TRUE(fresh->lookup_by_id("P", Value::int64(1)).has_value());
}

}  // namespace
}  // namespace tovlex::durable
