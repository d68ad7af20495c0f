#include "quillet/server/line_codec.h"

#include "quillet/response_budget.h"

namespace tovlex::quillet::line_codec {
namespace {

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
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
  if (response_budget::nesting_depth(line, kMaxLineDepth) > kMaxLineDepth) {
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
