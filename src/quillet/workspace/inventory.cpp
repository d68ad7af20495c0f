// The inventory file, inventory.json: one JSON object from source name to its entry, written
// pretty-printed (two spaces per level, a space after each colon, control characters other
// than \b \t \n \f \r as lower-case \u00xx, no line break after the final brace) with the
// members of each entry in a fixed order. Readers elsewhere compare its texts byte for byte,
// so the layout must not drift. Reading is all-or-nothing: anything wrong reads as an empty
// inventory, and the next save replaces the file with a complete one.
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/formats/json/json_sink.h"
#include "engine/util/durable_file.h"
#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/workspace/helpers.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {
namespace {

std::string serialise_inventory(const InventoryMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first_entry = true;
  for (const auto& [name, e] : map) {
    if (!first_entry) out += ",\n";
    first_entry = false;
    out += "  ";
    append_json_string(out, name);
    out += ": {\n";
    std::vector<std::string> fields;
    std::string f = "    \"cloned_at\": ";
    append_json_string(f, e.cloned_at);
    fields.push_back(std::move(f));
    f = "    \"last_accessed\": ";
    append_json_string(f, e.last_accessed);
    fields.push_back(std::move(f));
    fields.push_back("    \"access_count\": " + std::to_string(e.access_count));
    fields.push_back(std::string("    \"stale\": ") + (e.stale ? "true" : "false"));
    if (e.last_built_sha) {
      f = "    \"last_built_sha\": ";
      append_json_string(f, *e.last_built_sha);
      fields.push_back(std::move(f));
    }
    if (e.last_built_revs) {
      f = "    \"last_built_revs\": ";
      if (const auto* c = std::get_if<RevsRequest::Count>(&e.last_built_revs->value)) {
        f += std::to_string(c->n);
      } else {
        const auto& revs = std::get<RevsRequest::List>(e.last_built_revs->value).revs;
        if (revs.empty()) {
          f += "[]";
        } else {
          f += "[\n";
          for (std::size_t i = 0; i < revs.size(); ++i) {
            f += "      ";
            append_json_string(f, revs[i]);
            if (i + 1 < revs.size()) f += ',';
            f += '\n';
          }
          f += "    ]";
        }
      }
      fields.push_back(std::move(f));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += fields[i];
      if (i + 1 < fields.size()) out += ',';
      out += '\n';
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

// Reads one entry object; false when anything in it is not as the file format says.
bool read_entry(const nlohmann::json& j, InventoryEntry& e) {
  if (!j.is_object()) return false;
  bool has_cloned = false;
  bool has_accessed = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "cloned_at") {
      if (!v.is_string()) return false;
      e.cloned_at = v.get<std::string>();
      has_cloned = true;
    } else if (key == "last_accessed") {
      if (!v.is_string()) return false;
      e.last_accessed = v.get<std::string>();
      has_accessed = true;
    } else if (key == "access_count") {
      if (!v.is_number_unsigned()) return false;
      e.access_count = v.get<std::uint64_t>();
    } else if (key == "stale") {
      if (!v.is_boolean()) return false;
      e.stale = v.get<bool>();
    } else if (key == "last_built_sha") {
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      e.last_built_sha = v.get<std::string>();
    } else if (key == "last_built_revs") {
      if (v.is_null()) continue;
      if (v.is_number_unsigned()) {
        e.last_built_revs = RevsRequest::count(v.get<std::uint64_t>());
      } else if (v.is_array()) {
        std::vector<std::string> revs;
        for (const auto& r : v) {
          if (!r.is_string()) return false;
          revs.push_back(r.get<std::string>());
        }
        e.last_built_revs = RevsRequest::list(std::move(revs));
      } else {
        return false;
      }
    }
    // Members of other names are ignored.
  }
  return has_cloned && has_accessed;
}

InventoryMap parse_inventory(const std::string& text) {
  // nlohmann keeps the last of two equal keys silently; an entry that names a field twice is
  // ambiguous, so the parse callback refuses it. Depth 1 holds the names, depth 2 the fields.
  std::vector<std::vector<std::string>> keys_by_object;
  bool duplicate = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys_by_object.emplace_back();
    } else if (event == E::object_end) {
      if (!keys_by_object.empty()) keys_by_object.pop_back();
    } else if (event == E::key && depth == 2 && !keys_by_object.empty()) {
      auto& keys = keys_by_object.back();
      const std::string k = parsed.get<std::string>();
      for (const std::string& seen : keys) {
        if (seen == k) duplicate = true;
      }
      keys.push_back(k);
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (duplicate || doc.is_discarded() || !doc.is_object()) return {};
  InventoryMap map;
  for (const auto& [name, value] : doc.items()) {
    InventoryEntry e;
    if (!read_entry(value, e)) return {};
    map.emplace(name, std::move(e));
  }
  return map;
}

std::string now_text() { return format_utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace

std::optional<std::string> Workspace::inventory_path() const {
  const std::string base = base_dir();
  if (base.empty()) return std::nullopt;
  std::string p = base;
  if (p.back() != '/') p += '/';
  p += is_local_ ? ".mcp-workspace/inventory.json" : "inventory.json";
  return p;
}

InventoryMap Workspace::load_inventory() const {
  const auto path = inventory_path();
  if (!path) return {};
  std::string text;
  try {
    text = read_file(*path);
  } catch (const std::exception&) {
    return {};
  }
  if (!is_valid_utf8(text)) return {};
  return parse_inventory(text);
}

InventoryMap Workspace::load_inventory_locked() const {
  auto guard = lock_inventory();
  return load_inventory();
}

void Workspace::save_inventory(const InventoryMap& map) const {
  const auto path = inventory_path();
  if (!path) return;
  const std::string text = serialise_inventory(map);
  try {
    DurableWriteOptions options;
    options.mode = 0666;
    write_file_atomic(*path, text, options);
  } catch (const std::exception& e) {
    throw Error("failed to write " + utf8_lossy(*path), Error(e.what()));
  }
}

void Workspace::touch_entry(const std::string& name, const std::string& action) const {
  auto guard = lock_inventory();
  InventoryMap map = load_inventory();
  const std::string now = now_text();
  auto [it, inserted] = map.try_emplace(name);
  InventoryEntry& e = it->second;
  if (inserted) {
    e.cloned_at = now;
    e.last_accessed = now;
  }
  e.last_accessed = now;
  e.access_count += 1;
  e.stale = false;
  if (action == "cloned" || e.cloned_at.empty()) e.cloned_at = now;
  try {
    save_inventory(map);
  } catch (const Error&) {
    // The inventory is bookkeeping: an activation does not fail because it could not be noted.
  }
}

void Workspace::record_build(const std::string& name, const std::string& sha,
                             const std::optional<RevsRequest>& revs) const {
  auto guard = lock_inventory();
  InventoryMap map = load_inventory();
  const auto it = map.find(name);
  if (it == map.end()) return;
  it->second.last_built_sha = sha;
  it->second.last_built_revs = revs;
  try {
    save_inventory(map);
  } catch (const Error&) {
  }
}

std::optional<std::string> Workspace::lookup_last_built_sha(const std::string& name) const {
  const InventoryMap map = load_inventory_locked();
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second.last_built_sha;
}

std::optional<RevsRequest> Workspace::lookup_last_built_revs(const std::string& name) const {
  const InventoryMap map = load_inventory_locked();
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second.last_built_revs;
}

}  // namespace tovlex::quillet
