/*
 * Decodes an input line strictly first and, only when that gives a decode error, tries a lenient
 * second reading for tool calls listed in the rescan table. Requests leave decode with their raw
 * text in the extension map, where the tool handlers look for it. The serving callback holds a
 * pointer to this object, which must therefore outlive the serve loop.
 */
#include "mcp_server/raw_stdio.h"

#include <utility>

#include "engine/util/utf8.h"
#include "mcp_server/json_raw_scan.h"

namespace tovlex::mcp_server {

namespace jsonrpc = quillet::jsonrpc;
namespace line_codec = quillet::line_codec;

std::optional<std::shared_ptr<const std::string>> line_to_shared_str(std::string_view bytes) {
  // The carriage return goes before the byte-order mark, and the UTF-8 check sees only what is
  // left. Just one carriage return is taken, so a line ending in two keeps the first.
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::make_shared<const std::string>(bytes);
}

// A null table becomes an empty one, so table_ can be dereferenced without a check and no tool
// qualifies for the lenient re-read. A null order stays null and turns tickets off.
QueryAwareStdio::QueryAwareStdio(int input_fd, int output_fd,
                                 std::shared_ptr<const RawRescanTable> table,
                                 std::shared_ptr<ArrivalOrder> order)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      table_(table ? std::move(table) : std::make_shared<const RawRescanTable>()),
      order_(std::move(order)) {}

void QueryAwareStdio::take_ticket(jsonrpc::Request& request) const {
  if (order_ && request.method == "tools/call") request.extensions.insert(order_->arrive());
}

std::optional<std::string> QueryAwareStdio::rescan_line(std::string_view text,
                                                        const std::vector<std::string>& key_path) {
  return mcp_server::rescan_line(text, key_path);
}

std::optional<jsonrpc::Message> QueryAwareStdio::peek_tool_call(std::string_view text,
                                                                const RawRescanTable& table) {
  // Pass 1 only makes the line readable enough to see which tool it calls.
  const std::optional<std::string> readable = rescan_line(text, {});
  if (!readable) return std::nullopt;
  jsonrpc::Json value;
  try {
    // The scan can let through text that is still not valid JSON; the exception then becomes an
    // empty result, and decode keeps the error it already has.
    value = jsonrpc::parse_json(*readable);
  } catch (const jsonrpc::Json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto method = value.find("method");
  if (method == value.end() || !method->is_string() || *method != "tools/call") {
    return std::nullopt;
  }
  const auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return std::nullopt;
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return std::nullopt;
  const auto entry = table.find(name->get_ref<const std::string&>());
  if (entry == table.end()) return std::nullopt;
  // Pass 2 rewrites only the tool's parameters, so a number beyond range anywhere else in the
  // message still refuses the line.
  const std::optional<std::string> rewritten = rescan_line(text, entry->second);
  if (!rewritten) return std::nullopt;
  // The rewritten line goes through the ordinary codec, so a rescued call meets the same message
  // checks as one decoded at the first try.
  line_codec::Decoded decoded = line_codec::decode_line(*rewritten);
  if (auto* message = std::get_if<jsonrpc::Message>(&decoded)) return std::move(*message);
  return std::nullopt;
}

line_codec::Decoded QueryAwareStdio::decode(std::string_view line, bool final) const {
  if (final && !is_valid_utf8(line)) {
    // A last line that cannot be taken as text at all; the client hears of it.
    return line_codec::refuse_line(line, line_codec::ErrorCategory::Io,
                                   "stream did not contain valid UTF-8");
  }
  line_codec::Decoded decoded = line_codec::decode_line(line);
  if (auto* message = std::get_if<jsonrpc::Message>(&decoded)) {
    if (auto* request = std::get_if<jsonrpc::Request>(message)) {
      auto text = line_to_shared_str(line);
      if (!text) {
        // A request is refused rather than delivered without its raw text, since the query routes
        // would take a missing line to mean that there is nothing to check.
        return line_codec::refuse_line(line, line_codec::ErrorCategory::Io,
                                       "stream did not contain valid UTF-8");
      }
      request->extensions.insert(RawRequestLine{std::move(*text), false});
      take_ticket(*request);
    }
    return decoded;
  }
  // A line the codec wants skipped is not an error and passes through unchanged.
  if (std::holds_alternative<line_codec::DecodeError>(decoded)) {
    if (auto fallback = line_to_shared_str(line)) {
      if (auto message = peek_tool_call(**fallback, *table_)) {
        if (auto* request = std::get_if<jsonrpc::Request>(&*message)) {
          // With 1e999 under the tool's key path, the message now holds 0 while this text still
          // holds 1e999; the true flag tells the two cases apart.
          request->extensions.insert(RawRequestLine{std::move(*fallback), true});
          take_ticket(*request);
        }
        return std::move(*message);
      }
    }
  }
  // When the re-read fails, the first decode error stands, so the client is told about the line it
  // sent and not about the rewritten one.
  return decoded;
}

quillet::ServeResult QueryAwareStdio::serve(std::shared_ptr<quillet::RequestHandler> handler,
                                            quillet::ServeOptions options) const {
  options.decode = [this](std::string_view line, bool final) { return decode(line, final); };
  return quillet::serve(std::move(handler), input_fd_, output_fd_, std::move(options));
}

}  // namespace tovlex::mcp_server
