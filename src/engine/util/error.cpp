#include "engine/util/error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tovlex {

std::string_view error_code(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::CypherSyntax: return "CypherSyntax";
    case ErrorKind::CypherTimeout: return "CypherTimeout";
    case ErrorKind::CypherExecution: return "CypherExecution";
    case ErrorKind::CypherTypeMismatch: return "CypherTypeMismatch";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Schema: return "Schema";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::ConstraintViolation: return "ConstraintViolation";
    case ErrorKind::ConstraintCreationFailed: return "ConstraintCreationFailed";
    case ErrorKind::TransactionConflict: return "TransactionConflict";
    case ErrorKind::Expr: return "Expr";
    case ErrorKind::NodeNotFound: return "NodeNotFound";
    case ErrorKind::ConnectionNotFound: return "ConnectionNotFound";
    case ErrorKind::PropertyNotFound: return "PropertyNotFound";
    case ErrorKind::FileNotFound: return "FileNotFound";
    case ErrorKind::FileFormat: return "FileFormat";
    case ErrorKind::FileIo: return "FileIo";
    case ErrorKind::LoadMemoryLimit: return "LoadMemoryLimit";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::InvalidArgumentMessage: return "InvalidArgument";
    case ErrorKind::MissingArgument: return "MissingArgument";
    case ErrorKind::InternerCollision: return "Internal";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "not found";
    case IoKind::WouldBlock: return "would block";
    case IoKind::InvalidInput: return "invalid input";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ENOMEM: return IoKind::OutOfMemory;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    default: return IoKind::Other;
  }
}

void EngineError::render() {
  const std::string& m = message_;
  switch (kind_) {
    case ErrorKind::CypherSyntax:
      display_ = (line_ && column_)
                     ? fmt::format("Cypher syntax error at line {}, col {}: {}", *line_, *column_, m)
                     : fmt::format("Cypher syntax error: {}", m);
      break;
    case ErrorKind::CypherTimeout:
      display_ = b_num_ != 0 ? fmt::format("{} (elapsed {}ms, limit {}ms)", m, a_num_, b_num_) : m;
      break;
    case ErrorKind::CypherExecution:
      display_ = (line_ && column_) ? fmt::format("Cypher execution error at line {}, col {}: {}",
                                                  *line_, *column_, m)
                                    : fmt::format("Cypher execution error: {}", m);
      break;
    case ErrorKind::CypherTypeMismatch:
      display_ = fmt::format("Cypher type mismatch in {}: expected {}, found {}", fields_[0],
                             fields_[1], fields_[2]);
      break;
    case ErrorKind::Cancelled: display_ = "Query cancelled"; break;
    case ErrorKind::Schema: display_ = fmt::format("Schema error: {}", m); break;
    case ErrorKind::Validation: display_ = fmt::format("Validation error: {}", m); break;
    case ErrorKind::ConstraintViolation:
    case ErrorKind::ConstraintCreationFailed: display_ = m; break;
    case ErrorKind::TransactionConflict:
      display_ = fmt::format(
          "Transaction conflict: the graph was modified since begin() (began at version {}, now at "
          "version {}), so this transaction's changes are based on a stale snapshot and were not "
          "applied. Retry the transaction — re-run the work against a fresh begin().",
          a_num_, b_num_);
      break;
    case ErrorKind::Expr: display_ = fmt::format("Expression error: {}", m); break;
    case ErrorKind::NodeNotFound:
      display_ = fmt::format("Node not found: {} with id {}", fields_[0], fields_[1]);
      break;
    case ErrorKind::ConnectionNotFound:
      display_ = fmt::format("Connection type not found: {}", m);
      break;
    case ErrorKind::PropertyNotFound:
      display_ = fmt::format("Property '{}' not found on {}", fields_[0], fields_[1]);
      break;
    case ErrorKind::FileNotFound: display_ = fmt::format("File not found: {}", m); break;
    case ErrorKind::FileFormat:
      display_ = fmt::format("File format error ({}): {}", fields_[0], fields_[1]);
      break;
    case ErrorKind::FileIo: display_ = fmt::format("File I/O error: {}", m); break;
    case ErrorKind::LoadMemoryLimit:
      display_ = fmt::format("Load refused by the memory ceiling: {}", m);
      break;
    case ErrorKind::InvalidArgument:
      display_ = fmt::format("Invalid argument '{}': expected {}, found {}", fields_[0], fields_[1],
                             fields_[2]);
      break;
    case ErrorKind::InvalidArgumentMessage:
      display_ = fmt::format("Invalid argument: {}", m);
      break;
    case ErrorKind::MissingArgument:
      display_ = fmt::format("Missing required argument: {}", m);
      break;
    case ErrorKind::InternerCollision:
      display_ = fmt::format("InternedKey hash collision at {}: '{}' conflicts with '{}'",
                             fields_[0], fields_[1], fields_[2]);
      break;
    case ErrorKind::Internal:
      display_ = fmt::format("Internal error at {}: {}", fields_[0], fields_[1]);
      break;
  }
}

#define TOVLEX_MAKE(kind, msg) EngineError e(ErrorKind::kind, (msg))

EngineError EngineError::cypher_syntax(std::string message, std::optional<std::uint32_t> line,
                                       std::optional<std::uint32_t> column) {
  TOVLEX_MAKE(CypherSyntax, std::move(message));
  e.line_ = line;
  e.column_ = column;
  e.render();
  return e;
}

EngineError EngineError::cypher_timeout(std::string message, std::uint64_t elapsed_ms,
                                        std::uint64_t limit_ms) {
  TOVLEX_MAKE(CypherTimeout, std::move(message));
  e.a_num_ = elapsed_ms;
  e.b_num_ = limit_ms;
  e.render();
  return e;
}

EngineError EngineError::cypher_execution(std::string message) {
  TOVLEX_MAKE(CypherExecution, std::move(message));
  e.render();
  return e;
}

EngineError EngineError::cypher_execution_at(std::string message, std::uint32_t line,
                                             std::uint32_t column) {
  TOVLEX_MAKE(CypherExecution, std::move(message));
  e.line_ = line;
  e.column_ = column;
  e.render();
  return e;
}

EngineError EngineError::type_mismatch(std::string context, std::string expected,
                                       std::string found) {
  TOVLEX_MAKE(CypherTypeMismatch, std::string());
  e.fields_[0] = std::move(context);
  e.fields_[1] = std::move(expected);
  e.fields_[2] = std::move(found);
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::cancelled() {
  TOVLEX_MAKE(Cancelled, "Query cancelled");
  e.render();
  return e;
}

#define TOVLEX_SIMPLE(fn, kind)                   \
  EngineError EngineError::fn(std::string message) { \
    TOVLEX_MAKE(kind, std::move(message));        \
    e.render();                                   \
    return e;                                     \
  }
TOVLEX_SIMPLE(schema, Schema)
TOVLEX_SIMPLE(validation, Validation)
TOVLEX_SIMPLE(constraint_violation, ConstraintViolation)
TOVLEX_SIMPLE(constraint_creation_failed, ConstraintCreationFailed)
TOVLEX_SIMPLE(expr, Expr)
TOVLEX_SIMPLE(connection_not_found, ConnectionNotFound)
TOVLEX_SIMPLE(file_not_found, FileNotFound)
TOVLEX_SIMPLE(load_memory_limit, LoadMemoryLimit)
TOVLEX_SIMPLE(invalid_argument, InvalidArgumentMessage)
TOVLEX_SIMPLE(missing_argument, MissingArgument)
#undef TOVLEX_SIMPLE

EngineError EngineError::transaction_conflict(std::uint64_t began, std::uint64_t now) {
  TOVLEX_MAKE(TransactionConflict, std::string());
  e.a_num_ = began;
  e.b_num_ = now;
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::node_not_found(std::string node_type, std::string id) {
  TOVLEX_MAKE(NodeNotFound, std::string());
  e.fields_[0] = std::move(node_type);
  e.fields_[1] = std::move(id);
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::property_not_found(std::string property, std::string owner) {
  TOVLEX_MAKE(PropertyNotFound, std::string());
  e.fields_[0] = std::move(property);
  e.fields_[1] = std::move(owner);
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::file_format(std::string what, std::string message) {
  TOVLEX_MAKE(FileFormat, message);
  e.fields_[0] = std::move(what);
  e.fields_[1] = std::move(message);
  e.io_kind_ = IoKind::InvalidData;
  e.render();
  return e;
}

EngineError EngineError::file_io(std::string message, IoKind io_kind) {
  TOVLEX_MAKE(FileIo, std::move(message));
  e.io_kind_ = io_kind;
  e.render();
  return e;
}

EngineError EngineError::io(std::string_view operation, std::string_view path, int err) {
  std::string msg = fmt::format("{} '{}': {}", operation, path, std::strerror(err));
  if (err == ENOENT) {
    TOVLEX_MAKE(FileNotFound, std::string(path));
    e.io_kind_ = IoKind::NotFound;
    e.render();
    return e;
  }
  return file_io(std::move(msg), io_kind_from_errno(err));
}

EngineError EngineError::invalid_argument(std::string name, std::string expected,
                                          std::string found) {
  TOVLEX_MAKE(InvalidArgument, std::string());
  e.fields_[0] = std::move(name);
  e.fields_[1] = std::move(expected);
  e.fields_[2] = std::move(found);
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::interner_collision(std::string at, std::string existing,
                                            std::string incoming) {
  TOVLEX_MAKE(InternerCollision, std::string());
  e.fields_[0] = std::move(at);
  e.fields_[1] = std::move(existing);
  e.fields_[2] = std::move(incoming);
  e.render();
  e.message_ = e.display_;
  return e;
}

EngineError EngineError::internal(std::string location, std::string message) {
  TOVLEX_MAKE(Internal, message);
  e.fields_[0] = std::move(location);
  e.fields_[1] = std::move(message);
  e.render();
  return e;
}

#undef TOVLEX_MAKE

EngineError EngineError::with_message(std::string message) const {
  EngineError e = *this;
  e.message_ = std::move(message);
  if (kind_ == ErrorKind::FileFormat || kind_ == ErrorKind::Internal) e.fields_[1] = e.message_;
  e.render();
  return e;
}

InternalError::InternalError(std::string location, std::string message)
    : location_(std::move(location)), message_(std::move(message)) {
  display_ = fmt::format("Internal error at {}: {}", location_, message_);
}

void throw_internal(const char* file, int line, std::string message) {
  throw InternalError(fmt::format("{}:{}", file, line), std::move(message));
}

}  // namespace tovlex
