// How links reach derived nodes: the anchor lookup of one note, and the links found inside a
// note's derived items, which start at that item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "okf/build/links.h"
#include "okf/build/structure.h"

namespace tovlex::okf {
namespace {

TEST(NoteAnchorsTest, FragmentsFindAnchorsByIdCaseAndTitle) {
  NoteAnchors a;
  // `labels` is the list of anchors the note really holds. The other maps only lead to one of
  // these keys.
  a.labels = {{"#A", "Section"}, {"#A#B", "Section"}, {"#^p1", "Chunk"}, {"#Gone", "Section"}};
  a.folded = {{"#a", "#A"}, {"#a#b", "#A#B"}, {"#^p1", "#^p1"}};
  a.titles = {{"B", "#A#B"}, {"Old", "#Missing"}};
  a.folded_titles = {{"b", "#A#B"}, {"ä", "#A"}};
  struct Case {
    const char* fragment;
    std::optional<std::string> anchor;
  };
  // "a" differs from an anchor only in case and is found through `folded`. "B" is no anchor by
  // itself, since the section is "#A#B", so its title leads there. "Ä" is lower-cased past ASCII
  // before it matches the folded title.
  for (const Case& c : {Case{"A", "#A"}, Case{"a", "#A"}, Case{"^p1", "#^p1"},
                        Case{"B", "#A#B"}, Case{"A#B", "#A#B"}, Case{"Ä", "#A"},
                        // a title pointing at an anchor the note does not hold is no match
                        Case{"Old", std::nullopt}, Case{"Nope", std::nullopt}}) {
    EXPECT_EQ(a.find(c.fragment), c.anchor) << c.fragment;
  }
}

// The graph nodes have to exist before links are made. A failed ASSERT leaves only this helper,
// not the test that called it.
void add_concepts(DirGraph& g, const std::string& label, const std::vector<std::string>& ids) {
  std::vector<std::vector<Value>> rows;
  for (const std::string& id : ids) rows.push_back({Value::string(id)});
  DataFrameResult frame = DataFrame::from_rows({"concept_id"}, std::move(rows));
  ASSERT_TRUE(std::holds_alternative<DataFrame>(frame));
  NodeUpsertResult r = bulk::upsert_node_rows(g, std::get<DataFrame>(frame), label, "concept_id",
                                              std::nullopt, "update");
  ASSERT_TRUE(std::holds_alternative<NodeOperationReport>(r));
}

TEST(StructureLinksTest, LinksInsideDerivedItemsStartAtTheItem) {
  DirGraph g;
  add_concepts(g, "Page", {"g", "h"});
  add_concepts(g, "Section", {"g#A"});
  std::vector<VaultNote> notes(2);
  notes[0].id = "g";
  notes[0].rel_path = "g.md";
  notes[0].label = "Page";
  // The item's anchor joined to the note id gives "g#A", the node added above, and that is where
  // the link has to start.
  notes[0].structure.items.push_back(DerivedItem{"#A", "Section", {"A"}, {}, {}, "A", "", {0, 3}});
  // The second link names an anchor that is not among the note's items.
  notes[0].structure.section_links = {{"#A", NoteLink{"h", "SEE", {}, false, false}},
                                      {"#Unknown", NoteLink{"h", "LOST", {}, false, false}}};
  notes[1].id = "h";
  notes[1].rel_path = "h.md";
  notes[1].label = "Page";
  const VaultConfig config = VaultConfig::for_dialect(VaultDialect::Obsidian).config;
  VaultReport report;
  ASSERT_FALSE(link_pass(g, notes, config, {}, report).has_value());
  // Only SEE is counted. The link from the unknown anchor gives no edge and, as the next check
  // shows, no warning either.
  EXPECT_EQ(report.edges_by_type, (std::map<std::string, std::uint64_t>{{"SEE", 1}}));
  EXPECT_TRUE(report.warnings.empty());
}

}  // namespace
}  // namespace tovlex::okf
