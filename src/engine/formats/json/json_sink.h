// Writers of the engine's JSON documents.
//
// A record is written once, member by member in declaration order, into a JsonSink; the sink
// decides the form:
//   JsonTextSink(Pretty)   metadata.json and the other metadata files: two-space indentation,
//                          ": " after a key, every member on a line of its own, {} and [] for
//                          empty containers, no newline after the last bracket;
//   JsonTextSink(Compact)  logged declarations and compact column metadata: no whitespace, in
//                          declaration order;
//   JsonValueSink          the portable file's metadata head: a JSON value whose objects keep
//                          their members in ascending byte order of the keys (a repeated key
//                          replaces the earlier value); write_json_value_compact turns it into
//                          text.
// Numbers: unsigned integers in plain decimal (never through a float); floats as the shortest
// round-trip text with ".0" on integral values, null when not finite. Strings escape the
// quote, the backslash and the control characters (short escapes where JSON has them, else
// \u00xx in lower case); every other byte, '/' and non-ASCII included, is copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovlex {

class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void f64(double v) = 0;  // null when not finite
  virtual void string(std::string_view s) = 0;

  // Conveniences for the record writers.
  void member_string(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void member_u64(std::string_view k, std::uint64_t v) {
    key(k);
    u64(v);
  }
  void member_bool(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
};

// Appends `s` as a JSON string (quotes and escapes) to `out`.
void append_json_string(std::string& out, std::string_view s);

class JsonTextSink final : public JsonSink {
 public:
  enum class Layout : std::uint8_t { Pretty, Compact };
  explicit JsonTextSink(Layout layout);

  void begin_object() override { open('{'); }
  void key(std::string_view k) override;
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void f64(double v) override;
  void string(std::string_view s) override;

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool is_array;
    bool has_member;
  };
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void separator();

  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

class JsonValueSink final : public JsonSink {
 public:
  JsonValueSink();
  ~JsonValueSink() override;

  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void f64(double v) override;
  void string(std::string_view s) override;

  // The finished value.
  nlohmann::json take();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// A JSON value as compact text: no whitespace, object members in the value's own (ascending
// key) order, numbers and strings as the text sinks write them.
std::string write_json_value_compact(const nlohmann::json& v);
void append_json_value_compact(std::string& out, const nlohmann::json& v);

}  // namespace tovlex
