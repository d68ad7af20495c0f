#include "engine/param/raw_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>

#include "engine/param/json_params.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

constexpr std::string_view kAnyIndex = "[]";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a string token (between the quotes, already checked for its escape
// syntax). Fails on an unpaired surrogate escape or bytes that are not UTF-8.
std::optional<std::string> decode_json_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  auto read_hex4 = [&](std::size_t at) -> char32_t {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v = (v << 4) | static_cast<char32_t>(hex_value(body[at + k]));
    }
    return v;
  };
  while (i < body.size()) {
    const char c = body[i];
    if (c != '\\') {
      const std::size_t len = utf8_sequence_length(body.substr(i));
      if (len == 0) return std::nullopt;
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {  // 'u'
        char32_t cp = read_hex4(i);
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
          const char32_t low = read_hex4(i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
      }
    }
  }
  return out;
}

// True when the float text names a value too large for a double (as opposed to one too small,
// which rounds to zero and loses nothing a client could notice). Only asked for texts that the
// float conversion found out of range.
bool float_text_overflows(std::string_view token) noexcept {
  std::size_t i = 0;
  if (token[i] == '-') ++i;
  // Decimal exponent of the first significant digit: the value is 0.d... times 10^magnitude.
  std::int64_t magnitude = 0;
  bool seen_significant = false;
  std::int64_t int_digits = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    seen_significant = seen_significant || token[i] != '0';
    if (seen_significant) ++int_digits;
  }
  if (seen_significant) magnitude = int_digits;
  if (i < token.size() && token[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (seen_significant) continue;
      if (token[i] == '0') {
        ++zeros;
      } else {
        seen_significant = true;
        magnitude = -zeros;
      }
    }
  }
  if (!seen_significant) return false;
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') {
      negative = token[i] == '-';
      ++i;
    }
    for (; i < token.size(); ++i) {
      // Saturate: anything past a billion is far beyond either end of the range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Whether an integer token (optional "-", then digits without leading zeros) lies outside the
// signed 64-bit range.
bool integer_text_out_of_range(std::string_view token) noexcept {
  const bool negative = token[0] == '-';
  const std::string_view digits = negative ? token.substr(1) : token;
  // Up to 15 digits always fit; nothing needs to be added up.
  if (digits.size() <= 15) return false;
  constexpr std::string_view kMax = "9223372036854775807";
  constexpr std::string_view kMinMagnitude = "9223372036854775808";
  const std::string_view limit = negative ? kMinMagnitude : kMax;
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

struct Finding {
  std::vector<JsonPathSegment> path;
  ParamDecodeKind kind;
  std::size_t offset = 0;  // where the offending value starts in the text
};

bool is_temporal_tag(std::string_view key) noexcept {
  return key == "$date" || key == "$datetime" || key == "$duration";
}

class RawJsonScanner final : public RawJsonWalk {
 public:
  // With `check_tags`, a one-member tagged object ({"$date": ...} and its kin) below the
  // pattern is also converted the way the parameter reader converts it, and reported when its
  // payload does not make a value.
  RawJsonScanner(std::string_view text, const std::vector<std::string>& pattern,
                 bool check_tags = false)
      : RawJsonWalk(text, pattern), check_tags_(check_tags) {}

  std::optional<ParamDecodeError> scan() {
    if (!run()) return std::nullopt;
    if (findings_.empty()) return std::nullopt;
    return render(findings_.front());
  }

 private:
  void on_number(std::string_view token, std::size_t offset, bool integer) override {
    if (integer) {
      if (integer_text_out_of_range(token)) add_finding(ParamDecodeKind::IntegerOutOfRange, offset);
      return;
    }
    double value = 0.0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    bool lossy;
    if (res.ec == std::errc::result_out_of_range) {
      lossy = float_text_overflows(token);
    } else {
      lossy = res.ec != std::errc() || res.ptr != token.data() + token.size() ||
              !std::isfinite(value);
    }
    if (lossy) add_finding(ParamDecodeKind::FloatOutOfRange, offset);
  }

  void add_finding(ParamDecodeKind kind, std::size_t offset) {
    findings_.push_back(Finding{path(), kind, offset});
  }

  // A tagged object is one value to the parameter reader, not a map: its payload either makes
  // a date, datetime or duration or the whole value is refused. A payload that holds an
  // unrepresentable number was reported as that number already, the more precise message.
  // Findings come in text order: every earlier one starts before this object.
  void on_object(std::string_view text, std::size_t offset, std::size_t keys,
                 const std::string& first_key) override {
    if (!check_tags_ || keys != 1 || !is_temporal_tag(first_key)) return;
    if (path().size() <= pattern().size()) return;
    for (const Finding& f : findings_) {
      if (f.offset >= offset) return;
    }
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return;
    const auto converted = json_to_param_value(parsed);
    if (const auto* fail = std::get_if<ParamValueFailure>(&converted)) {
      add_finding(fail->kind, offset);
    }
  }

  // A repeated key replaces the earlier value: forget what was found under it.
  void on_repeated_key(const std::string& key) override {
    const std::vector<JsonPathSegment>& at = path();
    const std::size_t depth = at.size();
    std::erase_if(findings_, [&](const Finding& f) {
      if (f.path.size() <= depth) return false;
      for (std::size_t i = 0; i < depth; ++i) {
        if (!(f.path[i] == at[i])) return false;
      }
      const JsonPathSegment& seg = f.path[depth];
      return !seg.is_index() && seg.key_name() == key;
    });
  }

  // "$", then the pattern's positions (its keys are where the caller looked, not part of the
  // client's parameter path), then every further step in the path syntax.
  ParamDecodeError render(const Finding& f) const {
    ParamDecodeError out;
    out.path = "$";
    for (std::size_t i = 0; i < f.path.size(); ++i) {
      if (i < pattern().size()) {
        if (f.path[i].is_index()) append_path_index(out.path, f.path[i].position());
      } else {
        append_path_segment(out.path, f.path[i]);
      }
    }
    out.kind = f.kind;
    return out;
  }

  bool check_tags_ = false;
  std::vector<Finding> findings_;
};

}  // namespace

std::optional<ParamDecodeError> find_lossy_number(std::string_view text,
                                                  const std::vector<std::string>& pattern) {
  return RawJsonScanner(text, pattern).scan();
}

std::optional<ParamDecodeError> params_from_json_text(std::string_view text,
                                                      const std::vector<std::string>& key_path) {
  return RawJsonScanner(text, key_path, /*check_tags=*/true).scan();
}

namespace {

class RepeatedKeyFinder final : public RawJsonWalk {
 public:
  RepeatedKeyFinder(std::string_view text, const std::vector<std::string>& object_path)
      : RawJsonWalk(text, object_path) {}

  std::optional<std::string> find() {
    if (!run()) return std::nullopt;
    return first_;
  }

 private:
  void on_number(std::string_view, std::size_t, bool) override {}

  void on_repeated_key(const std::string& key) override {
    if (first_ || path().size() != pattern().size()) return;
    for (std::size_t i = 0; i < path().size(); ++i) {
      const JsonPathSegment& seg = path()[i];
      if (seg.is_index() ? pattern()[i] != kAnyIndex : seg.key_name() != pattern()[i]) return;
    }
    first_ = key;
  }

  std::optional<std::string> first_;
};

}  // namespace

std::optional<std::string> find_repeated_key(std::string_view text,
                                             const std::vector<std::string>& object_path) {
  return RepeatedKeyFinder(text, object_path).find();
}

bool RawJsonWalk::run() {
  pos_ = 0;
  path_.clear();
  if (!scan_value(0)) return false;
  skip_whitespace();
  return pos_ == in_.size();
}

void RawJsonWalk::skip_whitespace() noexcept {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool RawJsonWalk::eat(char c) noexcept {
  if (pos_ < in_.size() && in_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool RawJsonWalk::eat_literal(std::string_view word) noexcept {
  if (in_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// A string token starting at the opening quote; on success `body` is the text between the
// quotes.
bool RawJsonWalk::scan_string(std::string_view& body) noexcept {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  while (pos_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      body = in_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (pos_ + 1 >= in_.size()) return false;
      const char e = in_[pos_ + 1];
      if (e == 'u') {
        if (pos_ + 6 > in_.size()) return false;
        for (std::size_t k = 2; k < 6; ++k) {
          if (hex_value(in_[pos_ + k]) < 0) return false;
        }
        pos_ += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return false;
      }
      pos_ += 2;
      continue;
    }
    ++pos_;
  }
  return false;
}

bool RawJsonWalk::scan_number() {
  const std::size_t start = pos_;
  eat('-');
  if (eat('0')) {
    // a single zero
  } else if (pos_ < in_.size() && in_[pos_] >= '1' && in_[pos_] <= '9') {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  } else {
    return false;
  }
  bool integer = true;
  if (eat('.')) {
    integer = false;
    if (!(pos_ < in_.size() && is_digit(in_[pos_]))) return false;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (eat('e') || eat('E')) {
    integer = false;
    if (!eat('+')) eat('-');
    if (!(pos_ < in_.size() && is_digit(in_[pos_]))) return false;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (under_pattern()) on_number(in_.substr(start, pos_ - start), start, integer);
  return true;
}

bool RawJsonWalk::under_pattern() const noexcept {
  if (path_.size() < pattern_.size()) return false;
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    const JsonPathSegment& seg = path_[i];
    if (seg.is_index() ? pattern_[i] != kAnyIndex : seg.key_name() != pattern_[i]) {
      return false;
    }
  }
  return true;
}

bool RawJsonWalk::scan_value(int depth) {
  skip_whitespace();
  if (pos_ >= in_.size()) return false;
  const char c = in_[pos_];
  switch (c) {
    case '"': {
      std::string_view body;
      return scan_string(body);
    }
    case 't': return eat_literal("true");
    case 'n': return eat_literal("null");
    case 'f': return eat_literal("false");
    case '[': return scan_array(depth);
    case '{': return scan_object(depth);
    default:
      if (c == '-' || is_digit(c)) return scan_number();
      return false;
  }
}

bool RawJsonWalk::scan_array(int depth) {
  if (depth >= kRawJsonMaxDepth) return false;
  ++pos_;
  skip_whitespace();
  if (eat(']')) return true;
  for (std::uint64_t index = 0;; ++index) {
    path_.push_back(JsonPathSegment::index(index));
    const bool ok = scan_value(depth + 1);
    path_.pop_back();
    if (!ok) return false;
    skip_whitespace();
    if (eat(',')) continue;
    return eat(']');
  }
}

bool RawJsonWalk::scan_object(int depth) {
  if (depth >= kRawJsonMaxDepth) return false;
  const std::size_t start = pos_;
  ++pos_;
  skip_whitespace();
  if (eat('}')) return true;
  absl::flat_hash_set<std::string> seen;
  std::string first_key;
  for (;;) {
    skip_whitespace();
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    std::string_view body;
    if (!scan_string(body)) return false;
    std::optional<std::string> key = decode_json_string(body);
    if (!key) return false;
    skip_whitespace();
    if (!eat(':')) return false;
    if (seen.empty()) first_key = *key;
    if (!seen.insert(*key).second) on_repeated_key(*key);
    path_.push_back(JsonPathSegment::key(std::move(*key)));
    const bool ok = scan_value(depth + 1);
    path_.pop_back();
    if (!ok) return false;
    skip_whitespace();
    if (eat(',')) continue;
    if (!eat('}')) return false;
    if (under_pattern()) on_object(in_.substr(start, pos_ - start), start, seen.size(), first_key);
    return true;
  }
}

bool float_token_overflows(std::string_view token) noexcept {
  double value = 0.0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc::result_out_of_range) return float_text_overflows(token);
  return res.ec == std::errc() && std::isinf(value);
}

}  // namespace tovlex
