// The graph server's stdio transport: JSON-RPC over standard input and output, one message per
// line, on the framework's serve loop, message model and line codec.
//
// What it adds to a plain line transport:
// - every incoming request carries the exact text of its line (RawRequestLine), from which the
//   query tools decode their parameters without a JSON reader's losses (number spellings kept,
//   numbers beyond the double range still there);
// - a line the codec cannot decode that is a tools/call of a tool in the raw-rescan table is
//   read again leniently (numbers beyond the double range under the tool's parameter path read
//   as 0) and delivered marked `rescanned`, so the tool knows to take its parameters from the
//   raw text;
// - every other line the codec refuses gets the codec's error reply (a parse error, or an
//   invalid-request or invalid-params error with the request's id when it can be read). No line,
//   however malformed, ends the serving;
// - every tools/call carries its ticket in the arrival order (ArrivalTicket), taken as its line
//   is read, so a save can wait for the calls sent before it.
//
// Answers are written by the serve loop's single writer, one whole line each, so lines never
// interleave however many tool calls finish at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/arrival_order.h"
#include "quillet/server/jsonrpc.h"
#include "quillet/server/line_codec.h"
#include "quillet/server/serve.h"

namespace tovlex::mcp_server {

// Tool name → the key path (from the message's root) of the parameters its raw-parameter
// wrapper reads from the raw text.
using RawRescanTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The raw text of an incoming request, attached to its extension map.
struct RawRequestLine {
  // The line without its line feed, one trailing carriage return and a leading byte-order mark.
  std::shared_ptr<const std::string> text;
  // True when the message came from the lenient re-read: its decoded arguments hold 0 where the
  // text holds a number beyond the double range.
  bool rescanned = false;
};

// Strips one trailing carriage return, then a leading UTF-8 byte-order mark (when at least 3
// bytes remain); none when the rest is not UTF-8.
std::optional<std::shared_ptr<const std::string>> line_to_shared_str(std::string_view bytes);

class QueryAwareStdio {
 public:
  QueryAwareStdio(int input_fd, int output_fd, std::shared_ptr<const RawRescanTable> table,
                  std::shared_ptr<ArrivalOrder> order = nullptr);

  // One input line as the serve loop reads it (without its line feed; `final` for a last line
  // that had none): a message with its raw text attached, a line to skip, or a decode error with
  // the reply the loop writes back.
  quillet::line_codec::Decoded decode(std::string_view line, bool final) const;

  // Serves `handler` over the two descriptors until the input ends and the answers in flight
  // are written (or their time is up). `options.decode` is this transport's.
  quillet::ServeResult serve(std::shared_ptr<quillet::RequestHandler> handler,
                             quillet::ServeOptions options) const;

  // The lenient re-read of a line the codec refused: a tools/call of a listed tool whose line
  // decodes once the numbers beyond the double range under the tool's key path read as 0.
  static std::optional<quillet::jsonrpc::Message> peek_tool_call(std::string_view text,
                                                                 const RawRescanTable& table);
  // See mcp_server::rescan_line.
  static std::optional<std::string> rescan_line(std::string_view text,
                                                const std::vector<std::string>& key_path);

  const RawRescanTable& table() const { return *table_; }

 private:
  int input_fd_;
  int output_fd_;
  std::shared_ptr<const RawRescanTable> table_;
  std::shared_ptr<ArrivalOrder> order_;

  // The request's arrival ticket, for a tools/call.
  void take_ticket(quillet::jsonrpc::Request& request) const;
};

}  // namespace tovlex::mcp_server
