/*
 * Turns tags that matched a configured prefix rule into nodes and collects the edges that lead to
 * them. For each rule the notes are scanned first, to count the written forms and remember the
 * occurrences; then the nodes are upserted and the occurrences become edges. The edges are
 * returned for the caller to write, while counts and warnings go into the report.
 */
#include "okf/build/tag_labels.h"

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/build/node_rows.h"

namespace tovlex::okf {

std::string most_frequent_variant(const std::string& fallback,
                                  const std::map<std::string, std::uint64_t>* counts) {
  if (counts == nullptr || counts->empty()) return fallback;
  const std::pair<const std::string, std::uint64_t>* best = nullptr;
  // The map is in byte order and the comparison is strict, so a later form must be seen more often
  // to win: with "Work" 2 and "work" 2 the result is "Work".
  for (const auto& entry : *counts)
    if (best == nullptr || entry.second > best->second) best = &entry;
  return best->first;
}

void warn_uncarried_types(std::set<std::pair<std::string, std::string>>& uncarried,
                          VaultReport& report) {
  for (const auto& [type, property] : uncarried) {
    report.warnings.push_back(fmt::format(
        "`vault.yaml` declares `types.{}.{}`, but no note carries that label and property", type,
        property));
  }
  uncarried.clear();
}

std::variant<PendingEdges, Failure> tag_labels(DirGraph& graph,
                                               const std::vector<VaultNote>& notes,
                                               const VaultConfig& config, VaultReport& report) {
  PendingEdges batch;
  for (const auto& [pattern, rule] : config.tag_labels) {
    std::map<std::string, std::map<std::string, std::uint64_t>> values;
    std::vector<std::pair<const TagLabelMatch*, const VaultNote*>> occurrences;
    for (const VaultNote& note : notes) {
      for (const TagLabelMatch& m : note.tag_matches) {
        if (m.rule_key != pattern) continue;
        // Tags with the values Work, work and Work share the key "work" with the counts 2 and 1,
        // so they give one node with the id "work" and the title "Work".
        ++values[to_lower_full(m.value)][m.value];
        occurrences.emplace_back(&m, &note);
      }
    }
    if (occurrences.empty()) {
      report.warnings.push_back(fmt::format(
          "`vault.yaml` declares `tag_labels: {}`, but no note wrote a tag under that prefix",
          pattern));
      continue;
    }
    report.add_node_count(rule.label, values.size());
    std::vector<std::vector<Value>> rows;
    rows.reserve(values.size());
    for (const auto& [id, forms] : values) {
      rows.push_back({Value::string(id), Value::string(most_frequent_variant(id, &forms))});
    }
    if (auto failure = upsert_vault_rows(graph, {"id", "title"}, std::move(rows), rule.label, "id",
                                         "title", "update")) {
      return *failure;
    }
    // A tag written inside a body item links from that item; every other tag from its note.
    for (const auto& [m, note] : occurrences) {
      // This must be the same folding as the map key above, since that key became the node's id.
      std::string id = to_lower_full(m->value);
      // Item ids are relative to their note, as the structure pass names the item nodes.
      if (m->owner)
        batch.add(rule.edge, m->owner_label, rule.label,
                  PendingEdgeRow{note->id + *m->owner, std::move(id), {}});
      else
        batch.add(rule.edge, note->label, rule.label, PendingEdgeRow{note->id, std::move(id), {}});
    }
  }
  return batch;
}

}  // namespace tovlex::okf
