/*
 * Turns text lines into JSON-RPC messages and back, and builds the replies for lines that are
 * refused. decode_line checks in order for blank lines, nesting depth, JSON syntax, repeated keys
 * and message shape. A refusal scans the raw text again with EnvelopeScanner, because there may be
 * no tree to ask, to learn which id to answer and whether the line is a notification, which gets
 * no reply. Encoding goes through dump_line, which releases the tree however it ends.
 */
#include "quillet/server/line_codec.h"

#include "engine/param/raw_json.h"
#include "quillet/response_budget.h"

namespace tovlex::quillet::line_codec {
namespace {

// An empty line counts as blank too, so decode_line skips it without a reply.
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
    // Only the first "] " ends the prefix; a text without one is kept whole.
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The grammar walk behind scan_envelope. It keeps only a byte per open container, so any
// nesting is walked; string contents are checked for their escapes and control bytes only.
class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(std::string_view text) : s_(text) {}

  // The texts in the result are views into the scanned line, which must outlive them. They are
  // filled in even when the walk fails, with the members seen up to that point; refuse_line relies
  // on this for lines cut short.
  Envelope run() {
    // A UTF-8 byte order mark is allowed, but only at the very start.
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    skip_ws();
    out_.object = i_ < s_.size() && s_[i_] == '{';
    // After the one value only blanks may follow, so "{} {}" is not well formed.
    out_.well_formed = value_sequence() && (skip_ws(), i_ == s_.size());
    return out_;
  }

 private:
  // What the next token may be. The OrClose states apply right after an opening bracket, the plain
  // ones after a comma, which is how "[]" passes and "[1,]" does not.
  enum class Expect : unsigned char { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // Expects i_ on the opening quote and, on success, leaves it just past the closing one.
  bool string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      // As a signed char, a byte of 0x80 or more would be negative and be taken for a control byte
      // below.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !is_hex(s_[i_ + k])) return false;
          }
          // Moves to the last hex digit; the increment at the end of the loop then steps past it.
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    // A leading zero stands alone: of "01" only "0" is read, and the "1" left over makes the
    // caller refuse the text.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      // At least one digit must follow the point, and likewise the exponent mark, so "1." and "1e"
      // fail.
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    return i_ > start;
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      // What follows the word is not looked at here: in "truex" the "x" is refused afterwards, as
      // it is neither a comma nor a closing bracket.
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  // A scalar value starting at i_; a top-level member of the root object keeps its text.
  bool scalar() {
    const std::size_t start = i_;
    const char c = s_[i_];
    const bool ok = c == '"' ? string() : (c == '-' || is_digit(c)) ? number() : literal();
    // One open container, with the root an object, means a direct member of the root. A string
    // keeps its quotes in the stored text, so read_scalar can parse it as JSON. If a member is
    // repeated, the later value replaces the earlier.
    if (ok && open_.size() == 1 && out_.object) {
      const std::string_view text = s_.substr(start, i_ - start);
      if (member_ == "jsonrpc") out_.jsonrpc = text;
      if (member_ == "id") out_.id = text;
      if (member_ == "method") out_.method = text;
    }
    return ok;
  }

  // A state machine with open_ as its stack, so depth costs no recursion. For {"id":7} the states
  // run Value, KeyOrClose, Colon, Value and CommaOrClose; the "}" then empties open_ and the walk
  // ends.
  bool value_sequence() {
    Expect expect = Expect::Value;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      switch (expect) {
        case Expect::ValueOrClose:
          if (c == ']') {
            ++i_;
            open_.pop_back();
            expect = Expect::CommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::Value:
          if (c == '{' || c == '[') {
            // Must come before the push: the size still counts only the containers around this
            // value, so 1 means a member of the root.
            if (open_.size() == 1 && out_.object) compound_member();
            open_.push_back(c);
            ++i_;
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          } else {
            if (!scalar()) return false;
            expect = Expect::CommaOrClose;
          }
          break;
        case Expect::KeyOrClose:
          if (c == '}') {
            ++i_;
            open_.pop_back();
            expect = Expect::CommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::Key: {
          if (c != '"') return false;
          const std::size_t start = i_;
          if (!string()) return false;
          if (open_.size() == 1) {
            // Takes off both quotes: with "id" starting at 1, i_ is 5 after the string, and 5 - 1
            // - 2 gives the length 2.
            member_ = s_.substr(start + 1, i_ - start - 2);
            if (member_ == "id") out_.has_id = true;
          }
          expect = Expect::Colon;
          break;
        }
        case Expect::Colon:
          if (c != ':') return false;
          ++i_;
          expect = Expect::Value;
          break;
        case Expect::CommaOrClose:
          if (open_.empty()) return true;
          if (c == ',') {
            expect = open_.back() == '{' ? Expect::Key : Expect::Value;
          } else if ((c == '}' && open_.back() == '{') || (c == ']' && open_.back() == '[')) {
            // expect stays CommaOrClose, since a closed container is a finished value of the one
            // around it.
            open_.pop_back();
          } else {
            return false;
          }
          ++i_;
          break;
      }
      // The root value is complete. Returning here matters when the text ends with it, since the
      // next turn would meet the end of the text and answer false. Anything after the value is
      // left for run to judge.
      if (open_.empty() && expect == Expect::CommaOrClose) return true;
    }
  }

  // A member of the root object whose value is an object or an array: it names no envelope text.
  void compound_member() {
    // Drops the text of an earlier scalar under the same key. After {"id":1,"id":[]} no id is
    // left, while has_id stays true.
    if (member_ == "jsonrpc") out_.jsonrpc.reset();
    if (member_ == "id") out_.id.reset();
    if (member_ == "method") out_.method.reset();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // One character per open container, "{" or "[", which also tells which closing bracket and which
  // kind of element fit.
  std::string open_;
  std::string_view member_;
  Envelope out_;
};

// A member's raw scalar text as a JSON value; none when the reader refuses it.
std::optional<jsonrpc::Json> read_scalar(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  try {
    // The scanner checks grammar only, so a number such as 1e999 passes it and is refused here as
    // out of range.
    return jsonrpc::Json::parse(*text);
  } catch (const jsonrpc::Json::exception&) {
    return std::nullopt;
  }
}

jsonrpc::Message error_reply(std::optional<jsonrpc::RequestId> id, std::int64_t code, std::string message) {
  return jsonrpc::ErrorResponse{std::move(id), jsonrpc::ErrorObject{code, std::move(message), {}}};
}

// The first key each level of a message repeats, in text order, found in one walk of its text.
class RepeatedKeyWalk final : public RawJsonWalk {
 public:
  explicit RepeatedKeyWalk(std::string_view text) : RawJsonWalk(text, kNoPattern) {}

  std::optional<std::string> envelope;  // the root object's
  std::optional<std::string> params;    // "params"'s
  RepeatedArguments arguments;

 private:
  static inline const std::vector<std::string> kNoPattern;

  // Numbers play no part in this walk; only repeated keys are noted.
  void on_number(std::string_view, std::size_t, bool) override {}

  // Whether step i of the current path is the object key `key`; an array index never matches.
  bool at(std::size_t i, std::string_view key) const {
    return path().size() > i && !path()[i].is_index() && path()[i].key_name() == key;
  }

  void on_repeated_key(const std::string& key) override {
    // The path leads to the object that repeats the key, so its length tells the level. In
    // {"params":{"arguments":{"a":1,"a":2}}} it is params, arguments: the depth is 2 and "a" goes
    // to arguments.argument.
    const std::size_t depth = path().size();
    auto note = [&](std::optional<std::string>& slot) {
      if (!slot) slot = key;
    };
    if (depth == 0) return note(envelope);
    if (!at(0, "params")) return;
    if (depth == 1) return note(params);
    if (!at(1, "arguments")) return;
    if (depth == 2) return note(arguments.argument);
    // Of "_response" only its own keys are noted; repeats deeper inside it are dropped. Repeats
    // below any other argument, array elements included, count as nested.
    if (at(2, "_response")) {
      if (depth == 3) note(arguments.response);
      return;
    }
    note(arguments.nested);
  }
};

}  // namespace

Envelope scan_envelope(std::string_view line) { return EnvelopeScanner(line).run(); }

DecodeError refuse_line(std::string_view line, ErrorCategory category, std::string reason) {
  DecodeError out{category, reason, std::nullopt};
  const Envelope envelope = scan_envelope(line);
  // decode_line gives the category Data only to a line the JSON reader took, so such a line never
  // gets a parse error as its answer.
  if (!envelope.well_formed && category != ErrorCategory::Data) {
    // Not JSON: nothing in it can be trusted to name a request. A line cut off after its id is
    // the one exception, since the rest of it was never read.
    std::optional<jsonrpc::Json> id;
    // With Io, a line cut after {"id":7,"method":"x","params":{"a still shows its id, and the
    // refusal goes to request 7.
    if (category == ErrorCategory::Io && envelope.object) id = read_scalar(envelope.id);
    if (id && (id->is_number() || id->is_string())) {
      out.reply = error_reply(std::move(*id), jsonrpc::kInvalidRequest, "Invalid request: " + reason);
    } else {
      out.reply = error_reply(std::nullopt, jsonrpc::kParseError,
                              "Parse error: " + reason + "; send one JSON-RPC message per line");
    }
    return out;
  }
  const std::optional<jsonrpc::Json> id = envelope.object ? read_scalar(envelope.id) : std::nullopt;
  const bool id_reads = id && (id->is_number() || id->is_string());
  const std::optional<jsonrpc::Json> version = read_scalar(envelope.jsonrpc);
  const std::optional<jsonrpc::Json> method = read_scalar(envelope.method);
  const bool envelope_reads = version && *version == "2.0" && method && method->is_string();
  // Tests has_id and not id_reads: a message whose id is null or an array is no notification, and
  // gets a reply without an id.
  if (envelope_reads && !envelope.has_id) {
    // A notification: JSON-RPC has a server never answer one.
    return out;
  }
  if (category == ErrorCategory::Data) {
    // The client gets only the general text here; the reason stays in the returned error.
    out.reply = id_reads ? error_reply(*id, jsonrpc::kInvalidRequest, "Invalid request")
                         : invalid_request_reply();
    return out;
  }
  // Envelope and id are sound, so the trouble lies elsewhere in the message. With "id":3 and
  // "params":[1e999] the reader fails on the number, and request 3 is answered with invalid
  // params.
  if (id_reads && envelope_reads) {
    out.reply = error_reply(*id, jsonrpc::kInvalidParams, "Invalid params: " + reason);
  } else {
    out.reply = error_reply(id_reads ? std::optional<jsonrpc::Json>(*id) : std::nullopt,
                            jsonrpc::kInvalidRequest, "Invalid request: " + reason);
  }
  return out;
}

namespace {

// The id a line's start shows, when it is one a reply can carry.
std::optional<jsonrpc::RequestId> envelope_id(const Envelope& envelope) {
  if (!envelope.object) return std::nullopt;
  std::optional<jsonrpc::Json> id = read_scalar(envelope.id);
  if (id && (id->is_number() || id->is_string())) return id;
  return std::nullopt;
}

}  // namespace

jsonrpc::Message refuse_long_line(std::string_view start, std::size_t limit) {
  // Whole mebibytes are named as such: 4194304 gives "4 MiB", while 1500000 has low bits left over
  // and gives "1500000 bytes".
  const std::size_t mib = limit >> 20;
  const std::string size = mib > 0 && (limit & ((std::size_t{1} << 20) - 1)) == 0
                               ? std::to_string(mib) + " MiB"
                               : std::to_string(limit) + " bytes";
  // start is only the head of the line, so the scan usually ends as not well formed; an id seen
  // before the cut is still used.
  return error_reply(envelope_id(scan_envelope(start)), jsonrpc::kInvalidRequest,
                     "Invalid request: the message is longer than this server's limit of " + size +
                         " for one line; it was not read. Send a smaller request (fewer or shorter "
                         "arguments)");
}

jsonrpc::Message out_of_memory_reply(const jsonrpc::RequestId& id) {
  return error_reply(id, jsonrpc::kInternalError, std::string(kOutOfMemoryText));
}

jsonrpc::Message out_of_memory_reply(const Envelope& envelope) {
  // The envelope's texts are views, so the line it was scanned from must still be in memory when
  // this is called.
  const std::optional<jsonrpc::RequestId> id = envelope_id(envelope);
  return error_reply(id, jsonrpc::kInternalError,
                     "Internal error: the server ran out of memory reading this message; it was "
                     "not carried out. A message that needs more memory than the server has fails "
                     "the same way again: send a smaller one. Only when other requests were "
                     "running at the same time may it succeed sent again alone");
}

Decoded decode_line(std::string_view line) {
  if (blank(line)) return Skip{};
  // Checked on the text, before a tree exists, because release_json recurses once per level and
  // relies on this bound.
  if (response_budget::nesting_depth(line, kMaxLineDepth) > kMaxLineDepth) {
    return refuse_line(line, ErrorCategory::Syntax,
                       "arrays and objects nested more than " + std::to_string(kMaxLineDepth) +
                           " levels deep");
  }
  jsonrpc::Json value;
  try {
    value = jsonrpc::parse_json(line);
  } catch (const jsonrpc::Json::parse_error& e) {
    // A reader that stopped at the end of the text wanted more of it.
    const bool at_end = e.byte >= line.size();
    // refuse_line answers Eof and Syntax alike; the difference reaches only the caller, through
    // the category.
    return refuse_line(line, at_end ? ErrorCategory::Eof : ErrorCategory::Syntax, reader_text(e));
  } catch (const jsonrpc::Json::exception& e) {
    // Numbers beyond the range of a double.
    return refuse_line(line, ErrorCategory::Syntax, reader_text(e));
  }
  // The walk reads the text because the parsed tree holds one value per key and no longer shows
  // repeats.
  RepeatedKeyWalk repeats(line);
  // The reader took the line, so the walk does too (it may stop short only on a line nested
  // deeper than it follows, which the depth check above has refused).
  (void)repeats.run();
  if (repeats.envelope) {
    DecodeError out{ErrorCategory::Data, "duplicate field `" + *repeats.envelope + "`", std::nullopt};
    // The line is scanned again for has_id, which any "id" key of the root sets. The reply below
    // names no id, since with repeated envelope members it is unclear which one is meant.
    const Envelope envelope = scan_envelope(line);
    // A notification is never answered, a repeated "id" included.
    const bool notification = envelope.method && !envelope.has_id;
    if (!notification) {
      out.reply = jsonrpc::ErrorResponse{
          std::nullopt,
          jsonrpc::ErrorObject{jsonrpc::kInvalidRequest, "Invalid request: " + out.text, {}}};
    }
    return out;
  }
  auto message = jsonrpc::from_json(std::move(value));
  if (!message) {
    // value has been moved away by now, so the refusal works from the line's text.
    return refuse_line(line, ErrorCategory::Data, "data did not match any variant of JSON-RPC message");
  }
  if (auto* request = std::get_if<jsonrpc::Request>(&*message)) {
    if (repeats.params) {
      DecodeError out{ErrorCategory::Data, "duplicate field `" + *repeats.params + "`", std::nullopt};
      // The envelope was read without repeats, so the request's own id can be used in the answer.
      out.reply = error_reply(request->id, jsonrpc::kInvalidParams, out.text);
      return out;
    }
    RepeatedArguments& repeated = repeats.arguments;
    // Repeats inside the arguments do not refuse the line. They travel with the request, where a
    // handler can find them with get<RepeatedArguments>(); for other methods they are dropped.
    if (request->method == "tools/call" && (repeated.argument || repeated.response || repeated.nested)) {
      request->extensions.insert(std::move(repeated));
    }
  } else if (repeats.params) {
    // Reached by notifications and responses, which are refused without a reply.
    return DecodeError{ErrorCategory::Data, "duplicate field `" + *repeats.params + "`", std::nullopt};
  }
  return std::move(*message);
}

jsonrpc::Message invalid_request_reply() {
  // The absent id is written as "id": null by to_json.
  return jsonrpc::ErrorResponse{std::nullopt,
                                jsonrpc::ErrorObject{jsonrpc::kInvalidRequest, "Invalid request", {}}};
}

namespace {

std::string dump_line(jsonrpc::Json& tree) {
  // Empties the caller's tree on every way out, also when dump throws for lack of memory.
  const jsonrpc::ReleasedOnExit release{tree};
  // Texts that are not UTF-8 are written with U+FFFD for the bad bytes, as the response budget
  // measures them.
  std::string out = tree.dump(-1, ' ', false, jsonrpc::Json::error_handler_t::replace);
  // dump(-1) writes no line breaks and escapes those inside strings, so this is the only one and
  // the message stays on one line.
  out.push_back('\n');
  return out;
}

}  // namespace

std::string encode_line(const jsonrpc::Message& message) {
  jsonrpc::Json tree = jsonrpc::to_json(message);
  return dump_line(tree);
}

std::string encode_line(jsonrpc::Message&& message) {
  // Declared before tree, so it runs after tree is gone. If to_json fails partway, it releases the
  // values that had not yet been moved out of the message.
  struct Released {
    jsonrpc::Message& message;
    ~Released() { jsonrpc::release_message(message); }
  } const released{message};
  jsonrpc::Json tree = jsonrpc::to_json(std::move(message));
  return dump_line(tree);
}

}  // namespace tovlex::quillet::line_codec
