// The statistics phase 1 counts per node type, from which the column file is laid out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/io/ntriples/column_builder.h"

namespace tovlex::ntriples::column_builder {

std::string unique_id_text(std::uint32_t n) { return fmt::format("{}", n); }

std::string_view kind_name(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::Int64: return "int64";
    case ColumnKind::Float64: return "float64";
    case ColumnKind::UniqueId: return "uniqueid";
    case ColumnKind::Bool: return "bool";
    case ColumnKind::Date: return "date";
    case ColumnKind::String: return "string";
  }
  return "string";
}

// A null has no kind either, so a caller that treats "none" as a value for the overflow bag must
// drop nulls first, as PropertyStats::note does.
std::optional<ColumnKind> kind_of(const Value& v) noexcept {
  if (v.is_int64()) return ColumnKind::Int64;
  if (v.is_float64()) return ColumnKind::Float64;
  if (v.is_unique_id()) return ColumnKind::UniqueId;
  if (v.is_boolean()) return ColumnKind::Bool;
  if (v.is_date_time()) return ColumnKind::Date;
  if (v.is_string()) return ColumnKind::String;
  return std::nullopt;
}

namespace {

// Whether the double nearest to `v` is `v` itself (|v| up to 2^53, and larger ones with enough
// trailing zero bits).
bool double_holds(std::int64_t v) noexcept {
  const double d = static_cast<double>(v);
  // The range test has to come before the cast back: the largest int64 becomes 2^63 as a double,
  // and converting that to int64 is undefined. 9007199254740993 (2^53 + 1) becomes
  // 9007199254740992 and so fails the comparison.
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
         static_cast<std::int64_t>(d) == v;
}

bool is_number(ColumnKind k) noexcept { return k == ColumnKind::Int64 || k == ColumnKind::Float64; }

}  // namespace

void PropertyStats::note(const Value& v) {
  if (v.is_null()) return;
  const std::optional<ColumnKind> k = kind_of(v);
  // Noted even while the column is still Int64, because a Float64 value may come later: 2^53 + 1
  // followed by 0.5 first widens the kind to Float64 and then ends up mixed.
  if (v.is_int64() && !double_holds(v.as_int64())) inexact_int = true;
  if (count == 0) {
    kind = k.value_or(ColumnKind::String);
    mixed = !k;
  } else if (!mixed && k != kind) {
    if (is_number(kind) && is_number(*k)) {
      kind = ColumnKind::Float64;
    } else {
      mixed = true;
    }
  }
  // A Float64 column would round such an integer: the values keep their own types instead.
  if (!mixed && kind == ColumnKind::Float64 && inexact_int) mixed = true;
  ++count;
  if (v.is_string()) str_bytes += v.as_str().size();
}

void PropertyStats::merge(const PropertyStats& o) {
  if (o.count == 0) return;
  // The default kind of an empty record is Int64 without any value behind it; comparing it with
  // the other side's kind would turn a pure string property into a mixed one.
  if (count == 0) {
    *this = o;
    return;
  }
  inexact_int = inexact_int || o.inexact_int;
  if (o.mixed || mixed) {
    mixed = true;
  } else if (o.kind != kind) {
    if (is_number(kind) && is_number(o.kind))
      kind = ColumnKind::Float64;
    else
      mixed = true;
  }
  if (!mixed && kind == ColumnKind::Float64 && inexact_int) mixed = true;
  count += o.count;
  str_bytes += o.str_bytes;
}

void TypeStats::note(const Value& id, const Value& title,
                     std::span<const std::pair<InternedKey, Value>> properties) {
  ++rows;
  // Whether the type's ids are strings is settled only once all its entities are counted, so the
  // two byte totals stay apart: "Q42" adds 3 to id_bytes, the UniqueId 42 adds 2 to
  // unique_id_bytes.
  if (id.is_string()) {
    id_is_string = true;
    id_bytes += id.as_str().size();
  } else if (id.is_unique_id()) {
    unique_id_bytes += unique_id_text(id.as_unique_id()).size();
  }
  if (title.is_string()) title_bytes += title.as_str().size();
  // Nulls are dropped before the lookup, which would otherwise create an entry for a property
  // without values.
  for (const auto& [k, v] : properties)
    if (!v.is_null()) props[k.as_u64()].note(v);
}

void TypeStats::merge(const TypeStats& o) {
  rows += o.rows;
  id_is_string = id_is_string || o.id_is_string;
  id_bytes += o.id_bytes;
  unique_id_bytes += o.unique_id_bytes;
  title_bytes += o.title_bytes;
  // A key new to this side starts as an empty record, which the merge replaces with the other
  // side's.
  for (const auto& [k, p] : o.props) props[k].merge(p);
}

}  // namespace tovlex::ntriples::column_builder
