// Refusals of the plan-time schema and scope checks: a Schema engine error that also tells which
// check failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/util/error.h"

namespace tovlex::cypher {

enum class SchemaErrorKind : std::uint8_t {
  UnknownProperty = 0,
  UnknownNodeType = 1,
  UndefinedVariable = 2,
};

class SchemaError : public EngineError {
 public:
  SchemaError(SchemaErrorKind kind, std::string message)
      : EngineError(EngineError::schema(std::move(message))), schema_kind_(kind) {}
  SchemaErrorKind schema_kind() const noexcept { return schema_kind_; }

 private:
  SchemaErrorKind schema_kind_;
};

// The check kind of a Schema error raised by these checks; nothing for any other error.
inline std::optional<SchemaErrorKind> schema_error_kind(const EngineError& e) {
  if (const auto* s = dynamic_cast<const SchemaError*>(&e)) return s->schema_kind();
  return std::nullopt;
}

}  // namespace tovlex::cypher
