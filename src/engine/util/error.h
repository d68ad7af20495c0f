// The engine's error types.
//
// EngineError is thrown for every failure a user can cause or fix (bad input, missing files,
// limits, conflicts). It carries a stable kind, the parts of its message and, for Cypher
// syntax and execution errors, a source position. what() is the display text that every front
// end shows. The binding, the command line and the MCP server catch it at their boundary.
//
// InternalError is thrown when an invariant of the engine itself breaks (TOVLEX_CHECK). It never
// signals bad input.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

enum class ErrorKind : std::uint8_t {
  CypherSyntax,
  CypherTimeout,
  CypherExecution,
  CypherTypeMismatch,
  Cancelled,
  Schema,
  Validation,
  ConstraintViolation,
  ConstraintCreationFailed,
  TransactionConflict,
  Expr,
  NodeNotFound,
  ConnectionNotFound,
  PropertyNotFound,
  FileNotFound,
  FileFormat,
  FileIo,
  LoadMemoryLimit,
  InvalidArgument,         // (name, expected, found)
  InvalidArgumentMessage,  // a message of its own
  MissingArgument,
  InternerCollision,
  Internal,
};

inline constexpr int kErrorKindCount = 23;

// The stable machine-readable code of a kind ("CypherSyntax", "InvalidArgument", "Internal", ...).
// Cancelled has the code "Cancelled"; the Python boundary turns it into KeyboardInterrupt.
std::string_view error_code(ErrorKind kind) noexcept;

// The kind of an operating-system I/O failure.
enum class IoKind : std::uint8_t {
  NotFound,
  WouldBlock,
  InvalidInput,
  InvalidData,
  OutOfMemory,
  UnexpectedEof,
  PermissionDenied,
  Other,
};

std::string_view io_kind_name(IoKind kind) noexcept;
// Maps an errno value to its I/O kind.
IoKind io_kind_from_errno(int err) noexcept;

class EngineError : public std::exception {
 public:
  ErrorKind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept { return error_code(kind_); }
  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // The variant's own message (the part a front end may show without the prefix).
  const std::string& message() const noexcept { return message_; }

  // Source position, 1-based. A syntax error may know its line and not its column; an
  // execution error has both or neither.
  std::optional<std::uint32_t> line() const noexcept { return line_; }
  std::optional<std::uint32_t> column() const noexcept { return column_; }

  // Only for FileIo (and I/O failures reported under other kinds): what the OS said.
  std::optional<IoKind> io_kind() const noexcept { return io_kind_; }

  // Only for CypherTimeout.
  std::uint64_t elapsed_ms() const noexcept { return a_num_; }
  std::uint64_t limit_ms() const noexcept { return b_num_; }

  // The remaining fields, by kind:
  //   CypherTypeMismatch: context, expected, found
  //   NodeNotFound: node type, id
  //   PropertyNotFound: property, owner
  //   FileFormat: what (file or format), message
  //   InvalidArgument: name, expected, found
  //   InternerCollision: hash, existing name, new name
  //   Internal: location, message
  //   TransactionConflict: began-at and now-at versions (numbers)
  const std::string& field(int i) const noexcept { return fields_[i]; }
  std::uint64_t began_version() const noexcept { return a_num_; }
  std::uint64_t now_version() const noexcept { return b_num_; }

  // ---- constructors, one per kind ----
  static EngineError cypher_syntax(std::string message, std::optional<std::uint32_t> line = {},
                                   std::optional<std::uint32_t> column = {});
  static EngineError cypher_timeout(std::string message, std::uint64_t elapsed_ms,
                                    std::uint64_t limit_ms);
  static EngineError cypher_execution(std::string message);
  static EngineError cypher_execution_at(std::string message, std::uint32_t line,
                                         std::uint32_t column);
  static EngineError type_mismatch(std::string context, std::string expected, std::string found);
  static EngineError cancelled();
  static EngineError schema(std::string message);
  static EngineError validation(std::string message);
  static EngineError constraint_violation(std::string message);
  static EngineError constraint_creation_failed(std::string message);
  static EngineError transaction_conflict(std::uint64_t began, std::uint64_t now);
  static EngineError expr(std::string message);
  static EngineError node_not_found(std::string node_type, std::string id);
  static EngineError connection_not_found(std::string connection_type);
  static EngineError property_not_found(std::string property, std::string owner);
  static EngineError file_not_found(std::string path);
  static EngineError file_format(std::string what, std::string message);
  static EngineError file_io(std::string message, IoKind io_kind = IoKind::Other);
  // "{} '{}': {}" — an operation on a path failed with an OS error.
  static EngineError io(std::string_view operation, std::string_view path, int err);
  static EngineError load_memory_limit(std::string message);
  static EngineError invalid_argument(std::string name, std::string expected, std::string found);
  static EngineError invalid_argument(std::string message);
  static EngineError missing_argument(std::string name);
  static EngineError interner_collision(std::string at, std::string existing, std::string incoming);
  static EngineError internal(std::string location, std::string message);

  // A copy of this error with another message (the kind and position stay).
  EngineError with_message(std::string message) const;

 private:
  EngineError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  void render();

  ErrorKind kind_;
  std::string message_;
  std::string fields_[3];
  std::string display_;
  std::optional<std::uint32_t> line_;
  std::optional<std::uint32_t> column_;
  std::optional<IoKind> io_kind_;
  std::uint64_t a_num_ = 0;
  std::uint64_t b_num_ = 0;
};

// A broken invariant of the engine: a bug, never bad input.
class InternalError : public std::exception {
 public:
  InternalError(std::string location, std::string message);
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& location() const noexcept { return location_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string location_;
  std::string message_;
  std::string display_;
};

[[noreturn]] void throw_internal(const char* file, int line, std::string message);

}  // namespace tovlex

#define TOVLEX_CHECK(cond, msg)                                \
  do {                                                         \
    if (!(cond)) ::tovlex::throw_internal(__FILE__, __LINE__, (msg)); \
  } while (0)
