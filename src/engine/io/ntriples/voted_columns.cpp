#include "engine/io/ntriples/voted_columns.h"

#include <optional>

namespace tovlex::ntriples {

void settle_voted_float_columns(ColumnStore& store, const column_builder::TypeStats& votes) {
  if (votes.rows != store.row_count) return;
  for (const auto& [key, vote] : votes.props) {
    if (vote.mixed || vote.kind != column_builder::ColumnKind::Float64) continue;
    const std::optional<std::uint16_t> slot = store.key_map->slot_of(InternedKey(key));
    if (!slot || *slot >= store.columns.size() || !store.columns[*slot]) continue;
    const TypedColumn& held = *store.columns[*slot];
    if (held.kind() != TypedColumnKind::Mixed) continue;
    TypedColumn floats = TypedColumn::new_for_type_name("float64");
    bool fits = true;
    for (std::uint32_t r = 0; r < held.len() && fits; ++r) {
      if (std::optional<Value> v = held.get(r)) {
        // The load reads a number literal beside floats as a float (the votes saw no integer
        // a double would round); a float column refuses an integer Value, so it is given the
        // float here.
        if (v->is_int64()) v = Value::float64(static_cast<double>(v->as_int64()));
        fits = floats.push(*v).stored();
      } else {
        floats.push_null();
      }
    }
    if (fits) store.columns[*slot] = make_arc<TypedColumn>(std::move(floats));
  }
}

}  // namespace tovlex::ntriples
