// The line codec of the MCP stdio transports: one JSON-RPC message per line, written as compact
// JSON (members in byte order of their keys) followed by a line feed.
//
// Decoding tells apart what a transport must treat differently: a message; a line to skip (an
// empty or blank line); and a JSON reading error with its category. A data error (well-formed
// JSON that is no JSON-RPC message) earns the client an "Invalid request" reply, and so does an
// I/O error, which the transport raises itself for input it cannot take as text (a final line
// that is not UTF-8). Syntax and end-of-data errors (not JSON at all, invalid UTF-8 inside the
// JSON, a number out of range, nesting deeper than kMaxLineDepth) are skipped without a word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/server/jsonrpc.h"

namespace tovlex::quillet::line_codec {

// Arrays and objects nested deeper than this are not read (the reader would need a stack as
// deep as the text is nested).
inline constexpr std::size_t kMaxLineDepth = 128;

enum class ErrorCategory : unsigned char { Syntax, Eof, Data, Io };

struct DecodeError {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string text;
};

// A blank line: nothing to deliver.
struct Skip {};

using Decoded = std::variant<jsonrpc::Message, Skip, DecodeError>;

// Decodes one line, given without its line feed (a trailing carriage return and a leading
// byte-order mark are allowed).
Decoded decode_line(std::string_view line);

// Whether an error earns the "Invalid request" reply rather than silence.
inline bool answered(const DecodeError& error) {
  return error.category == ErrorCategory::Data || error.category == ErrorCategory::Io;
}

// The reply to a line that was JSON but no message: code -32600 "Invalid request", no id.
jsonrpc::Message invalid_request_reply();

// One message as one line, line feed included. Bytes of a text that are not UTF-8 are written as
// U+FFFD, the way the response budget counts them.
std::string encode_line(const jsonrpc::Message& message);

}  // namespace tovlex::quillet::line_codec
