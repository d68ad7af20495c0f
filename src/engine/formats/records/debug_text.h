// Debug text: the declared textual rendering of in-memory records.
//
// The form is generated from each type's declaration: a record with named fields prints
// Name { field: value, ... }, a variant with unnamed payloads Name(payload, ...), a variant
// without payload its bare name; lists print [a, b], optionals Some(x) or None, pairs (a, b),
// maps {key: value}. Enumerations print the variant only (Int64(3), never Value::Int64(3)); a
// value nested anywhere keeps its variant name. Texts are quoted and escaped (debug_quote),
// dates and date-times unquoted, floats in the debug layout (1.0, 1e16, 1e-5, NaN).
//
// Parser errors, expression names and EXPLAIN's change detection depend on these bytes, so the
// text is complete (every field) and deterministic (the same record, or a copy, prints alike).
//
// Every printable type has an overload `debug_fmt(DebugWriter&, const T&)` found by argument-
// dependent lookup; the statement tree adds its own in engine/languages/cypher/ast/ast_debug.h.
// Callers use debug_text(x) for a string, or write_debug(sink, x, form) to stream into a sink.
//
// The multi-line form writes every bracket's entries on lines of their own, each followed by a
// comma and indented four spaces per level:
//   Variable(
//       "x",
//   )
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovlex {

class Value;
class PropMap;
struct NodeValue;
struct RelValue;
struct PathValue;
struct RelationshipIncarnation;
struct InternedKey;
struct InternerCollision;
struct FilterCondition;
enum class PropertyType : std::uint8_t;

namespace binary_codec {
class BinaryCodecError;
}

enum class DebugForm : std::uint8_t { SingleLine, MultiLine };

// Receives the text in pieces. A sink may refuse a piece (a full buffer, a closed stream); the
// printer then stops at once and reports the failure, keeping what was already written.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // Appends one piece; false when the sink refuses it.
  virtual bool write(std::string_view piece) = 0;
};

// A sink that appends to a string and never refuses.
class StringDebugSink final : public DebugSink {
 public:
  explicit StringDebugSink(std::string& out) noexcept : out_(out) {}
  bool write(std::string_view piece) override {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

class DebugWriter {
 public:
  DebugWriter(DebugSink& sink, DebugForm form) noexcept : sink_(sink), form_(form) {}
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  // False once the sink has refused a piece; nothing more is written after that.
  bool ok() const noexcept { return ok_; }
  DebugForm form() const noexcept { return form_; }

  // Raw text, written as given (indented at line starts in the multi-line form).
  void write(std::string_view piece);

  // One bracketed group. Entries are added one by one; finish() closes the group. An empty
  // list, map or set stays [] or {}; a record or tuple without entries prints its name alone.
  class Group {
   public:
    // A named field of a record, or an entry key: value of a map (the key written raw).
    template <class T>
    Group& field(std::string_view name, const T& v) {
      begin_entry();
      w_.write(name);
      w_.write(": ");
      debug_fmt(w_, v);
      end_entry();
      return *this;
    }
    // An unnamed entry: a tuple payload, a list or set member.
    template <class T>
    Group& entry(const T& v) {
      begin_entry();
      debug_fmt(w_, v);
      end_entry();
      return *this;
    }
    // An entry whose text `fn` writes itself.
    template <class F>
    Group& entry_with(F&& fn) {
      begin_entry();
      fn();
      end_entry();
      return *this;
    }
    // A map entry whose key is itself printed (a quoted text, say).
    template <class K, class V>
    Group& key_value(const K& key, const V& value) {
      begin_entry();
      debug_fmt(w_, key);
      w_.write(": ");
      debug_fmt(w_, value);
      end_entry();
      return *this;
    }
    void finish();

   private:
    friend class DebugWriter;
    enum class Kind : std::uint8_t { Record, Tuple, List, Map };
    Group(DebugWriter& w, Kind kind) noexcept : w_(w), kind_(kind) {}
    void begin_entry();
    void end_entry();

    DebugWriter& w_;
    Kind kind_;
    bool any_ = false;
  };

  // Name { field: value, ... }
  Group record(std::string_view name);
  // Name(a, b); an empty name gives a plain pair or triple (a, b).
  Group tuple(std::string_view name);
  // [a, b]
  Group list();
  // {key: value} and {a, b}
  Group map();

  // Name(payload, ...) in one call.
  template <class... T>
  void tuple_of(std::string_view name, const T&... payload) {
    Group g = tuple(name);
    (g.entry(payload), ...);
    g.finish();
  }

 private:
  DebugSink& sink_;
  DebugForm form_;
  bool ok_ = true;
  bool line_start_ = false;
  unsigned depth_ = 0;
};

// ---- scalars and containers -------------------------------------------------------------------

// A text: quoted and escaped.
void debug_fmt(DebugWriter& w, std::string_view s);
inline void debug_fmt(DebugWriter& w, const std::string& s) { debug_fmt(w, std::string_view(s)); }
inline void debug_fmt(DebugWriter& w, const char* s) { debug_fmt(w, std::string_view(s)); }
inline void debug_fmt(DebugWriter& w, bool b) { w.write(b ? "true" : "false"); }
// An optional that is always absent.
inline void debug_fmt(DebugWriter& w, std::nullopt_t) { w.write("None"); }
void debug_fmt_int(DebugWriter& w, std::int64_t v);
void debug_fmt_uint(DebugWriter& w, std::uint64_t v);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void debug_fmt(DebugWriter& w, I v) {
  if constexpr (std::is_signed_v<I>) {
    debug_fmt_int(w, v);
  } else {
    debug_fmt_uint(w, v);
  }
}
// A float by the debug layout (1.0, 1e16, NaN, inf).
void debug_fmt(DebugWriter& w, double v);

template <class T>
void debug_fmt(DebugWriter& w, const std::optional<T>& o) {
  if (!o) {
    w.write("None");
    return;
  }
  w.tuple_of("Some", *o);
}

template <class T, class A>
void debug_fmt(DebugWriter& w, const std::vector<T, A>& v) {
  auto g = w.list();
  for (const auto& x : v) g.entry(x);
  g.finish();
}

template <class A, class B>
void debug_fmt(DebugWriter& w, const std::pair<A, B>& p) {
  w.tuple_of("", p.first, p.second);
}

template <class... T>
void debug_fmt(DebugWriter& w, const std::tuple<T...>& t) {
  auto g = w.tuple("");
  std::apply([&](const auto&... x) { (g.entry(x), ...); }, t);
  g.finish();
}

template <class K, class V, class C, class A>
void debug_fmt(DebugWriter& w, const std::map<K, V, C, A>& m) {
  auto g = w.map();
  for (const auto& [k, v] : m) g.key_value(k, v);
  g.finish();
}

// ---- values and engine records ----------------------------------------------------------------

void debug_fmt(DebugWriter& w, const Value& v);
// PropMap([("age", Int64(3)), ("name", String("Ann"))]): entries as pairs, names ascending.
void debug_fmt(DebugWriter& w, const PropMap& m);
void debug_fmt(DebugWriter& w, const NodeValue& n);
void debug_fmt(DebugWriter& w, const RelValue& r);
void debug_fmt(DebugWriter& w, const PathValue& p);
void debug_fmt(DebugWriter& w, const RelationshipIncarnation& i);
void debug_fmt(DebugWriter& w, const InternedKey& k);
void debug_fmt(DebugWriter& w, const InternerCollision& c);
void debug_fmt(DebugWriter& w, PropertyType t);
// The kind and its operands: Equals(String("Oslo")), In([Int64(1), Int64(2)]),
// Between(Int64(1), Int64(5)), IsNull, Regex("^a"), Not(IsNull), All([..]).
void debug_fmt(DebugWriter& w, const FilterCondition& c);
// The failures of the compact encoding: Encode { codec, message }, Decode { .. },
// SizeLimit { actual, limit }, AllocationLimit { .. }, TrailingBytes { remaining },
// UnknownCodecVersion(n).
void debug_fmt(DebugWriter& w, const binary_codec::BinaryCodecError& e);

// ---- entry points -----------------------------------------------------------------------------

// Streams the debug text of `v` into `sink`. False when the sink refused a piece: the text
// stopped there and what was written stays written.
template <class T>
bool write_debug(DebugSink& sink, const T& v, DebugForm form = DebugForm::SingleLine) {
  DebugWriter w(sink, form);
  debug_fmt(w, v);
  return w.ok();
}

template <class T>
void append_debug(std::string& out, const T& v, DebugForm form = DebugForm::SingleLine) {
  StringDebugSink sink(out);
  write_debug(sink, v, form);
}

template <class T>
std::string debug_text(const T& v, DebugForm form = DebugForm::SingleLine) {
  std::string out;
  append_debug(out, v, form);
  return out;
}

}  // namespace tovlex
