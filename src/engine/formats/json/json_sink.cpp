#include "engine/formats/json/json_sink.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/util/error.h"

namespace tovlex {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// ---- text sink ----------------------------------------------------------------------------------

JsonTextSink::JsonTextSink(Layout layout) : layout_(layout) { out_.reserve(128); }

void JsonTextSink::separator() {
  Level& top = stack_.back();
  if (layout_ == Layout::Pretty) {
    out_ += top.has_member ? ",\n" : "\n";
    out_.append(2 * stack_.size(), ' ');
  } else if (top.has_member) {
    out_.push_back(',');
  }
  top.has_member = true;
}

void JsonTextSink::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    TOVLEX_CHECK(stack_.back().is_array, "JSON value inside an object without a key");
    separator();
  }
}

void JsonTextSink::key(std::string_view k) {
  TOVLEX_CHECK(!stack_.empty() && !stack_.back().is_array && !after_key_,
               "JSON key outside an object");
  separator();
  append_json_string(out_, k);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonTextSink::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Level{bracket == '[', false});
}

void JsonTextSink::close(char bracket) {
  TOVLEX_CHECK(!stack_.empty() && !after_key_, "unbalanced JSON container");
  bool had = stack_.back().has_member;
  stack_.pop_back();
  if (had && layout_ == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back(bracket);
}

void JsonTextSink::null() {
  before_value();
  out_ += "null";
}

void JsonTextSink::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonTextSink::u64(std::uint64_t v) {
  before_value();
  append_uint(out_, v);
}

void JsonTextSink::f64(double v) {
  before_value();
  if (std::isfinite(v)) append_float_json(out_, v);
  else out_ += "null";
}

void JsonTextSink::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

// ---- value sink ---------------------------------------------------------------------------------

struct JsonValueSink::State {
  nlohmann::json root;
  std::vector<nlohmann::json*> stack;
  std::string pending_key;
  bool has_root = false;

  nlohmann::json& slot() {
    if (stack.empty()) {
      TOVLEX_CHECK(!has_root, "second top-level JSON value");
      has_root = true;
      return root;
    }
    nlohmann::json& top = *stack.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return top.back();
    }
    return top[pending_key];
  }
};

JsonValueSink::JsonValueSink() : st_(std::make_unique<State>()) {}
JsonValueSink::~JsonValueSink() = default;

void JsonValueSink::begin_object() {
  nlohmann::json& s = st_->slot();
  s = nlohmann::json::object();
  st_->stack.push_back(&s);
}
void JsonValueSink::key(std::string_view k) { st_->pending_key.assign(k); }
void JsonValueSink::end_object() { st_->stack.pop_back(); }
void JsonValueSink::begin_array() {
  nlohmann::json& s = st_->slot();
  s = nlohmann::json::array();
  st_->stack.push_back(&s);
}
void JsonValueSink::end_array() { st_->stack.pop_back(); }
void JsonValueSink::null() { st_->slot() = nullptr; }
void JsonValueSink::boolean(bool b) { st_->slot() = b; }
void JsonValueSink::u64(std::uint64_t v) { st_->slot() = v; }
void JsonValueSink::f64(double v) {
  if (std::isfinite(v)) st_->slot() = v;
  else st_->slot() = nullptr;
}
void JsonValueSink::string(std::string_view s) { st_->slot() = std::string(s); }

nlohmann::json JsonValueSink::take() {
  TOVLEX_CHECK(st_->stack.empty(), "JSON value taken before it was complete");
  return std::move(st_->root);
}

// ---- compact text of a value --------------------------------------------------------------------

void append_json_value_compact(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: append_uint(out, v.get<std::uint64_t>()); return;
    case T::number_integer: append_int(out, v.get<std::int64_t>()); return;
    case T::number_float: {
      double f = v.get<double>();
      if (std::isfinite(f)) append_float_json(out, f);
      else out += "null";
      return;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_value_compact(out, e);
      }
      out.push_back('}');
      return;
    }
    case T::binary: out += "null"; return;
  }
}

std::string write_json_value_compact(const nlohmann::json& v) {
  std::string out;
  append_json_value_compact(out, v);
  return out;
}

}  // namespace tovlex
