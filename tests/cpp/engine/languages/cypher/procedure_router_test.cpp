// The parse-time routing of db.embeddings.* and db.text_index.* to their node or relationship
// procedure, chosen by the literal `entity` argument.
#include "engine/languages/cypher/parser/procedure_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Holds the parts of a parsed CALL that routing can change: the procedure name and the parameter
// keys, in call order. Argument values are dropped, so these cases say nothing about them.
struct Routed {
  std::string name;
  std::vector<std::string> keys;
};

// Goes through parse_query instead of calling the router, so a case also proves that the parser
// applies the routing by itself.
Routed routed(const std::string& text) {
  const CypherQuery q = parse_query(text);
  // The text must open with a CALL clause: at(0) throws on an empty clause list, but the pointer
  // from as<> is used unchecked.
  const CallClause& call = q.clauses.at(0).as<Clause::Call>()->clause;
  Routed out{call.procedure_name, {}};
  for (const CallParameter& p : call.parameters) out.keys.push_back(p.name);
  return out;
}

// Generic names match in any letter case and come out in lower case. A missing `entity` means
// node, so DB.Embeddings.SET without one becomes db.node_embeddings.set.
TEST(ProcedureRouter, GenericNamesTakeTheFormTheirEntityChooses) {
  const std::vector<std::pair<const char*, Routed>> cases = {
      {"CALL db.embeddings.set({entity: 'relationship', type: 'R', text_column: 'body', entries: $e})",
       {"db.relationship_embeddings.set", {"type", "text_column", "entries"}}},
      {"CALL DB.Embeddings.SET({type: 'T', entries: $e})",
       {"db.node_embeddings.set", {"type", "entries"}}},
      {"CALL db.embeddings.list({type: 'T', entity: 'node'})", {"db.node_embeddings.list", {"type"}}},
      {"CALL db.text_index.build({entity: 'relationship', type: 'R', text_column: 't'})",
       {"db.relationship_text_index.build", {"type", "text_column"}}},
      {"CALL db.text_index.list()", {"db.node_text_index.list", {}}},
      // The module prefix does not let a generic name slip past the router.
      {"CALL tovlex.db.embeddings.query({entity: 'relationship', top_k: 3})",
       {"db.relationship_embeddings.query", {"top_k"}}},
      {"CALL TOVLEX.DB.TEXT_INDEX.LIST({entity: 'relationship'})",
       {"db.relationship_text_index.list", {}}},
      // Only the first `entity` is read and removed.
      {"CALL db.embeddings.drop({entity: 'relationship', entity: 'node'})",
       {"db.relationship_embeddings.drop", {"entity"}}},
      // A key neither side accepts is left for the procedure to refuse.
      {"CALL db.embeddings.drop({typo: 1})", {"db.node_embeddings.drop", {"typo"}}},
      // Other names keep their spelling and their arguments.
      {"CALL db.embeddings.sets({entity: 'node'})", {"db.embeddings.sets", {"entity"}}},
      {"CALL Db.Node_Embeddings.List({entity: 'node'})", {"Db.Node_Embeddings.List", {"entity"}}},
      {"CALL list_procedures()", {"list_procedures", {}}},
  };
  for (const auto& [text, expected] : cases) {
    const Routed got = routed(text);
    EXPECT_EQ(got.name, expected.name) << text;
    // Vector equality checks order too: taking out `entity` must leave the other keys in sequence,
    // whether it stood first or last.
    EXPECT_EQ(got.keys, expected.keys) << text;
  }
}

TEST(ProcedureRouter, RefusalsAreSyntaxErrorsAtTheClosingParenthesis) {
  // Four different mistakes share this text. The value is compared with its letter case, unlike
  // the procedure name, and 'rel' + 'ationship' is refused because it is an expression, although
  // it would evaluate to an accepted word.
  const std::string entity_text =
      "CALL db.embeddings.set: 'entity' must be the string literal 'node' or 'relationship' "
      "(omit it for 'node'); the route is chosen before any parameter is bound";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CALL db.embeddings.set({entity: 'Relationship'})", entity_text},
      {"CALL db.embeddings.set({entity: $e})", entity_text},
      {"CALL db.embeddings.set({entity: 1})", entity_text},
      {"CALL db.embeddings.set({entity: 'rel' + 'ationship'})", entity_text},
      {"CALL db.embeddings.embed({entity: 'relationship', nodes: $n})",
       "CALL db.embeddings.embed: `nodes` belongs to entity:'node'; this call routes to "
       "entity:'relationship' (db.relationship_embeddings.embed)"},
      {"CALL db.embeddings.remove({relationships: $r})",
       "CALL db.embeddings.remove: `relationships` belongs to entity:'relationship'; this call "
       "routes to entity:'node' (db.node_embeddings.remove)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_query(text);
      // Without this, a text that parses would skip the catch block and pass unnoticed.
      ADD_FAILURE() << "no error for " << text;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax) << text;
      // Only the first line of the message is compared. When there is no newline, find gives npos
      // and substr keeps the whole message.
      EXPECT_EQ(e.message().substr(0, e.message().find('\n')), message) << text;
      EXPECT_EQ(e.line(), 1u) << text;
      // rfind counts from 0 and columns from 1. In the `entity: 1` case the last parenthesis is at
      // offset 34, so the column is 35. Byte offsets serve as columns because the texts are plain
      // ASCII.
      EXPECT_EQ(e.column(), std::string_view(text).rfind(')') + 1) << text;
    }
  }
}

TEST(ProcedureRouter, EveryRoutedFormIsACatalogueRowWithItsKeys) {
  for (std::string_view generic : {"db.embeddings.", "db.text_index."}) {
    for (const ProcedureInfo& row : procedure_catalogue()) {
      if (!row.name.starts_with(generic)) continue;
      const std::string suffix(row.name.substr(generic.size()));
      for (std::string_view entity : {"node", "relationship"}) {
        // The router rewrites the name in place, so each entity starts from a new copy of the
        // generic name and a new parameter list.
        std::string name(row.name);
        std::vector<CallParameter> params;
        params.push_back(CallParameter{"entity", Expression::Literal{Value::string(entity)}});
        ASSERT_FALSE(route_procedure_alias(name, params)) << row.name;
        // This has to be an ASSERT, since the next line dereferences the lookup's result.
        ASSERT_NE(find_procedure(name), nullptr) << name;
        EXPECT_EQ(find_procedure(name)->name, name);
        EXPECT_TRUE(store_procedure_accepted_keys(name)) << name;
        EXPECT_TRUE(name.ends_with("." + suffix)) << name;
      }
    }
  }
  // The counter-check: a generic name has no key list of its own, and neither has a procedure
  // outside these families, so the lookup in the loop can really fail.
  EXPECT_FALSE(store_procedure_accepted_keys("db.embeddings.set"));
  EXPECT_FALSE(store_procedure_accepted_keys("pagerank"));
}

}  // namespace
}  // namespace tovlex::cypher
