/*
 * Exercises the recording wrapper of a GraphBackend: which mutations it logs, when it takes
 * before-images, and how its capture state is saved, rolled back and restored. Writes go through
 * the backend `b`, while the switches, records and capture entries are read and set on the wrapper
 * itself. A window ends with take_captured_records, which hands over the records and leaves both
 * `records` and `captured` empty. Tests about images therefore build the fixture, turn
 * change_capture on and drain once, so that what they check afterwards comes from their own
 * writes.
 */
#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {
namespace recording_capture_test {

using namespace testing_backend;
using Kind = GraphBackend::Kind;

NodeData person(int id) { return NodeData::inline_node(Value::int64(id), Value::null(), kPerson); }

TEST(RecordingCapture, WrapAndUnwrap) {
  GraphBackend b;
  b.add_node(person(0));
  RecordingGraph::wrap(b);
  ASSERT_EQ(b.kind(), Kind::Recording);
  const RecordingGraph* w = b.as_recording();
  EXPECT_FALSE(w->durable || w->node_rows || w->change_capture);
  // The same pointer afterwards shows that no new wrapper was made, and an inner kind of Memory
  // that none was nested inside the first.
  RecordingGraph::wrap(b);  // already wrapped: unchanged
  EXPECT_EQ(b.as_recording(), w);
  EXPECT_EQ(b.as_recording()->inner.kind(), Kind::Memory);

  b.recording_mut()->durable = true;
  b.unwrap_recording();  // a durable wrapper stays
  EXPECT_EQ(b.as_recording(), w);

  b.recording_mut()->durable = false;
  // Node 1 goes in through the wrapper, so reading its id after the unwrap shows that the inner
  // graph is carried over with its contents.
  b.add_node(person(1));
  b.unwrap_recording();
  EXPECT_EQ(b.kind(), Kind::Memory);
  EXPECT_EQ(b.node_id(1), Value::int64(1));
  b.unwrap_recording();  // nothing to unwrap
  EXPECT_EQ(b.kind(), Kind::Memory);
}

// The records of a window without before-images or durable extras equal the mutations made.
TEST(RecordingCapture, RecordsFollowTheMutations) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  b.add_node(person(0));
  b.add_node(person(1));
  b.add_edge(0, 1, EdgeData(kKnows));
  b.set_node_property(1, key("age"), Value::int64(3));
  // Handing out the edge record for writing is enough to be logged, as EdgeCreated{0, true},
  // although nothing is written through the pointer.
  b.edge_weight_mut(0);
  b.remove_edge(0);
  b.remove_node(0);
  using namespace capture;
  // The flag after the index is false for an insertion and true for a write to an existing slot.
  // Removals carry ids and types instead of an index, because the slot can no longer be looked up.
  const std::vector<CapturedMutation> expected{
      NodeCreated{0, false, std::nullopt},
      NodeCreated{1, false, std::nullopt},
      EdgeCreated{0, false, std::nullopt},
      NodeCreated{1, true, std::nullopt},
      EdgeCreated{0, true, std::nullopt},
      EdgeRemoved{Value::int64(0), Value::int64(1), kKnows, kPerson, kPerson, std::nullopt},
      NodeRemoved{Value::int64(0), kPerson, std::nullopt},
  };
  EXPECT_EQ(take_captured_records(b), expected);
  EXPECT_TRUE(b.as_recording()->records.empty());
  // An unwrapped backend has nothing to hand over.
  GraphBackend plain;
  plain.add_node(person(0));
  EXPECT_TRUE(take_captured_records(plain).empty());
}

TEST(RecordingCapture, BeforeImagesOncePerWindow) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  build_fixture(b);
  RecordingGraph& w = *b.recording_mut();
  // Switched off: no images, and removals of capture entries are not logged.
  EXPECT_FALSE(w.node_before_image(0).has_value());
  EXPECT_FALSE(w.edge_before_image(0).has_value());
  // The entry is planted by hand so that there is something to remove; with change_capture off,
  // its removal must leave entry_log empty.
  w.captured.try_emplace(CaptureKey{kCaptureNode, 9}, 0, 0);
  w.remove_capture_entry(kCaptureNode, 9);
  EXPECT_TRUE(w.entry_log.empty());
  w.captured.clear();

  w.change_capture = true;
  take_captured_records(b);
  // Age goes 30, 31, 32 within one window. The first write takes the image, so it holds 30, and
  // the second adds a record without an image.
  b.set_node_property(0, key("age"), Value::int64(31));
  b.set_node_property(0, key("age"), Value::int64(32));
  // Reads w.records afresh on each call and returns copies, so `first` stays usable after the next
  // drain empties the records.
  auto images = [&] {
    std::vector<BeforeImage> out;
    for (const auto& r : w.records)
      if (auto* c = std::get_if<capture::NodeCreated>(&r); c && c->before)
        out.push_back(*c->before);
    return out;
  };
  const std::vector<BeforeImage> first = images();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, Value::string("Ann"));
  auto age = std::find_if(first[0].properties.begin(), first[0].properties.end(),
                          [](const KeyValue& kv) { return kv.first == key("age"); });
  ASSERT_NE(age, first[0].properties.end());
  EXPECT_EQ(age->second, Value::int64(30));
  // The next window captures a fresh image.
  take_captured_records(b);
  EXPECT_TRUE(w.captured.empty());
  b.set_node_property(0, key("age"), Value::int64(33));
  ASSERT_EQ(images().size(), 1u);
  EXPECT_EQ(images()[0].title, Value::string("Ann"));

  // A columnar node whose record title is Null shows the title its store holds.
  std::optional<BeforeImage> city = w.node_before_image(3);
  ASSERT_TRUE(city.has_value());
  EXPECT_EQ(city->title, Value::string("Bergen"));

  // A stashed image of the same node is used as it is; one of another node is dropped.
  w.pending_image.emplace(kCaptureNode, 5u,
                          BeforeImage{{}, std::vector<std::string>{"L"}, Value::null()});
  // Labels tell the two cases apart: the stash sets them to "L", whereas an image built from node
  // 5 has none, as the second half of this check shows.
  std::optional<BeforeImage> stashed = w.node_before_image(5);
  ASSERT_TRUE(stashed.has_value());
  EXPECT_TRUE(stashed->labels.has_value());
  w.pending_image.emplace(kCaptureNode, 4u, BeforeImage{});
  // Node 5 is asked for a second time in the same window and still answers, this time from the
  // graph. The stash for node 4 must be gone afterwards even though it was not used.
  std::optional<BeforeImage> built = w.node_before_image(5);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->labels.has_value());
  EXPECT_FALSE(w.pending_image.has_value());
}

TEST(RecordingCapture, InsertionAtACapturedIndexForgetsAndLogsTheEntry) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  build_fixture(b);
  RecordingGraph& w = *b.recording_mut();
  w.change_capture = true;
  take_captured_records(b);
  b.remove_node(4);
  ASSERT_TRUE(w.captured.contains(CaptureKey{kCaptureNode, 4}));
  // Copied before the insertion, which erases the entry from `captured`; the log is compared with
  // these values below.
  const auto entry = w.captured.at(CaptureKey{kCaptureNode, 4});
  // Taken after the removal and before the insertion, so the logged position is the record count
  // at the moment the entry was dropped.
  const std::uint64_t n = w.records.size();
  // Removing node 4 freed its slot, and the next insertion takes it again. The old entry describes
  // the removed node, so it must not stand for the new one.
  EXPECT_EQ(b.add_node(person(9)), 4u);
  EXPECT_FALSE(w.captured.contains(CaptureKey{kCaptureNode, 4}));
  ASSERT_EQ(w.entry_log.size(), 1u);
  EXPECT_EQ(w.entry_log[0], (CaptureEntryRemoval{kCaptureNode, 4, n, entry.first, entry.second}));
}

TEST(RecordingCapture, FailedStatementPutsTheCaptureStateBack) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  build_fixture(b);
  RecordingGraph& w = *b.recording_mut();
  w.change_capture = true;
  w.durable = true;
  take_captured_records(b);
  // Before the statement: node 0 and node 4 captured in this window.
  b.set_node_property(0, key("age"), Value::int64(40));
  b.remove_node(4);
  w.node_rows = false;
  // A full copy of the capture state, used here as the expected result; the rollback itself is
  // given just `undo`.
  const CaptureState saved = w.capture_state();

  const BackendUndo undo = prepare_backend_statement(b);
  EXPECT_TRUE(undo.recorded);
  EXPECT_EQ(undo.record_count, saved.records.size());
  b.add_node(person(9));                              // reuses 4: its entry is removed and logged
  b.set_node_property(0, key("age"), Value::int64(41));  // moves node 0's `last`
  b.set_node_property(5, key("age"), Value::int64(1));   // a new entry
  // The switch and the stash are changed during the statement as well, since a rollback has to
  // reset them along with the records and entries.
  w.node_rows = true;
  w.pending_image.emplace(kCaptureNode, 5u, BeforeImage{});
  rollback_backend_statement(b, fixture_interner(), undo);

  EXPECT_EQ(w.records, saved.records);
  EXPECT_EQ(w.captured, saved.captured);
  EXPECT_FALSE(w.pending_image.has_value());
  EXPECT_FALSE(w.node_rows);
  // The graph goes back to the start of the statement, not of the window: age is 40, not the
  // fixture's 30, and slot 4 is empty again because node 4 was removed before the statement began.
  EXPECT_EQ(b.node_property(0, key("age")), Value::int64(40));
  EXPECT_EQ(b.node_record(4), nullptr);
}

TEST(RecordingCapture, SavedStateRestoresWholesale) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  RecordingGraph& w = *b.recording_mut();
  w.change_capture = true;
  b.add_node(person(0));
  // A Declaration holds its record in a box, so this one checks that boxed content survives the
  // save and restore too.
  w.records.emplace_back(capture::Declaration{Boxed<WalRecord>(wal::SchemaVersion{3})});
  const CaptureState saved = w.capture_state();
  b.add_node(person(1));
  b.set_node_property(0, key("age"), Value::int64(1));
  // Flipped after the save, so that the restore has to bring back the switch and not just the
  // lists.
  w.change_capture = false;
  w.restore_capture_state(saved);
  EXPECT_EQ(w.records, saved.records);
  EXPECT_EQ(w.captured, saved.captured);
  EXPECT_TRUE(w.change_capture);
  const auto& decl = std::get<capture::Declaration>(w.records.back());
  EXPECT_EQ(decl.record->variant_index(), 10u);
}

TEST(RecordingCapture, RestoringASnapshotWrapsOrUnwraps) {
  GraphBackend b = GraphBackend::recording(GraphBackend());
  // This pointer is good while the wrapper exists. The durable restore keeps the wrapper, so `w`
  // can still be used after it; once the second restore has unwrapped the backend, the checks go
  // through b.as_recording() instead.
  RecordingGraph* w = b.recording_mut();
  w->change_capture = true;
  b.add_node(person(0));
  const CaptureState saved = w->capture_state();
  // No saved state: the wrapper goes, unless it is durable.
  w->durable = true;
  restore_recording(b, std::nullopt);
  EXPECT_EQ(b.kind(), Kind::Recording);
  w->durable = false;
  restore_recording(b, std::nullopt);
  EXPECT_EQ(b.kind(), Kind::Memory);
  // A saved state comes back on a new wrapper, switches included.
  restore_recording(b, saved);
  ASSERT_EQ(b.kind(), Kind::Recording);
  EXPECT_EQ(b.as_recording()->records, saved.records);
  EXPECT_TRUE(b.as_recording()->change_capture);
  // Node 0 was added before the unwrap and is still there: dropping and recreating the wrapper
  // leaves the graph's own contents alone.
  EXPECT_EQ(b.node_id(0), Value::int64(0));
}

}  // namespace
}  // namespace tovlex
