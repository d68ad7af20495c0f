// The line codec of the MCP stdio transports: one JSON-RPC message per line, written as compact
// JSON (members in byte order of their keys) followed by a line feed.
//
// Decoding tells apart what a transport must treat differently: a message; a line to skip (an
// empty or blank line); and a line that cannot be taken as a message, with its category and the
// error reply the client is owed:
// - a line that is not JSON at all: "Parse error" (-32700) without an id;
// - JSON the reader refuses (a number beyond the double range, a lone surrogate escape, invalid
//   UTF-8 inside a string, nesting deeper than kMaxLineDepth): an error that carries the request's
//   id when its envelope reads, "Invalid params" (-32602) when the fault lies past the envelope;
// - well-formed JSON that is no JSON-RPC message: "Invalid request" (-32600), with the id when
//   one can be read;
// - a message whose envelope repeats a key (a JSON reader would keep the last value without a
//   word): "Invalid request" (-32600) "duplicate field `…`" with a null id, since which id was
//   meant cannot be told; a request whose params object repeats a key: "Invalid params"
//   (-32602) "duplicate field `…`" with its id.
// Every reply that names no request carries "id": null.
// A notification gets no reply, as JSON-RPC has it; the transport logs the line and reads on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/server/jsonrpc.h"

namespace tovlex::quillet::line_codec {

// Arrays and objects nested deeper than this are not read (the reader would need a stack as
// deep as the text is nested).
inline constexpr std::size_t kMaxLineDepth = 128;

// The longest request line a server takes, line feed not counted (64 MiB). A server may be set
// to a lower limit; a longer line is refused with refuse_long_line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

enum class ErrorCategory : unsigned char { Syntax, Eof, Data, Io };

struct DecodeError {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string text;
  // The error response to write back; none for a notification.
  std::optional<jsonrpc::Message> reply;
};

// Attached to a tools/call request whose line repeats a key of its arguments object, or of the
// response options object inside it: a JSON reader keeps the last value without a word, so the
// argument readers learn of it here and refuse the call.
struct RepeatedArguments {
  std::optional<std::string> argument;  // the first key "arguments" repeats, in text order
  std::optional<std::string> response;  // the first key "arguments"."_response" repeats
  // The first key an object deeper inside "arguments" repeats (outside "_response"): a query's
  // parameter map, a tool's nested record.
  std::optional<std::string> nested;
};

// A blank line: nothing to deliver.
struct Skip {};

using Decoded = std::variant<jsonrpc::Message, Skip, DecodeError>;

// Decodes one line, given without its line feed (a trailing carriage return and a leading
// byte-order mark are allowed).
Decoded decode_line(std::string_view line);

// The error for a line that cannot be taken as a message: `reason` says why, and the reply is
// chosen from what can still be read of the line (see above). `line` may be only the start of
// a line that was cut off; an id read from it is still echoed.
DecodeError refuse_line(std::string_view line, ErrorCategory category, std::string reason);

// The reply to a line longer than `limit` bytes, of which `start` was read: "Invalid request"
// (-32600), with the request's id when the start shows it.
jsonrpc::Message refuse_long_line(std::string_view start, std::size_t limit);

// The message of the error a request gets when the server ran out of memory handling it.
inline constexpr std::string_view kOutOfMemoryText =
    "Internal error: the server ran out of memory handling this request; it was not carried out. "
    "A request that needs more memory than the server has fails the same way again: make it "
    "smaller (fewer or shorter arguments, a query that reads or returns less). Only when other "
    "requests were running at the same time may it succeed sent again alone";

// The reply to a request that could not be handled for want of memory: "Internal error"
// (-32603) with its id (with the id the envelope shows, when only that was read).
jsonrpc::Message out_of_memory_reply(const jsonrpc::RequestId& id);
struct Envelope;
jsonrpc::Message out_of_memory_reply(const Envelope& envelope);

// The reply to a line that was JSON but no message and names no request: code -32600
// "Invalid request", no id.
jsonrpc::Message invalid_request_reply();

// The top-level members of a line that is, or starts like, one JSON object, read without
// a nesting limit and without decoding the text of strings, so that a line the JSON reader refuses
// still shows its envelope.
struct Envelope {
  bool well_formed = false;  // the whole line is one JSON value (grammar only)
  bool object = false;       // its value is (or starts as) an object
  // The raw text of the scalar values of the members "jsonrpc", "id" and "method"; a compound
  // value or a missing member leaves them empty.
  std::optional<std::string_view> jsonrpc, id, method;
  bool has_id = false;  // an "id" member was seen, whatever its value
};
Envelope scan_envelope(std::string_view line);

// One message as one line, line feed included. Bytes of a text that are not UTF-8 are written as
// U+FFFD, the way the response budget counts them.
std::string encode_line(const jsonrpc::Message& message);
// The same, taking the message's values over; however it ends, what the message held is
// released without needing memory (an answer encoded while memory is short fails alone).
std::string encode_line(jsonrpc::Message&& message);

}  // namespace tovlex::quillet::line_codec
