#include "okf/build/edges.h"

#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/hashing.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/util/parallel.h"

namespace tovlex::okf {

void PendingEdges::merge(PendingEdges&& source) {
  for (auto& [key, incoming] : source.rows) {
    std::vector<PendingEdgeRow>& held = rows[key];
    if (held.empty()) {
      held = std::move(incoming);
      continue;
    }
    held.reserve(held.size() + incoming.size());
    for (PendingEdgeRow& row : incoming) held.push_back(std::move(row));
  }
  source.rows.clear();
  one_edge_per_row.merge(source.one_edge_per_row);
  source.one_edge_per_row.clear();
}

namespace {

// Rows are the same edge when endpoints and the property list (names and values, in order) are.
struct RowRef {
  const PendingEdgeRow* row;
};
struct RowHash {
  std::size_t operator()(const RowRef& r) const noexcept {
    FxHasher h;
    h.write_str(r.row->source_id);
    h.write_str(r.row->target_id);
    h.write_u64(r.row->properties.size());
    for (const PropEntry& p : r.row->properties) {
      h.write_str(p.name);
      p.value.hash_fx(h);
    }
    return static_cast<std::size_t>(h.finish());
  }
};
struct RowEq {
  bool operator()(const RowRef& a, const RowRef& b) const noexcept {
    return a.row->source_id == b.row->source_id && a.row->target_id == b.row->target_id &&
           a.row->properties == b.row->properties;
  }
};

std::vector<PendingEdgeRow> without_repeats(std::vector<PendingEdgeRow> rows) {
  absl::flat_hash_set<RowRef, RowHash, RowEq> seen;
  seen.reserve(rows.size());
  std::vector<bool> keep(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) keep[i] = seen.insert(RowRef{&rows[i]}).second;
  seen.clear();
  std::vector<PendingEdgeRow> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(std::move(rows[i]));
  return out;
}

// The rows split into rounds in which no pair of endpoints repeats: round k holds the k-th row of
// every pair, in row order. The loader joins the rows of one pair into one edge, so a type whose
// rows are edges of their own is loaded one round at a time, each round as new edges.
std::vector<std::vector<PendingEdgeRow>> rounds_without_repeated_pairs(
    std::vector<PendingEdgeRow> rows) {
  std::vector<std::vector<PendingEdgeRow>> rounds;
  absl::flat_hash_map<std::pair<std::string_view, std::string_view>, std::size_t> seen;
  std::vector<std::size_t> round_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    round_of[i] = seen[std::pair<std::string_view, std::string_view>(rows[i].source_id,
                                                                     rows[i].target_id)]++;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (round_of[i] >= rounds.size()) rounds.resize(round_of[i] + 1);
    rounds[round_of[i]].push_back(std::move(rows[i]));
  }
  return rounds;
}

}  // namespace

std::optional<Failure> emit_pending_edges(
    DirGraph& graph, PendingEdges pending,
    const std::map<std::string, std::vector<PropEntry>>& edge_defaults, VaultReport& report) {
  // Asked once before anything is written, so every key of one type gets the same answer
  // although the first load registers the type.
  std::set<std::string> new_types;
  std::set<std::string> link_types;
  for (const auto& [key, rows] : pending.rows) {
    const std::string& type = std::get<0>(key);
    link_types.insert(type);
    if (!graph.has_connection_type(type)) new_types.insert(type);
  }
  for (const auto& [type, defaults] : edge_defaults) {
    if (!link_types.contains(type)) {
      report.warnings.push_back(fmt::format(
          "`edge_defaults:` declares `{}`, but the vault has no edge of that type", type));
    }
  }

  // Each key's frames are made on the pool (the keys are independent and only read the
  // defaults); the loads and the report follow in key order on this thread, since they write
  // the graph.
  struct PreparedKey {
    const PendingEdgeKey* key = nullptr;
    std::size_t edges = 0;
    std::vector<std::string> clashed_defaults;  // in the declared order
    std::vector<DataFrameResult> rounds;
  };
  std::vector<std::pair<const PendingEdgeKey*, std::vector<PendingEdgeRow>*>> keys;
  keys.reserve(pending.rows.size());
  for (auto& [key, held] : pending.rows) keys.emplace_back(&key, &held);
  auto prepare = [&](std::size_t k) {
    PreparedKey out;
    out.key = keys[k].first;
    const std::string& type = std::get<0>(*out.key);
    std::vector<PendingEdgeRow> rows = without_repeats(std::move(*keys[k].second));

    if (auto d = edge_defaults.find(type); d != edge_defaults.end()) {
      for (const PropEntry& def : d->second) {
        bool clashed = false;
        for (PendingEdgeRow& row : rows) {
          bool has = false;
          for (const PropEntry& p : row.properties) has = has || p.name == def.name;
          if (has) {
            clashed = true;
          } else {
            row.properties.push_back(PropEntry{def.name, def.value});
          }
        }
        if (clashed) out.clashed_defaults.push_back(def.name);
      }
    }
    out.edges = rows.size();

    std::set<std::string> property_names;
    for (const PendingEdgeRow& row : rows)
      for (const PropEntry& p : row.properties) property_names.insert(p.name);
    std::vector<std::string> columns = {"source_id", "target_id"};
    columns.insert(columns.end(), property_names.begin(), property_names.end());

    // Only a type of rows that are edges of their own loads in more than one round; its later
    // rounds are new edges beside those of the first.
    std::vector<std::vector<PendingEdgeRow>> rounds;
    if (pending.one_edge_per_row.contains(type)) {
      rounds = rounds_without_repeated_pairs(std::move(rows));
    } else {
      rounds.push_back(std::move(rows));
    }
    for (std::vector<PendingEdgeRow>& round : rounds) {
      std::vector<std::vector<Value>> cells;
      cells.reserve(round.size());
      for (PendingEdgeRow& row : round) {
        std::vector<Value> cell;
        cell.reserve(columns.size());
        cell.push_back(Value::string(row.source_id));
        cell.push_back(Value::string(row.target_id));
        for (const std::string& name : property_names) {
          const PropEntry* found = nullptr;
          for (const PropEntry& p : row.properties) {
            if (p.name == name) {
              found = &p;
              break;
            }
          }
          cell.push_back(found ? found->value : Value::null());
        }
        cells.push_back(std::move(cell));
      }
      round.clear();
      out.rounds.push_back(DataFrame::from_rows(columns, std::move(cells)));
    }
    return out;
  };

  // A window of groups at a time, so the frames waiting for their load stay a small part of
  // the vault's edges.
  constexpr std::size_t kWindow = 256;
  for (std::size_t first = 0; first < keys.size(); first += kWindow) {
    std::vector<PreparedKey> prepared = parallel::collect(
        std::min(kWindow, keys.size() - first), [&](std::size_t k) { return prepare(first + k); });
    for (PreparedKey& key : prepared) {
      const auto& [type, source_label, target_label] = *key.key;
      for (const std::string& name : key.clashed_defaults) {
        report.warnings.push_back(fmt::format(
            "`edge_defaults.{}.{}` names a property a `{}` edge already carries; the edge's "
            "own value is kept",
            type, name, type));
      }
      report.edges_by_type[type] += key.edges;
      for (std::size_t round = 0; round < key.rounds.size(); ++round) {
        DataFrameResult& frame = key.rounds[round];
        if (auto* refused = std::get_if<std::string>(&frame)) return Failure{*refused};
        ConnectionUpsertResult loaded = bulk::add_connections(
            graph, std::move(std::get<DataFrame>(frame)), type, source_label, "source_id",
            target_label, "target_id", std::nullopt, std::nullopt, "update",
            round > 0 || new_types.contains(type));
        if (auto* refused = std::get_if<std::string>(&loaded)) return Failure{*refused};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tovlex::okf
