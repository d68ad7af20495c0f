/*
 * Reads a node the same way whether its values sit in the record or in a row of its type's column
 * store. The id, title and property readers choose the source and return a borrowed or owned
 * reference; the list, map and name readers build on them or on the row itself. Materializing a
 * node joins these with field aliases, declared properties and labels into one value. The numeric
 * readers turn a property into a double, with a faster path for fixed-width columns.
 */
#include "engine/graph/storage/node_view.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

const InternedKey kTypeKey = InternedKey::from_name("type");

// Names are compared by length first, then bytes; string_view == does exactly that.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// These names are left out when property names are collected and when a node's stored properties
// are copied into a materialized value. The plain property lists do not apply this filter.
bool is_reserved_property_name(std::string_view name) noexcept {
  return one_of(name, {"id", "type", "title", "git_sha", "updated_at", "modified_by"});
}

// The store is asked only when the record's own id is Null. Its answer is a temporary and so is
// returned owned, while the record's id is borrowed and lives only as long as the record. If the
// store has none either, the result is a present Null, not an absent reference.
ValueRef NodeView::id_ref() const {
  if (record->id.is_null() && store)
    if (auto v = store_id(*store, row)) return ValueRef::owned(std::move(*v));
  return ValueRef::borrowed(record->id);
}

ValueRef NodeView::title_ref() const {
  if (record->title.is_null() && store)
    if (auto v = store_title(*store, row)) return ValueRef::owned(std::move(*v));
  return ValueRef::borrowed(record->title);
}

ValueRef NodeView::property_ref(InternedKey key) const {
  // "title" is the built-in title, whatever cell an older file left under that key.
  if (key == kTitlePropertyKey) {
    ValueRef title = title_ref();
    // A Null title counts as a missing property here, whereas title_ref returns it as a present
    // Null.
    return title && !title->is_null() ? std::move(title) : ValueRef::absent();
  }
  // With a store attached its answer is final; the record's inline map is not consulted.
  if (store) return store->get(row, key);
  if (const InlineProps* p = record->inline_props()) {
    auto it = p->find(key);
    if (it != p->end()) return ValueRef::borrowed(it->second);
  }
  return ValueRef::absent();
}

std::optional<Value> NodeView::property(InternedKey key) const {
  ValueRef r = property_ref(key);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Value> property_storage_get(const NodeView& v, InternedKey key) {
  return v.property(key);
}

ValueRef NodeView::property_by_name(std::string_view name) const {
  if (name == "title") return title_ref();
  if (name == "id") return id_ref();
  return property_ref(InternedKey::from_name(name));
}

// The key must be the key of the field name, since the built-in fields are matched by name and
// stored ones by key. A stored property wins over the fallbacks: on a Person node with a property
// "label" set to "vip", "label" gives "vip"; without that property it gives "Person", and "name"
// falls back to the title.
ValueRef NodeView::get_field(std::string_view type_name, std::string_view field,
                             InternedKey key) const {
  if (field == "title") return title_ref();
  if (field == "id") return id_ref();
  ValueRef found = property_ref(key);
  if (found) return found;
  if (one_of(field, {"node_type", "label", "type"})) return ValueRef::owned(Value::string(type_name));
  if (field == "name") return title_ref();
  return ValueRef::absent();
}

std::vector<KeyValue> NodeView::properties() const {
  std::vector<KeyValue> out;
  properties(out);
  return out;
}

void NodeView::properties(std::vector<KeyValue>& out) const {
  if (store) {
    store->read_row(row, out);
    // A cell under the title key is dropped, because the title is reported through its own reader.
    std::erase_if(out, [](const KeyValue& kv) { return kv.first == kTitlePropertyKey; });
    return;
  }
  out.clear();
  // A columnar record whose type has no column store yet holds no properties.
  const InlineProps* p = record->inline_props();
  if (!p) return;
  out.reserve(p->size());
  for (const auto& [k, v] : *p)
    if (k != kTitlePropertyKey) out.emplace_back(k, v);
}

std::vector<NamedValue> NodeView::named_properties(const StringInterner& interner) const {
  std::vector<NamedValue> out;
  for (auto& [k, v] : properties())
    if (const std::string* name = interner.find(k)) out.push_back({*name, std::move(v)});
  return out;
}

absl::flat_hash_map<std::string, Value> NodeView::properties_map(
    const StringInterner& interner) const {
  std::vector<NamedValue> named = named_properties(interner);
  absl::flat_hash_map<std::string, Value> out;
  out.reserve(named.size());
  for (auto& nv : named) out.insert_or_assign(std::move(nv.name), std::move(nv.value));
  return out;
}

OwnedNode NodeView::to_owned_node(const StringInterner& interner) const {
  OwnedNode out;
  out.node_type = interner.resolve(record->node_type);
  out.id = id();
  out.title = title();
  out.properties = properties_map(interner);
  return out;
}

// Returns true when some key could not be named, not when names were found. The names that did
// resolve are still added to the set.
bool NodeView::collect_property_names(std::set<std::string, std::less<>>& names,
                                      const StringInterner& interner) const {
  std::vector<InternedKey> keys;
  if (store) {
    keys = store->row_keys(row);
  } else {
    // A columnar record without a store has no keys to name.
    if (const InlineProps* p = record->inline_props())
      for (const auto& kv : *p) keys.push_back(kv.first);
  }
  bool failed = false;
  for (InternedKey k : keys) {
    // An empty interner can name nothing, so the first key settles the result; a node without keys
    // still returns false.
    if (interner.empty()) return true;
    const std::string* name = interner.find(k);
    if (!name) {
      failed = true;
      continue;
    }
    if (is_reserved_property_name(*name)) continue;
    names.insert(*name);
  }
  return failed;
}

// The whole text must be a number. The sign is taken off first because from_chars does not accept
// a plus: "-1.5e3" is read as 1500 and then negated to -1500. Text such as "+-5", "12abc" or " 5"
// gives nothing.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower_eq = [&](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(body[i])) != word[i]) return false;
    return true;
  };
  if (lower_eq("inf") || lower_eq("infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (lower_eq("nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent: from_chars alone would also take "0x..." forms in
  // hex mode, and a leading sign after the one stripped above is refused.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double out = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out,
                                   std::chars_format::general);
  // A number out of double's range, such as "1e999", sets an error and is refused, and so is text
  // with characters left over.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -out : out;
}

namespace {

std::optional<double> numeric_of_ref(const ValueRef& r) {
  if (!r) return std::nullopt;
  switch (r->tag()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case ValueTag::Int64: return static_cast<double>(r->as_int64());
    case ValueTag::Float64: return r->as_float64();
    case ValueTag::String: return parse_float_text(r->as_str());
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<double> numeric_property_value(const NodeView& v, InternedKey key) {
  return numeric_of_ref(v.property_ref(key));
}

std::optional<double> NumericPropertyReader::read(const NodeView& v) {
  if (v.store == nullptr) return numeric_of_ref(v.property_ref(key_));
  // The column slot is looked up again only when the store changes, so a run of nodes sharing one
  // store pays for a single lookup.
  if (v.store != store_) {
    store_ = v.store;
    slot_ = store_->key_map->slot_of(key_);
  }
  // A present cell of an integer or float column is read in place; anything else (a null cell
  // may still have an older value beneath it) takes the store's general read.
  if (slot_ && *slot_ < store_->columns.size() && v.row < store_->row_count &&
      !store_->is_tombstoned(v.row)) {
    const ColumnData& data = store_->columns[*slot_]->data();
    if (const auto* floats = std::get_if<FixedColumnData<double>>(&data)) {
      // A zero null flag marks a present cell. Both buffers are checked for length before they are
      // read, and a row that fails a check falls through to the general read below.
      if (v.row < floats->nulls.len() && floats->nulls.get(v.row) == 0 && v.row < floats->data.len())
        return floats->data.get(v.row);
    } else if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
      if (v.row < ints->nulls.len() && ints->nulls.get(v.row) == 0 && v.row < ints->data.len())
        return static_cast<double>(ints->data.get(v.row));
    }
  }
  return numeric_of_ref(store_->get_in_slot(v.row, slot_, key_));
}

// An alias is the type's own name for its id or title. If City has the id alias "city_code",
// asking for "city_code" reads the id. The id alias is tried first, so a "city_code" that is also
// the title alias still reads the id.
Value node_field_value(const NodeView& v, std::string_view field, const NodeValueContext& ctx) {
  const std::string& type_name = ctx.interner->resolve(v.record->node_type);
  std::string_view name = field;
  if (ctx.id_field_aliases) {
    auto it = ctx.id_field_aliases->find(type_name);
    if (it != ctx.id_field_aliases->end() && it->second == field) name = "id";
  }
  if (name == field && ctx.title_field_aliases) {
    auto it = ctx.title_field_aliases->find(type_name);
    if (it != ctx.title_field_aliases->end() && it->second == field) name = "title";
  }
  return v.get_field(type_name, name, InternedKey::from_name(name)).to_value();
}

NodeValue materialize_node_value(std::uint32_t index, const NodeView& v,
                                 const NodeValueContext& ctx) {
  const StringInterner& interner = *ctx.interner;
  const std::string& t = interner.resolve(v.record->node_type);
  std::vector<PropEntry> pairs;
  pairs.reserve(16);
  auto has = [&](std::string_view name) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const PropEntry& e) { return e.name == name; });
  };
  const Value id = v.id();
  const Value title = v.title();
  pairs.push_back({"id", id});
  pairs.push_back({"title", title});
  pairs.push_back({"type", Value::string(t)});
  // The loop below skips "type" as a reserved name, so a stored property of that name can enter
  // only here.
  if (auto own_type = property_storage_get(v, kTypeKey)) pairs.push_back({"type", std::move(*own_type)});
  bool failed = false;
  for (auto& [k, value] : v.properties()) {
    const std::string* name = interner.find(k);
    if (!name) {
      // A value without a name cannot be listed, but the flag makes the declared names be tried
      // later.
      failed = true;
      continue;
    }
    if (is_reserved_property_name(*name)) continue;
    pairs.push_back({*name, std::move(value)});
  }
  // Repeats the id or title under the type's own field name: a Book with id alias "isbn" and id 42
  // also gets isbn = 42. An entry already under that name is kept and the alias is dropped.
  auto add_alias = [&](const absl::flat_hash_map<std::string, std::string>* aliases,
                       const Value& value) {
    if (!aliases) return;
    auto it = aliases->find(t);
    if (it == aliases->end()) return;
    const std::string& alias = it->second;
    if (one_of(alias, {"id", "type", "title"}) || has(alias) || value.is_null()) return;
    pairs.push_back({alias, value});
  };
  // A type titled by its id field reads that field as the id, as every other reader does.
  bool titled_by_id = false;
  if (ctx.title_field_aliases && ctx.id_field_aliases) {
    const auto title_alias = ctx.title_field_aliases->find(t);
    const auto id_alias = ctx.id_field_aliases->find(t);
    titled_by_id = title_alias != ctx.title_field_aliases->end() &&
                   id_alias != ctx.id_field_aliases->end() && title_alias->second == id_alias->second;
  }
  // The title goes in before the id, so with a shared alias it would take the name and shut the id
  // out.
  if (!titled_by_id) add_alias(ctx.title_field_aliases, title);
  add_alias(ctx.id_field_aliases, id);
  if (v.store && ctx.declared_properties) {
    if (auto declared = ctx.declared_properties(t)) {
      // Reading by field name brings in aliases and fallbacks, and needs no name from the
      // interner, as the key is made from the text.
      auto add_field = [&](const std::string& name) {
        if (is_reserved_property_name(name) || has(name)) return;
        Value fv = node_field_value(v, name, ctx);
        if (!fv.is_null()) pairs.push_back({name, std::move(fv)});
      };
      if (failed) {
        // Some stored key had no name, and it may belong to one of the declared properties, so
        // they are all read by name.
        for (const std::string& name : *declared) add_field(name);
      } else {
        // Here the stored keys were all named, so what remains are fields that can be answered by
        // a fallback, such as "name" from the title, and then the spatial fields.
        for (std::string_view alias : {"name", "type", "node_type", "label"})
          if (std::find(declared->begin(), declared->end(), alias) != declared->end())
            add_field(std::string(alias));
        if (ctx.spatial_fields)
          for (const std::string& name : ctx.spatial_fields(t)) add_field(name);
      }
    }
  }
  std::vector<std::string> labels;
  if (ctx.node_labels)
    for (InternedKey k : ctx.node_labels(index)) labels.push_back(interner.resolve(k));
  // Without labels from the context, the node's type serves as its one label.
  if (labels.empty()) labels.push_back(t);
  return NodeValue(index, std::move(labels), PropMap::from_entries(std::move(pairs)));
}

}  // namespace tovlex
