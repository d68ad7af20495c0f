// The procedure catalogue, its look-up and the one normalisation of written procedure names.
#include "engine/languages/cypher/ast/procedure_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// Folded names go into a set, which drops duplicates, so a set as large as the plain count means
// no two names or aliases collide. The totals fit together: 100 rows plus 10 rows with one alias
// each make 110 names.
TEST(ProcedureCatalogue, NamesAndAliasesAreDistinctUnderAsciiFolding) {
  const auto rows = procedure_catalogue();
  ASSERT_EQ(rows.size(), 100u);
  std::set<std::string> folded;
  std::size_t names = 0;
  std::size_t with_alias = 0;
  for (const ProcedureInfo& row : rows) {
    folded.insert(ascii_lower(row.name));
    ++names;
    for (std::string_view alias : row.aliases) folded.insert(ascii_lower(alias)), ++names;
    with_alias += row.aliases.empty() ? 0 : 1;
    EXPECT_FALSE(row.yield_columns.empty()) << row.name;
    EXPECT_FALSE(row.description.empty()) << row.name;
  }
  EXPECT_EQ(names, 110u);
  EXPECT_EQ(folded.size(), 110u);
  EXPECT_EQ(with_alias, 10u);
}

TEST(ProcedureCatalogue, LookUpFoldsAsciiOnlyAndTakesNamesAsGiven) {
  const auto rows = procedure_catalogue();
  // Turns a look-up into a row number by subtracting pointers, which is valid only because
  // find_procedure points into the same array that procedure_catalogue() exposes. No match becomes
  // -1.
  auto row_of = [&](std::string_view name) -> long {
    const ProcedureInfo* p = find_procedure(name);
    return p == nullptr ? -1 : static_cast<long>(p - rows.data());
  };
  // The numbers are positions in the catalogue, so inserting or reordering rows shifts them; 99 is
  // the last of the 100 rows.
  const std::vector<std::pair<std::string_view, long>> cases = {
      {"pagerank", 0},
      {"PAGERANK", 0},
      {"PageRank", 0},
      {"betweenness_centrality", 1},
      // The canonical name holds capitals; any case of it finds the row.
      {"db.relationshiptypes", 81},
      {"DB.RELATIONSHIPTYPES", 81},
      // An alias that is also the start of another name: the first matching row wins.
      {"transitivity", 11},
      {"transitivity_violation", 25},
      {"coreness", 8},
      {"db.cdc.query", 99},
      // No trimming, no prefix removal, no folding outside ASCII.
      {" pagerank", -1},
      {"pagerank ", -1},
      {"tovlex.pagerank", -1},
      {"db.schema.nodetypepropertiés", -1},
      {"", -1},
  };
  for (const auto& [name, row] : cases) EXPECT_EQ(row_of(name), row) << name;
  EXPECT_EQ(rows[81].name, "db.relationshipTypes");
  EXPECT_EQ(rows[23].yield_columns.size(), 9u);
}

// Only a leading "tovlex." with its dot is removed, and only once, so "tovlex.tovlex.pagerank"
// keeps its second prefix and "tovlex" alone stays whole.
TEST(ProcedureCatalogue, WrittenNamesAreLoweredOnceAndLoseOnePrefix) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"TOVLEX.List_Procedures", "list_procedures"},
      {"Tovlex.nosuch", "nosuch"},
      {"tovlex.tovlex.pagerank", "tovlex.pagerank"},
      {"xtovlex.pagerank", "xtovlex.pagerank"},
      {"tovlex", "tovlex"},
      // Full Unicode lower-casing, not ASCII folding: the Kelvin sign becomes "k".
      {"\u212A_CORE", "k_core"},
      {"DB.ÉTAT", "db.état"},
  };
  for (const auto& [written, lowered] : cases) {
    EXPECT_EQ(lowered_procedure_name(written), lowered) << written;
  }
  // find_procedure folds ASCII only, so the Kelvin sign finds "k_core" only if the name is fully
  // lowered before the look-up. The assertion stops the test before a null row is dereferenced.
  ASSERT_NE(resolve_procedure_name("\u212A_CORE"), nullptr);
  EXPECT_EQ(resolve_procedure_name("\u212A_CORE")->name, "k_core");
}

TEST(ProcedureCatalogue, EveryStateChangingNameIsACatalogueRow) {
  for (std::string_view name : MUTATING_PROCEDURES) {
    const ProcedureInfo* row = find_procedure(name);
    ASSERT_NE(row, nullptr) << name;
    // The look-up also accepts aliases and other letter case, so this equality is what holds the
    // list to canonical spellings.
    EXPECT_EQ(row->name, name);
    EXPECT_TRUE(is_mutating_procedure(*row)) << name;
  }
}

// Prefix, case and aliases are settled before the answer is given. A name that resolves to no row
// counts as not mutating, and "db.cdc.enabled" shows that a longer name does not match
// "db.cdc.enable".
TEST(ProcedureCatalogue, CallsMutateByTheRowTheirWrittenNameResolvesTo) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"table.upsert", true},
      {"Table.Upsert", true},
      {"tovlex.table.upsert", true},
      {"TOVLEX.DB.CDC.ENABLE", true},
      {"db.text_index.build", true},
      {"db.node_embeddings.list", false},
      {"db.node_embeddings.query", false},
      {"db.cdc.status", false},
      {"db.cdc.query", false},
      {"list_procedures", false},
      {"nosuch", false},
      {"db.cdc.enabled", false},
  };
  for (const auto& [written, mutates] : cases) {
    EXPECT_EQ(procedure_call_mutates(written), mutates) << written;
  }
}

}  // namespace
}  // namespace tovlex::cypher
