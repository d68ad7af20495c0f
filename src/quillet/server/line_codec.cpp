#include "quillet/server/line_codec.h"


namespace tovlex::quillet::line_codec {
namespace {

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The deepest nesting of arrays and objects outside strings, counted up to just past `limit`.
// Malformed text is left to the reader, which reports it properly.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the bracket adds nothing
// for a reader of the log.
std::string reader_text(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

Decoded decode_line(std::string_view line) {
  if (blank(line)) return Skip{};
  if (nesting_depth(line, kMaxLineDepth) > kMaxLineDepth) {
    return DecodeError{ErrorCategory::Syntax, "recursion limit exceeded"};
  }
  jsonrpc::Json value;
  try {
    value = jsonrpc::Json::parse(line);
  } catch (const jsonrpc::Json::parse_error& e) {
    // A reader that stopped at the end of the text wanted more of it.
    const bool at_end = e.byte >= line.size();
    return DecodeError{at_end ? ErrorCategory::Eof : ErrorCategory::Syntax, reader_text(e)};
  } catch (const jsonrpc::Json::exception& e) {
    // Numbers beyond the range of a double.
    return DecodeError{ErrorCategory::Syntax, reader_text(e)};
  }
  auto message = jsonrpc::from_json(std::move(value));
  if (!message) {
    return DecodeError{ErrorCategory::Data, "data did not match any variant of JSON-RPC message"};
  }
  return std::move(*message);
}

jsonrpc::Message invalid_request_reply() {
  return jsonrpc::ErrorResponse{std::nullopt,
                                jsonrpc::ErrorObject{jsonrpc::kInvalidRequest, "Invalid request", {}}};
}

std::string encode_line(const jsonrpc::Message& message) {
  // Texts that are not UTF-8 are written with U+FFFD for the bad bytes, as the response budget
  // measures them.
  std::string out = jsonrpc::to_json(message).dump(-1, ' ', false, jsonrpc::Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

}  // namespace tovlex::quillet::line_codec
