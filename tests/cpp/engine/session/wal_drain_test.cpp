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
  w.backend = GraphBackend::recording(std::move(w.backend));
  w.backend.recording_mut()->durable = true;
  return g;
}

std::string props_text(const WalPropertyList& props) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : props) parts.push_back(k + ":" + v.to_display_string());
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

// One line per record, in frame order.
std::vector<std::string> drain_text(Arc<DirGraph>& g, std::string_view query) {
  DirGraph& w = DirGraph::prepare_graph_for_write(g);
  session::execute_mut(w, query, session::ExecuteOptions{});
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
            std::vector<std::string> members;
            for (const WalPropertyList& m : x.members) members.push_back("{" + props_text(m) + "}");
            out.push_back(fmt::format("group {} {}->{} [{}]", x.rel.connection_type,
                                      x.rel.source_id.to_display_string(),
                                      x.rel.target_id.to_display_string(),
                                      fmt::join(members, ",")));
          } else {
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

}  // namespace
}  // namespace tovlex::recording
