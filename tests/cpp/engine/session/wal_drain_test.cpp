/*
 * Runs queries on a graph whose backend records its changes and checks the log records each commit
 * drains to, then checks how embedding cells are gathered for a group of edges. In the first test
 * the captured mutations are taken from the backend after the query and drained together with the
 * changed graph. One graph is carried through the steps, so their order matters. The second test
 * builds its stores and pending changes by hand. Both compare results as short strings.
 */
#include "engine/session/wal_drain.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"

namespace tovlex::recording {
namespace {

// A graph captured the way a durable handle's is.
Arc<DirGraph> drained_graph() {
  Arc<DirGraph> g = make_arc<DirGraph>();
  DirGraph& w = DirGraph::make_writable(g);
  // The existing backend is moved into the recorder, which has to happen before the next line
  // dereferences recording_mut() without a check.
  w.backend = GraphBackend::recording(std::move(w.backend));
  w.backend.recording_mut()->durable = true;
  return g;
}

std::string props_text(const WalPropertyList& props) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : props) parts.push_back(k + ":" + v.to_display_string());
  // Sorting the finished parts hides the order in which the list holds its properties: y:2 before
  // x:1 still prints x:1,y:2.
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

// One line per record, in frame order.
std::vector<std::string> drain_text(Arc<DirGraph>& g, std::string_view query) {
  DirGraph& w = DirGraph::prepare_graph_for_write(g);
  session::execute_mut(w, query, session::ExecuteOptions{});
  // Taking must also empty the capture: the SET step expects a single record and would see those
  // of the CREATE step again if they stayed behind.
  std::vector<CapturedMutation> captured = take_captured_records(w.backend);
  std::vector<std::string> out;
  for (const WalRecord& r : drain_captured(captured, w)) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, wal::NodeState>) {
            out.push_back(fmt::format("put {} {} created={} [{}] {{{}}}", x.node_type,
                                      x.id.to_display_string(), x.created,
                                      fmt::join(x.labels, ","), props_text(x.properties)));
          } else if constexpr (std::is_same_v<T, wal::NodeDelete>) {
            out.push_back(fmt::format("delete {} {}", x.node_type, x.id.to_display_string()));
          } else if constexpr (std::is_same_v<T, wal::EdgeGroup>) {
            // Members keep the group's own order, unlike properties, so a changed edge order fails
            // the comparison.
            std::vector<std::string> members;
            for (const WalPropertyList& m : x.members) members.push_back("{" + props_text(m) + "}");
            out.push_back(fmt::format("group {} {}->{} [{}]", x.rel.connection_type,
                                      x.rel.source_id.to_display_string(),
                                      x.rel.target_id.to_display_string(),
                                      fmt::join(members, ",")));
          } else {
            // Any other record kind becomes a line with its variant index, so an unexpected record
            // shows up as a mismatch instead of being dropped.
            out.push_back(fmt::format("kind {}", r.variant_index()));
          }
        },
        r.v);
  }
  return out;
}

TEST(WalDrainTest, ACommitIsLoggedAsTheFinalStateOfWhatItTouched) {
  Arc<DirGraph> g = drained_graph();
  struct Step {
    const char* query;
    std::vector<std::string> records;
  };
  // Edges are logged as the whole group of one type and endpoint pair: changing w from 1 to 7 logs
  // [{w:7},{w:2}], untouched edge included, and detaching node 2 logs the empty group K 1->2 []
  // after the delete.
  const Step steps[] = {
      {"CREATE (a:P {id: 1, x: 1})-[:K {w: 1}]->(b:P {id: 2}), (a)-[:K {w: 2}]->(b)",
       {"put P 1 created=true [] {x:1}", "put P 2 created=true [] {}",
        "group K 1->2 [{w:1},{w:2}]"}},
      // Many changes of one node collapse into one record.
      {"MATCH (p:P {id: 1}) SET p.x = 5, p.y = 'a' SET p:Extra REMOVE p.y",
       {"put P 1 created=false [Extra] {x:5}"}},
      {"MATCH (:P {id: 1})-[r:K {w: 1}]->() SET r.w = 7",
       {"group K 1->2 [{w:7},{w:2}]"}},
      {"MATCH (p:P {id: 2}) DETACH DELETE p", {"delete P 2", "group K 1->2 []"}},
      // Created and removed within one commit: logged as removed.
      {"CREATE (t:P {id: 9}) WITH t DELETE t", {"delete P 9"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.query);
    EXPECT_EQ(drain_text(g, s.query), s.records);
  }
}

// One column's cells as text: "-" for none, else the first component and "#hash" when stamped.
std::vector<std::string> cells_text(const wal::EdgeGroupEmbeddingColumn& column) {
  std::vector<std::string> out;
  for (const auto& cell : column.vectors) {
    if (!cell) {
      out.push_back("-");
      continue;
    }
    // Only the first component is shown, and at(0) throws on an empty vector; 7.0 with hash 70
    // becomes 7#70.
    std::string text = fmt::format("{}", cell->vector.at(0));
    if (cell->source_hash) text += fmt::format("#{}", *cell->source_hash);
    out.push_back(text);
  }
  return out;
}

TEST(EdgeEmbeddingGroupTest, CellsComeFromPendingChangesFirstThenTheStore) {
  // Store "a": relationship 3 without a text hash, 7 with one; store "b": relationship 9.
  EmbeddingStore a(1);
  a.upsert(3, std::vector<float>{3.0f});
  a.upsert(7, std::vector<float>{7.0f});
  a.set_text_hash(7, 70);
  EmbeddingStore b(1);
  b.upsert(9, std::vector<float>{9.0f});
  const std::vector<std::pair<std::string, const EmbeddingStore*>> stores = {{"a", &a},
                                                                            {"b", &b}};
  const std::vector<std::uint32_t> edges = {3, 7, 9};
  // For edge 9 in column a the first entry wins, giving 5#55. For edge 7 the empty entry hides the
  // stored vector, giving a dash. Column b still takes edge 9 from its store, because these
  // entries name a.
  const std::vector<wal_capture::PendingEdgeEmbedding> pending = {
      {7, "a", std::nullopt},                                    // removed, store still holds it
      {9, "a", EmbeddingVector{{5.0f}, 55}},                     // written, not yet stored
      {9, "a", EmbeddingVector{{6.0f}, std::nullopt}},           // a later one is not looked at
  };
  const std::vector<std::string> only_b = {"b"};
  struct Case {
    const char* name;
    // Null selects both stores; a list keeps just the columns it names.
    const std::vector<std::string>* include;
    bool with_pending;
    std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  };
  const Case cases[] = {
      {"stores only", nullptr, false, {{"a", {"3", "7#70", "-"}}, {"b", {"-", "-", "9"}}}},
      {"pending first", nullptr, true, {{"a", {"3", "-", "5#55"}}, {"b", {"-", "-", "9"}}}},
      {"include list", &only_b, true, {{"b", {"-", "-", "9"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto columns = wal_capture::collect_edge_embedding_group(
        stores, c.include, edges,
        c.with_pending ? std::span<const wal_capture::PendingEdgeEmbedding>(pending)
                       : std::span<const wal_capture::PendingEdgeEmbedding>());
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& column : columns) got.emplace_back(column.text_column, cells_text(column));
    EXPECT_EQ(got, c.columns);
  }
}

}  // namespace
}  // namespace tovlex::recording
