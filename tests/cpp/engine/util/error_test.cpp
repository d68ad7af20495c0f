/*
 * Builds engine errors through their factory functions and pins what callers can observe: the
 * code, the full display text, the position and the I/O kind. One table covers codes and texts,
 * and smaller tests cover details a text can hide. The last test checks that a failed internal
 * check throws with its message and source location.
 */
#include "engine/util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// One row of the table: an error already built, with the code and the complete text it must give.
struct Case {
  EngineError err;
  const char* code;
  const char* display;
};

TEST(EngineError, DisplayTextsAndCodes) {
  // Optional parts drop out whole. A syntax error with a line but no column shows no position at
  // all, and a timeout with limit 0 omits the elapsed time too. Constraint errors show their
  // message with no prefix, and an interner collision shares the code Internal with plain internal
  // errors.
  const Case cases[] = {
      {EngineError::cypher_syntax("Unexpected token", 3, 5), "CypherSyntax",
       "Cypher syntax error at line 3, col 5: Unexpected token"},
      {EngineError::cypher_syntax("Unexpected token", 3, std::nullopt), "CypherSyntax",
       "Cypher syntax error: Unexpected token"},
      {EngineError::cypher_timeout("Query timed out", 12, 10), "CypherTimeout",
       "Query timed out (elapsed 12ms, limit 10ms)"},
      {EngineError::cypher_timeout("Query timed out", 12, 0), "CypherTimeout", "Query timed out"},
      {EngineError::cypher_execution("boom"), "CypherExecution", "Cypher execution error: boom"},
      {EngineError::cypher_execution_at("boom", 1, 2), "CypherExecution",
       "Cypher execution error at line 1, col 2: boom"},
      {EngineError::type_mismatch("+", "Int64", "String"), "CypherTypeMismatch",
       "Cypher type mismatch in +: expected Int64, found String"},
      {EngineError::cancelled(), "Cancelled", "Query cancelled"},
      {EngineError::schema("x"), "Schema", "Schema error: x"},
      {EngineError::validation("x"), "Validation", "Validation error: x"},
      {EngineError::constraint_violation("dup"), "ConstraintViolation", "dup"},
      {EngineError::constraint_creation_failed("dup"), "ConstraintCreationFailed", "dup"},
      {EngineError::transaction_conflict(4, 6), "TransactionConflict",
       "Transaction conflict: the graph was modified since begin() (began at version 4, now at "
       "version 6), so this transaction's changes are based on a stale snapshot and were not "
       "applied. Retry the transaction — re-run the work against a fresh begin()."},
      {EngineError::expr("x"), "Expr", "Expression error: x"},
      {EngineError::node_not_found("Person", "7"), "NodeNotFound",
       "Node not found: Person with id 7"},
      {EngineError::connection_not_found("KNOWS"), "ConnectionNotFound",
       "Connection type not found: KNOWS"},
      {EngineError::property_not_found("age", "Person"), "PropertyNotFound",
       "Property 'age' not found on Person"},
      {EngineError::file_not_found("/x"), "FileNotFound", "File not found: /x"},
      {EngineError::file_format("g.tvx", "bad header"), "FileFormat",
       "File format error (g.tvx): bad header"},
      {EngineError::file_io("disk full"), "FileIo", "File I/O error: disk full"},
      {EngineError::load_memory_limit("too big"), "LoadMemoryLimit",
       "Load refused by the memory ceiling: too big"},
      {EngineError::invalid_argument("k", "an integer", "'x'"), "InvalidArgument",
       "Invalid argument 'k': expected an integer, found 'x'"},
      {EngineError::invalid_argument("k must be positive"), "InvalidArgument",
       "Invalid argument: k must be positive"},
      {EngineError::missing_argument("path"), "MissingArgument", "Missing required argument: path"},
      {EngineError::interner_collision("0x1", "a", "b"), "Internal",
       "InternedKey hash collision at 0x1: 'a' conflicts with 'b'"},
      {EngineError::internal("f.cpp:1", "broken"), "Internal", "Internal error at f.cpp:1: broken"},
  };
  // The code check prints the expected text on failure, since the loop gives no other hint of
  // which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.code) << c.display;
    EXPECT_STREQ(c.err.what(), c.display);
  }
}

TEST(EngineError, PositionsAreKeptApart) {
  // The display text leaves out a line that has no column, but the accessor must still return it.
  auto e = EngineError::cypher_syntax("m", 3, std::nullopt);
  EXPECT_EQ(e.line(), 3u);
  EXPECT_FALSE(e.column().has_value());
  auto x = EngineError::cypher_execution("m");
  EXPECT_FALSE(x.line().has_value());
  EXPECT_FALSE(x.column().has_value());
}

TEST(EngineError, OsErrorsCarryTheirKind) {
  // The errno value picks both kinds: ENOENT becomes its own error kind, while EACCES stays a
  // general file error and is told apart only by its I/O kind.
  auto nf = EngineError::io("open", "/nope", ENOENT);
  EXPECT_EQ(nf.kind(), ErrorKind::FileNotFound);
  EXPECT_EQ(nf.io_kind(), IoKind::NotFound);
  auto perm = EngineError::io("open", "/root/x", EACCES);
  EXPECT_EQ(perm.kind(), ErrorKind::FileIo);
  EXPECT_EQ(perm.io_kind(), IoKind::PermissionDenied);
  EXPECT_STREQ(perm.what(), "File I/O error: open '/root/x': Permission denied");
}

TEST(InternalErrorTest, CheckThrowsWithLocation) {
  try {
    // FAIL() returns from the test without throwing, so the catch below cannot swallow a missing
    // throw.
    TOVLEX_CHECK(1 + 1 == 3, "arithmetic broke");
    FAIL() << "no throw";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "arithmetic broke");
    // Only the file name and colon are matched, so moving lines is harmless, but renaming this
    // file breaks the check.
    EXPECT_NE(e.location().find("error_test.cpp:"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovlex
