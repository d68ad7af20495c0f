#include "engine/io/rdf/loader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <serd/serd.h>

#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/type_index.h"
#include "engine/util/compressed_input.h"
#include "engine/util/utf8.h"

namespace tovlex::rdf {

namespace {

// Files are read through a buffer of this size.
constexpr std::size_t kReadBufferBytes = 8192;
// What the statement sink returns to end the read at the statement limit.
constexpr SerdStatus kStopStatus = SERD_ERR_INTERNAL;

struct Syntax {
  SerdSyntax serd;
  const char* name;  // as parse errors name it
  bool has_prefixes;
};

std::optional<Syntax> syntax_of(std::string_view extension) {
  if (extension == "ttl") return Syntax{SERD_TURTLE, "Turtle", true};
  if (extension == "nt") return Syntax{SERD_NTRIPLES, "N-Triples", false};
  if (extension == "nq") return Syntax{SERD_NQUADS, "N-Quads", false};
  if (extension == "trig") return Syntax{SERD_TRIG, "TriG", true};
  return std::nullopt;
}

// Blank-node property lists "[ ... ]" and collections "( ... )" deeper than this are refused:
// the reader descends one call per level, so deeper input would end the process on a full stack.
constexpr std::uint32_t kMaxNesting = 1000;

// Follows the bytes of an RDF file the way the reader cuts them into tokens, far enough to tell
// the brackets that open and close a nesting level from those inside IRIs, strings and comments,
// and where each byte is (1-based line and column). It also finds a given prefixed name as a
// whole token, for messages that need its position, and the first fault in the file's
// characters (see CharFault), which the reader would pass on as bytes that are no UTF-8.
class TurtleScan {
 public:
  // A byte sequence that is not UTF-8 (an overlong form, an encoded surrogate, a value past
  // U+10FFFF, a stray or missing continuation byte), or an escape of half a surrogate pair
  // without the other half; where it starts.
  struct CharFault {
    std::uint64_t line;
    std::uint64_t column;
    std::string message;
  };

  std::uint64_t line() const noexcept { return line_; }
  std::uint64_t column() const noexcept { return column_; }
  std::uint32_t depth() const noexcept { return depth_; }
  const std::optional<CharFault>& fault() const noexcept { return fault_; }
  // The input has ended: a sequence or a surrogate pair still open is a fault.
  void finish_text() noexcept {
    if (need_ > 0) bad_bytes(seq_len_ - need_, "a truncated sequence");
    if (high_at_) lone_half(*high_at_, high_value_);
  }

  // Whether the byte just fed is the ':' of a blank-node label's "_:", so the label's own
  // characters come next; asking clears it.
  bool take_label_start() noexcept { return std::exchange(label_next_, false); }

  // Takes one byte; the position then names that byte.
  void feed(char c) noexcept {
    feed_byte(c);
    // A bare token that starts (after the '.' that may end the statement before it) with "_:"
    // is a blank-node label; anywhere else "_:" belongs to a prefixed name's local part.
    if (state_ != State::Normal || c == '#' || c == '<' || c == '>' || c == '"' || c == '\'' ||
        is_token_break(c)) {
      lead_ = Lead::Start;
    } else if (lead_ == Lead::Start && c == '.') {
    } else if (lead_ == Lead::Start && c == '_') {
      lead_ = Lead::Underscore;
    } else if (lead_ == Lead::Underscore && c == ':') {
      lead_ = Lead::Other;
      label_next_ = true;
    } else {
      lead_ = Lead::Other;
    }
  }

 private:
  static bool is_token_break(char c) noexcept {
    switch (c) {
      case '[': case '(': case ']': case ')': case ' ': case '\t': case '\r': case '\n':
      case ',': case ';': case '{': case '}': case '^':
        return true;
      default:
        return false;
    }
  }

  void feed_byte(char c) noexcept {
    if (newline_) {
      ++line_;
      column_ = 0;
    }
    ++column_;
    newline_ = c == '\n';
    check_byte(static_cast<unsigned char>(c));
    const bool in_text = state_ == State::Short || state_ == State::Long || state_ == State::Iri;
    if (escape_) {
      escape_ = false;
      if (state_ == State::Normal && !wanted_.empty()) word_.push_back(c);
      if (in_text && (c == 'u' || c == 'U')) {
        hex_left_ = c == 'u' ? 4 : 8;
        hex_value_ = 0;
      } else if (high_at_) {
        lone_half(*high_at_, high_value_);
      }
      return;
    }
    if (hex_left_ > 0) {
      take_hex(c);
    } else if (high_at_ && !(in_text && c == '\\')) {
      lone_half(*high_at_, high_value_);
    }
    switch (state_) {
      case State::Comment:
        if (c == '\n' || c == '\r') state_ = State::Normal;
        return;
      case State::Iri:
        if (c == '>') state_ = State::Normal;
        else if (c == '\\') escape_at(true);
        return;
      case State::Opening:
        // One quote read: a second may close an empty string or open a long one.
        if (c == quote_) {
          state_ = State::OpeningTwo;
          return;
        }
        state_ = State::Short;
        break;
      case State::OpeningTwo:
        if (c == quote_) {
          state_ = State::Long;
          closing_ = 0;
          return;
        }
        state_ = State::Normal;  // the empty string ended; this byte is a token's
        break;
      default:
        break;
    }
    switch (state_) {
      case State::Short:
        if (c == '\\') escape_at(true);
        else if (c == quote_) state_ = State::Normal;
        return;
      case State::Long:
        if (c == '\\') {
          escape_at(true);
          closing_ = 0;
        } else if (c == quote_) {
          if (++closing_ == 3) state_ = State::Normal;
        } else {
          closing_ = 0;
        }
        return;
      default:
        break;
    }
    // Between tokens or inside a bare one (a prefixed name, a keyword, a number).
    switch (c) {
      case '#': end_word(); state_ = State::Comment; return;
      case '<': end_word(); state_ = State::Iri; return;
      case '"': case '\'': end_word(); quote_ = c; state_ = State::Opening; return;
      case '[': case '(': end_word(); ++depth_; return;
      case ']': case ')': end_word(); if (depth_ > 0) --depth_; return;
      case '\\': escape_ = true; return;
      case ' ': case '\t': case '\r': case '\n': case ',': case ';': case '{': case '}': case '^':
        end_word();
        return;
      default:
        if (wanted_.empty()) return;
        if (word_.empty()) word_start_ = {line_, column_};
        word_.push_back(c);
        return;
    }
  }

 public:
  // Looks for `name` as a whole bare token from now on; found() gives its first position.
  void look_for(std::string_view name) { wanted_ = name; }
  void finish() { end_word(); }
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& found() const noexcept {
    return found_;
  }

 private:
  enum class State : std::uint8_t { Normal, Comment, Iri, Opening, OpeningTwo, Short, Long };
  // How far the current bare token has gone towards a blank-node label's "_:".
  enum class Lead : std::uint8_t { Start, Underscore, Other };
  Lead lead_ = Lead::Start;
  bool label_next_ = false;
  using Position = std::pair<std::uint64_t, std::uint64_t>;

  void escape_at(bool text) noexcept {
    escape_ = true;
    if (text) escape_pos_ = {line_, column_};
  }

  void fail(Position at, std::string message) noexcept {
    if (fault_) return;
    try {
      fault_ = CharFault{at.first, at.second, std::move(message)};
    } catch (...) {
    }
  }

  void lone_half(Position at, std::uint32_t value) noexcept {
    high_at_.reset();
    fail(at, fmt::format("the escape of U+{:04X} is half of a surrogate pair without its other "
                         "half, and names no character; write the character itself, or its "
                         "\\U form",
                         value));
  }

  // One hexadecimal digit of a \u or \U escape; the escape's value once the last one is in.
  void take_hex(char c) noexcept {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {  // the reader refuses the escape itself
      hex_left_ = 0;
      high_at_.reset();
      return;
    }
    hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(digit);
    if (--hex_left_ > 0) return;
    const std::uint32_t v = hex_value_;
    if (high_at_) {
      if (v >= 0xDC00 && v <= 0xDFFF) {
        high_at_.reset();
        return;
      }
      lone_half(*high_at_, high_value_);
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      high_at_ = escape_pos_;
      high_value_ = v;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      lone_half(escape_pos_, v);
    }
  }

  // The byte in the UTF-8 sequence it belongs to.
  void check_byte(unsigned char b) noexcept {
    if (need_ > 0) {
      const unsigned char low = seq_len_ == need_ + 1 ? second_low_ : 0x80;
      const unsigned char high = seq_len_ == need_ + 1 ? second_high_ : 0xBF;
      if (b >= low && b <= high) {
        seq_[seq_len_ - need_] = b;
        --need_;
        return;
      }
      // The sequence is cut short or its second byte says what it is not.
      seq_[seq_len_ - need_] = b;
      const std::size_t shown = seq_len_ - need_ + 1;
      const bool second = seq_len_ == need_ + 1;
      std::string why = "not a UTF-8 sequence";
      if (second && b >= 0x80 && b <= 0xBF) {
        if (seq_[0] == 0xE0 || seq_[0] == 0xF0) why = "an overlong form";
        else if (seq_[0] == 0xED) why = "an encoded surrogate";
        else if (seq_[0] == 0xF4) why = "a value past U+10FFFF";
      }
      need_ = 0;
      bad_bytes(shown, why);
      return;
    }
    if (b < 0x80) return;
    seq_[0] = b;
    seq_at_ = {line_, column_};
    const Utf8Lead lead = utf8_lead(b);
    seq_len_ = lead.length;
    second_low_ = lead.second_low;
    second_high_ = lead.second_high;
    if (lead.length == 0) {
      bad_bytes(1, b == 0xC0 || b == 0xC1 ? "an overlong form"
                   : b >= 0xF5          ? "not a UTF-8 sequence (no UTF-8 byte)"
                                        : "a continuation byte without a leading one");
      return;
    }
    need_ = seq_len_ - 1;
  }

  void bad_bytes(std::size_t count, std::string_view why) noexcept {
    std::string hex;
    for (std::size_t i = 0; i < count && i < 4; ++i) {
      if (i) hex += ' ';
      hex += fmt::format("{:02X}", seq_[i]);
    }
    fail(seq_at_, fmt::format("invalid UTF-8: {} {} {}; save the file as UTF-8",
                              count == 1 ? "the byte" : "the bytes", hex,
                              count == 1 ? fmt::format("is {}", why) : fmt::format("are {}", why)));
  }

  void end_word() {
    if (!word_.empty() && !wanted_.empty() && !found_) {
      // A statement's closing '.' may follow a name without a space.
      std::string_view w = word_;
      while (w.ends_with('.')) w.remove_suffix(1);
      if (w == wanted_) found_ = word_start_;
    }
    word_.clear();
  }

  State state_ = State::Normal;
  char quote_ = '"';
  int closing_ = 0;
  bool escape_ = false;
  bool newline_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
  std::uint32_t depth_ = 0;
  std::string word_;
  std::pair<std::uint64_t, std::uint64_t> word_start_{1, 1};
  std::string wanted_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> found_;
  // The character checks.
  std::optional<CharFault> fault_;
  std::size_t need_ = 0;  // continuation bytes still due
  std::size_t seq_len_ = 0;
  unsigned char seq_[4] = {0, 0, 0, 0};
  unsigned char second_low_ = 0x80, second_high_ = 0xBF;
  Position seq_at_{1, 1};
  std::uint32_t hex_left_ = 0;
  std::uint32_t hex_value_ = 0;
  Position escape_pos_{1, 1};
  std::optional<Position> high_at_;
  std::uint32_t high_value_ = 0;
};

std::optional<std::string> graph_refusal(const DirGraph& g) {
  const StorageMode mode = g.backend.storage_mode();
  if (mode == StorageMode::Mapped || mode == StorageMode::Disk) return std::string(kRdfBackendRefusal);
  const bool fresh =
      g.backend.kind() == GraphBackend::Kind::Memory && g.node_bound() == 0 &&
      g.backend.edge_index_bound() == 0 && g.interner.empty() && !g.schema_definition &&
      g.property_indices.empty() && g.composite_indices.empty() && g.range_indices.empty() &&
      g.declared_indexes == DeclaredIndexes{} && g.node_text_indexes.empty() &&
      g.edge_text_indexes.empty() && g.constraint_stores().empty() &&
      g.id_field_aliases->empty() && g.title_field_aliases->empty();
  if (!fresh) return std::string(kRdfFreshGraphRefusal);
  return std::nullopt;
}

std::string_view node_view(const SerdNode* n) {
  return {reinterpret_cast<const char*>(n->buf), n->n_bytes};
}

// The reader writes each escape of a surrogate pair ("\\uD83D\\uDE00") as a three-byte form of
// its own half; the pair is one character, written here in its four-byte form. The scan of the
// input has refused every half without its other half, and raw encoded surrogates, so each
// high half the text holds is followed by a low one.
bool is_half(std::string_view t, std::size_t i, unsigned char lead_low, unsigned char lead_high) {
  return i + 2 < t.size() && static_cast<unsigned char>(t[i]) == 0xED &&
         static_cast<unsigned char>(t[i + 1]) >= lead_low &&
         static_cast<unsigned char>(t[i + 1]) <= lead_high;
}

std::uint32_t half_value(std::string_view t, std::size_t i) {
  return 0xD000u | ((static_cast<unsigned char>(t[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(t[i + 2]) & 0x3Fu);
}

std::string_view joined_pairs(std::string_view text, std::string& scratch) {
  std::size_t i = text.find('\xED');
  while (i != std::string_view::npos && !is_half(text, i, 0xA0, 0xAF)) i = text.find('\xED', i + 1);
  if (i == std::string_view::npos) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    if (is_half(text, i, 0xA0, 0xAF) && is_half(text, i + 3, 0xB0, 0xBF)) {
      const std::uint32_t high = half_value(text, i);
      const std::uint32_t low = half_value(text, i + 3);
      append_utf8(scratch, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
      i += 6;
    } else {
      scratch.push_back(text[i++]);
    }
  }
  return scratch;
}

void join_pairs_in_place(std::string& text, std::string& scratch) {
  const std::string_view joined = joined_pairs(text, scratch);
  if (joined.data() != text.data()) text.assign(joined);
}

// Where the read added a byte the file does not hold, so the reader's positions can be given
// back in the file's own columns. Only the recent ones are kept: the reader reports an error
// within the page it was given last.
class AddedBytes {
 public:
  // A byte added after the file's byte at (line, column); `offset` counts the bytes handed on.
  void note(std::uint64_t line, std::uint64_t column, std::uint64_t offset) {
    if (line != line_) {
      line_ = line;
      on_line_ = 0;
    }
    // Its column among the bytes the reader sees: after those added before it on the line.
    at_.push_back({line, column + 1 + on_line_++, offset});
    while (at_.front().offset + kKeptBytes < offset) {
      if (at_.front().line != dropped_line_) {
        dropped_line_ = at_.front().line;
        dropped_ = 0;
      }
      ++dropped_;
      at_.pop_front();
    }
  }
  // The column the reader gave (in the bytes it read), in the file's own bytes.
  std::uint64_t file_column(std::uint64_t line, std::uint64_t column) const {
    std::uint64_t before = dropped_line_ == line ? dropped_ : 0;
    for (const Added& a : at_)
      if (a.line == line && a.column < column) ++before;
    return column > before ? column - before : column;
  }

 private:
  static constexpr std::uint64_t kKeptBytes = 4 * kReadBufferBytes;
  struct Added {
    std::uint64_t line, column, offset;
  };
  std::deque<Added> at_;
  std::uint64_t line_ = 0;
  std::uint64_t on_line_ = 0;
  std::uint64_t dropped_line_ = 0;
  std::uint64_t dropped_ = 0;
};

// The reading side of one load: the reader's callbacks, the namespace environment that expands
// CURIEs and relative IRIs, and the fold they feed.
class ReadSession {
 public:
  ReadSession(const std::string& path, const RdfLoadOptions& options, RdfFoldState& state)
      : path_(path), options_(options), state_(state), env_(serd_env_new(nullptr)) {}
  ~ReadSession() { serd_env_free(env_); }
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  std::uint64_t statements() const noexcept { return statements_; }
  bool stopped() const noexcept { return stopped_; }
  bool cancelled() const noexcept { return cancelled_; }
  const std::optional<std::string>& failure() const noexcept { return failure_; }

  // The prefixed name whose prefix was never declared, when that ended the read.
  const std::optional<std::string>& undefined_name() const noexcept { return undefined_name_; }
  // The failure placed where the reader places its own: the file, line and column.
  void place_failure(std::uint64_t line, std::uint64_t column, std::string_view message) {
    failure_ = fmt::format("{}:{}:{}: {}", path_, line, column, message);
  }

  static SerdStatus on_base(void* handle, const SerdNode* uri) {
    auto* self = static_cast<ReadSession*>(handle);
    return serd_env_set_base_uri(self->env_, uri);
  }

  // A declaration: the prefixes are kept by name here (the reader's environment would look
  // each up by a scan of all of them), and the cancel flag is read at each, so that a file of
  // many declarations stops as soon as asked.
  static SerdStatus on_prefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    auto* self = static_cast<ReadSession*>(handle);
    if (self->options_.cancel && self->options_.cancel->is_cancelled()) {
      self->cancelled_ = true;
      return kStopStatus;
    }
    // The namespace as a full IRI (a relative one resolved against the base).
    std::string ns;
    if (!self->resolve_uri(uri, ns)) return SERD_SUCCESS;
    self->namespaces_.insert_or_assign(std::string(node_view(name)), ns);
    self->pending_prefixes_.emplace_back(std::string(node_view(name)), std::move(ns));
    return SERD_SUCCESS;
  }

  static SerdStatus on_statement(void* handle, SerdStatementFlags /*flags*/,
                                 const SerdNode* /*graph*/, const SerdNode* subject,
                                 const SerdNode* predicate, const SerdNode* object,
                                 const SerdNode* datatype, const SerdNode* language) {
    return static_cast<ReadSession*>(handle)->statement(subject, predicate, object, datatype,
                                                        language);
  }

  static SerdStatus on_error(void* handle, const SerdError* error) {
    auto* self = static_cast<ReadSession*>(handle);
    if (self->failure_ || self->stopped_ || self->cancelled_) return SERD_SUCCESS;
    char text[1024];
    va_list args;
    va_copy(args, *error->args);
    std::vsnprintf(text, sizeof text, error->fmt, args);
    va_end(args);
    std::string_view message = trim_ascii_white_space(text);
    const std::uint64_t column =
        self->added_ ? self->added_->file_column(error->line, error->col) : error->col;
    self->failure_ = fmt::format(
        "{}:{}:{}: {}",
        error->filename ? reinterpret_cast<const char*>(error->filename) : "", error->line,
        column, message);
    return SERD_SUCCESS;
  }

  // The bytes the read adds to the file's, and whether every blank-node label reaches the
  // reader with a '_' in front (Turtle and TriG; see Source).
  void set_added_bytes(const AddedBytes* added, bool marked_labels) noexcept {
    added_ = added;
    marked_labels_ = marked_labels;
  }

  // A reader status that ended the read without an error message of its own.
  void fail_with_status(SerdStatus st) {
    if (!failure_) failure_ = std::string(reinterpret_cast<const char*>(serd_strerror(st)));
  }

 private:
  SerdStatus statement(const SerdNode* subject, const SerdNode* predicate,
                       const SerdNode* object, const SerdNode* datatype,
                       const SerdNode* language) {
    if (options_.cancel && options_.cancel->is_cancelled()) {
      cancelled_ = true;
      return kStopStatus;
    }
    // The limit is checked before a statement is folded, so a limit of 0 folds nothing.
    if (options_.max_triples && statements_ >= *options_.max_triples) {
      stopped_ = true;
      return kStopStatus;
    }
    // A declaration applies from the statement after it.
    for (const auto& [prefix, ns] : pending_prefixes_) add_prefix(state_.prefixes, prefix, ns);
    pending_prefixes_.clear();

    RdfSubject s;
    if (subject->type == SERD_BLANK) {
      s.kind = RdfSubject::Kind::Blank;
      s.text = blank_label(subject, subject_label_);
    } else {
      if (!expand(subject, subject_)) return SERD_ERR_BAD_CURIE;
      join_pairs_in_place(subject_, scratch_);
      s.text = subject_;
    }
    if (!expand(predicate, predicate_)) return SERD_ERR_BAD_CURIE;
    join_pairs_in_place(predicate_, scratch_);

    RdfObject o;
    switch (object->type) {
      case SERD_BLANK:
        o.kind = RdfObject::Kind::Blank;
        o.text = blank_label(object, object_label_);
        break;
      case SERD_LITERAL:
        o.kind = RdfObject::Kind::Literal;
        o.text = joined_pairs(node_view(object), literal_);
        if (language && language->n_bytes > 0) {
          o.language = node_view(language);
        } else if (datatype && datatype->n_bytes > 0) {
          if (!expand(datatype, datatype_)) return SERD_ERR_BAD_CURIE;
          join_pairs_in_place(datatype_, scratch_);
          o.datatype = datatype_;
        }
        break;
      default:
        o.kind = RdfObject::Kind::Named;
        if (!expand(object, object_)) return SERD_ERR_BAD_CURIE;
        join_pairs_in_place(object_, scratch_);
        o.text = object_;
        break;
    }
    fold_statement(state_, s, predicate_, o, options_);
    ++statements_;
    return SERD_SUCCESS;
  }

  // A blank node's identifier: the label the file wrote, or for a node the reader named itself
  // ("[ ]", a collection's links) that name in brackets, which no written label can be.
  std::string_view blank_label(const SerdNode* node, std::string& scratch) {
    std::string_view label = node_view(node);
    if (!marked_labels_) return label;
    if (label.starts_with('_')) return label.substr(1);
    scratch.assign("[").append(label).append("]");
    return scratch;
  }

  // A URI node as an absolute IRI (resolved against the base when relative).
  bool resolve_uri(const SerdNode* node, std::string& out) {
    if (serd_uri_string_has_scheme(node->buf)) {
      out.assign(node_view(node));
      return true;
    }
    SerdNode resolved = serd_env_expand_node(env_, node);
    if (resolved.buf == nullptr) {
      out.assign(node_view(node));
      return true;
    }
    out.assign(node_view(&resolved));
    serd_node_free(&resolved);
    return true;
  }

  // A URI or CURIE node as a full IRI; false (with the failure set) for a CURIE whose prefix
  // was never declared.
  bool expand(const SerdNode* node, std::string& out) {
    if (node->type != SERD_CURIE) return resolve_uri(node, out);
    // The prefix is the text before the first ':'.
    const std::string_view curie = node_view(node);
    const std::size_t colon = curie.find(':');
    const auto ns = colon == std::string_view::npos ? namespaces_.end()
                                                    : namespaces_.find(curie.substr(0, colon));
    if (ns == namespaces_.end()) {
      undefined_name_ = std::string(curie);
      failure_ = fmt::format("{}: undefined namespace prefix in '{}'", path_, *undefined_name_);
      return false;
    }
    out.assign(ns->second).append(curie.substr(colon + 1));
    return true;
  }

  const std::string& path_;
  const RdfLoadOptions& options_;
  RdfFoldState& state_;
  SerdEnv* env_;
  std::vector<std::pair<std::string, std::string>> pending_prefixes_;
  // The namespace of each declared prefix, the last declaration of a name winning.
  absl::flat_hash_map<std::string, std::string, SipStringHash, std::equal_to<>> namespaces_;
  std::string subject_, predicate_, object_, datatype_;
  // A literal with its surrogate pairs joined, and the buffer the joins of the IRIs go through.
  std::string literal_, scratch_;
  std::uint64_t statements_ = 0;
  bool stopped_ = false;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
  std::optional<std::string> undefined_name_;
  const AddedBytes* added_ = nullptr;
  bool marked_labels_ = false;
  std::string subject_label_, object_label_;
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct ReaderFree {
  void operator()(SerdReader* r) const noexcept { serd_reader_free(r); }
};

// The file as the reader takes it. Every byte also goes through the scan, and the input ends just
// before the first fault in its characters, or (for Turtle and TriG) before a bracket that would
// open a level past kMaxNesting: the reader never descends that far, and the load fails with the
// position.
//
// In Turtle and TriG the reader renames a label "b" + digits (so it cannot meet the names it
// makes up for "[ ]" and collections) and then refuses a file that also writes "B" + digits. So
// every label the file writes reaches it with a '_' in front, a form no made-up name has; the
// statements take the '_' off again (see blank_label).
struct Source {
  std::FILE* file;
  std::optional<TurtleScan> scan;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> too_deep;
  // Only Turtle and TriG nest, and only they make up blank-node names; every syntax has its
  // characters checked.
  bool fancy = false;
  // Bytes read and scanned, not yet handed to the reader.
  std::string pending;
  std::size_t pending_at = 0;
  std::uint64_t handed = 0;
  bool ended = false;
  AddedBytes added;
};

std::size_t read_source(void* buf, std::size_t size, std::size_t nmemb, void* stream) {
  auto* source = static_cast<Source*>(stream);
  if (size != 1) return 0;  // the reader asks for bytes
  char* out = static_cast<char*>(buf);
  std::size_t given = 0;
  while (given < nmemb) {
    if (source->pending_at < source->pending.size()) {
      const std::size_t n = std::min(nmemb - given, source->pending.size() - source->pending_at);
      std::memcpy(out + given, source->pending.data() + source->pending_at, n);
      source->pending_at += n;
      given += n;
      continue;
    }
    if (source->ended) break;
    source->pending.clear();
    source->pending_at = 0;
    char in[kReadBufferBytes];
    const std::size_t got = std::fread(in, 1, sizeof in, source->file);
    if (got == 0) {
      source->ended = true;
      break;
    }
    for (std::size_t i = 0; i < got; ++i) {
      TurtleScan& scan = *source->scan;
      scan.feed(in[i]);
      if (scan.fault()) {
        source->ended = true;
        break;
      }
      if (source->fancy && scan.depth() > kMaxNesting) {
        source->too_deep.emplace(scan.line(), scan.column());
        source->ended = true;
        break;
      }
      source->pending.push_back(in[i]);
      if (scan.take_label_start() && source->fancy) {
        source->pending.push_back('_');
        source->added.note(scan.line(), scan.column(),
                           source->handed + given + source->pending.size());
      }
    }
  }
  source->handed += given;
  return given;
}
int source_error(void* stream) { return std::ferror(static_cast<Source*>(stream)->file); }

// Where the first use of the prefixed name `name` stands in the file, read again from the start.
std::optional<std::pair<std::uint64_t, std::uint64_t>> locate_name(std::FILE* file,
                                                                   std::string_view name) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::clearerr(file);
  TurtleScan scan;
  scan.look_for(name);
  char buf[kReadBufferBytes];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, file);
    for (std::size_t i = 0; i < got && !scan.found(); ++i) scan.feed(buf[i]);
    if (scan.found() || got < sizeof buf) break;
  }
  scan.finish();
  return scan.found();
}

// Reads the whole file into the fold state; the parse error text on failure.
std::optional<RdfLoadError> read_statements(std::FILE* file, const std::string& path,
                                            const Syntax& syntax, const RdfLoadOptions& options,
                                            RdfFoldState& state, std::uint64_t& statements) {
  ReadSession session(path, options, state);
  std::unique_ptr<SerdReader, ReaderFree> reader(
      serd_reader_new(syntax.serd, &session, nullptr, &ReadSession::on_base,
                      &ReadSession::on_prefix, &ReadSession::on_statement, nullptr));
  serd_reader_set_strict(reader.get(), true);
  serd_reader_set_error_sink(reader.get(), &ReadSession::on_error, &session);
  const auto* name = reinterpret_cast<const std::uint8_t*>(path.c_str());
  // The statement sink ends the read by returning an error status of its own (the limit, an
  // undefined prefix); the reader reports its syntax errors through the error sink first.
  Source source{file, TurtleScan{}, std::nullopt, syntax.has_prefixes};
  session.set_added_bytes(&source.added, syntax.has_prefixes);
  const SerdStatus st = serd_reader_read_source(reader.get(), &read_source, &source_error,
                                                &source, name, kReadBufferBytes);
  if (session.cancelled()) return RdfLoadError{RdfLoadError::Kind::Cancelled, kRdfCancelledText};
  // A sequence still open counts only when the reader took the whole file: a read that ended
  // early (at a syntax error) may have cut it at the buffer's end.
  if (!source.too_deep && !session.stopped() && std::feof(file)) source.scan->finish_text();
  if (const auto& fault = source.scan->fault(); fault && !session.stopped()) {
    return RdfLoadError{RdfLoadError::Kind::Parse,
                        fmt::format("{} parse error: {}:{}:{}: {}; nothing was loaded",
                                    syntax.name, path, fault->line, fault->column,
                                    fault->message)};
  }
  if (source.too_deep) {
    return RdfLoadError{
        RdfLoadError::Kind::Parse,
        fmt::format("{} parse error: {}:{}:{}: blank nodes and collections nest more than {} "
                    "levels deep; nothing was loaded. Give the inner nodes IRIs or blank node "
                    "labels to flatten the nesting",
                    syntax.name, path, source.too_deep->first, source.too_deep->second,
                    kMaxNesting)};
  }
  if (session.undefined_name() && !session.stopped()) {
    if (auto at = locate_name(file, *session.undefined_name()))
      session.place_failure(at->first, at->second,
                            fmt::format("undefined namespace prefix in '{}'", *session.undefined_name()));
  }
  if (st > SERD_FAILURE && !session.stopped()) session.fail_with_status(st);
  if (!session.stopped() && !session.failure() && std::ferror(file))
    session.fail_with_status(SERD_ERR_UNKNOWN);
  statements = session.statements();
  if (session.failure() && !session.stopped()) {
    return RdfLoadError{RdfLoadError::Kind::Parse,
                        fmt::format("{} parse error: {}", syntax.name, *session.failure())};
  }
  return std::nullopt;
}

// Writes the folded state into the graph: nodes in term order, then edges in statement order.
void build_graph(DirGraph& g, RdfFoldState& state, const RdfLoadOptions& options,
                 RdfLoadReport& report) {
  const std::size_t node_count = state.nodes.size();
  const std::uint32_t default_type = state.name_index(options.default_type);
  const std::uint32_t uri_name = state.name_index("uri");
  const std::uint32_t rdf_types_name = state.name_index("rdf_types");
  // A literal whose name the node keeps for itself (its id, title or type, the loader's "uri"
  // and "rdf_types") is stored under the first free name "<name>_2", "<name>_3", ..., and the
  // load says so.
  struct MovedName {
    std::uint32_t from;
    std::uint32_t to;
    std::string predicate;
    std::uint64_t nodes = 0;
  };
  std::vector<MovedName> moved;
  for (const auto& [name, predicate] : state.own_name_predicates) {
    std::string free;
    for (std::uint32_t n = 2;; ++n) {
      free = fmt::format("{}_{}", state.names[name], n);
      if (!state.find_name(free)) break;
    }
    moved.push_back({name, state.name_index(free), predicate});
  }
  auto moved_to = [&](std::uint32_t name) -> MovedName* {
    for (MovedName& m : moved)
      if (m.from == name) return &m;
    return nullptr;
  };

  // Interned lazily: only the names the graph really uses reach its interner.
  std::vector<std::optional<InternedKey>> keys(state.names.size());
  auto key_of = [&](std::uint32_t name) {
    std::optional<InternedKey>& k = keys[name];
    if (!k) k = g.interner.intern(state.names[name]);
    return *k;
  };
  std::vector<std::uint32_t> node_types(node_count);
  bool untyped = false;
  bool typed_as_default = false;
  for (std::size_t i = 0; i < node_count; ++i) {
    const std::optional<std::uint32_t> first = state.nodes[i].first_type();
    untyped = untyped || !first;
    typed_as_default = typed_as_default || first == default_type;
    node_types[i] = first.value_or(default_type);
  }
  // A class named like the default type shares its node type with the nodes without a type.
  if (const std::string_view iri =
          state.first_iri(RdfFoldState::NameRole::NodeType, default_type);
      untyped && typed_as_default && !iri.empty())
    report.warnings.push_back(fmt::format(
        "load_rdf: the class <{}> is loaded as the node type '{}', which the nodes without an "
        "rdf:type take too; pass default_type or keep_full_iris=True to keep them apart",
        iri, options.default_type));

  // The kind each property of a type was first seen with, as the type metadata records it for
  // every other write path (schema listings read it).
  struct TypeKinds {
    absl::flat_hash_set<std::uint32_t> seen;
    std::vector<std::pair<std::string, std::string>> kinds;
  };
  absl::flat_hash_map<std::uint32_t, TypeKinds> kinds_by_type;
  auto note_kind = [&](TypeKinds& kinds, std::uint32_t name, const Value& value) {
    if (kinds.seen.insert(name).second)
      kinds.kinds.emplace_back(state.names[name], std::string(value.type_name()));
  };

  auto make = [&](std::size_t i) {
    RdfNodeRecord& record = state.nodes[i];
    const std::string& key = state.terms.key(static_cast<std::uint32_t>(i));
    const bool listed_types = record.types.size() >= 2;
    TypeKinds& kinds = kinds_by_type[node_types[i]];
    InlineProps props;
    props.reserve(record.properties.size() + 2);
    for (auto& [literal_name, value] : record.properties) {
      std::uint32_t name = literal_name;
      if (!moved.empty()) {
        if (MovedName* m = moved_to(name)) {
          name = m->to;
          ++m->nodes;
        }
      }
      note_kind(kinds, name, value);
      props.insert_or_assign(key_of(name), std::move(value));
    }
    Value uri = Value::string(key);
    note_kind(kinds, uri_name, uri);
    props.insert_or_assign(key_of(uri_name), std::move(uri));
    if (listed_types) {
      std::vector<Value> types;
      types.reserve(record.types.size());
      for (std::uint32_t t : record.types) types.push_back(Value::string(state.names[t]));
      Value list = Value::list(std::move(types));
      note_kind(kinds, rdf_types_name, list);
      props.insert_or_assign(key_of(rdf_types_name), std::move(list));
    }
    Value title = record.title.is_null() ? Value::string(key) : std::move(record.title);
    NodeData node = NodeData::inline_node(Value::unique_id(static_cast<std::uint32_t>(i)),
                                          std::move(title), key_of(node_types[i]),
                                          std::move(props));
    record = RdfNodeRecord{};
    return node;
  };

  std::vector<std::uint32_t> node_of(node_count);
  if (node_count > 0) {
    const std::optional<std::uint32_t> first =
        g.backend.append_nodes(node_count, 0, make);
    for (std::size_t i = 0; i < node_count; ++i)
      node_of[i] = first ? *first + static_cast<std::uint32_t>(i) : g.backend.add_node(make(i));
  }

  // The type index, one list per type; a new graph has no id map built yet, so the per-type id
  // lookups are built from these lists on first use.
  {
    std::vector<std::vector<std::uint32_t>> by_type(state.names.size());
    for (std::size_t i = 0; i < node_count; ++i) by_type[node_types[i]].push_back(node_of[i]);
    for (std::uint32_t t = 0; t < by_type.size(); ++t) {
      if (by_type[t].empty()) continue;
      TypeIndexLevel& level = type_index_entry(g.type_indices, state.names[t]);
      level.insert(level.end(), by_type[t].begin(), by_type[t].end());
    }
    // Automatic ids of later writes start above the ids this load gave each type.
    std::vector<std::optional<std::uint32_t>> highest(state.names.size());
    for (std::size_t i = 0; i < node_count; ++i) highest[node_types[i]] = static_cast<std::uint32_t>(i);
    for (std::uint32_t t = 0; t < highest.size(); ++t)
      if (highest[t]) g.note_written_id(state.names[t], *highest[t]);
    for (auto& [type, kinds] : kinds_by_type) {
      std::sort(kinds.kinds.begin(), kinds.kinds.end());
      g.merge_node_type_metadata(state.names[type], kinds.kinds);
    }
  }
  report.nodes_created = node_count;
  for (const MovedName& m : moved) {
    report.warnings.push_back(fmt::format(
        "load_rdf: the literals of the predicate <{}> are kept as the property '{}' on {} "
        "node(s): '{}' is the node's own {}",
        m.predicate, state.names[m.to], m.nodes, state.names[m.from],
        state.names[m.from] == "id"      ? "id"
        : state.names[m.from] == "title" ? "title"
        : state.names[m.from] == "type"  ? "type (its label)"
                                         : "property, set by the load"));
  }

  const std::size_t edge_count = state.edges.size();
  if (edge_count > 0) {
    std::vector<InternedKey> edge_keys(edge_count);
    for (std::size_t e = 0; e < edge_count; ++e) edge_keys[e] = key_of(state.edges[e].type);
    const std::optional<std::uint32_t> first = g.backend.append_edges(
        edge_count, 0,
        [&](std::size_t e) {
          return EdgeEnds{node_of[state.edges[e].source], node_of[state.edges[e].target]};
        },
        [&](std::size_t e, EdgeData& record) { record.connection_type = edge_keys[e]; });
    if (!first) {
      for (std::size_t e = 0; e < edge_count; ++e)
        g.backend.add_edge(node_of[state.edges[e].source], node_of[state.edges[e].target],
                           EdgeData(edge_keys[e]));
    }
    // Every source type of an edge type with every target type of it; the registry may thus
    // name a pairing no single edge has.
    struct Ends {
      absl::flat_hash_set<std::uint32_t> sources, targets;
    };
    absl::flat_hash_map<std::uint32_t, Ends> ends;
    std::vector<std::uint32_t> order;
    for (const RdfFoldState::Edge& edge : state.edges) {
      auto [it, added] = ends.try_emplace(edge.type);
      if (added) order.push_back(edge.type);
      it->second.sources.insert(node_types[edge.source]);
      it->second.targets.insert(node_types[edge.target]);
    }
    for (std::uint32_t type : order) {
      const Ends& e = ends[type];
      for (std::uint32_t s : e.sources)
        for (std::uint32_t t : e.targets)
          g.note_connection_type(state.names[type], state.names[s], state.names[t], {});
    }
  }
  report.edges_created = edge_count;
  g.invalidate_edge_type_caches();
}

}  // namespace

std::string rdf_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::variant<RdfLoadReport, RdfLoadError> load_rdf(DirGraph& graph, const std::string& path,
                                                   const RdfLoadOptions& options) {
  using Kind = RdfLoadError::Kind;
  if (std::optional<std::string> refusal = graph_refusal(graph))
    return RdfLoadError{Kind::Graph, std::move(*refusal)};

  const std::string extension = rdf_extension(path);
  const std::optional<Syntax> syntax = syntax_of(extension);
  if (!syntax) {
    return RdfLoadError{
        Kind::Extension,
        fmt::format("Unsupported RDF extension '{}': expected ttl, nt, nq, or trig", extension)};
  }

  if (options.default_type.empty())
    return RdfLoadError{Kind::Options, std::string(kRdfEmptyDefaultTypeText)};

  // Only a regular file is read: a FIFO or a device would block the load or never end it.
  std::unique_ptr<std::FILE, FileCloser> file;
  try {
    const int fd = open_regular_input(path);
    file.reset(::fdopen(fd, "rb"));
    if (!file) {
      const int err = errno;
      ::close(fd);
      return RdfLoadError{Kind::Open, fmt::format("Cannot open {}: {}", path, std::strerror(err))};
    }
  } catch (const ByteSourceError& e) {
    return RdfLoadError{Kind::Open, fmt::format("Cannot open {}: {}", path, e.what())};
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, kReadBufferBytes);

  RdfFoldState state(options.keep_full_iris);
  RdfLoadReport report;
  try {
    if (std::optional<RdfLoadError> failure =
            read_statements(file.get(), path, *syntax, options, state, report.statements_read)) {
      return std::move(*failure);
    }
  } catch (const EngineError& e) {
    return RdfLoadError{Kind::Parse, e.message()};
  }
  file.reset();
  note_merged_iris(state, report.warnings);
  build_graph(graph, state, options, report);
  return report;
}

}  // namespace tovlex::rdf
