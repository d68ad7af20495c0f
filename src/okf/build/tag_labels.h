// The tag-label phase of the vault build, and two small steps other phases share: the written
// form a node is shown under, and the warnings for declared types nothing carried.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/note.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// The written form seen most often; among equal counts the smallest in byte order; the default
// when nothing was counted.
std::string most_frequent_variant(const std::string& fallback,
                                  const std::map<std::string, std::uint64_t>* counts);

// One warning per (node type, property) pair left in the set, in its order; empties the set.
void warn_uncarried_types(std::set<std::pair<std::string, std::string>>& uncarried,
                          VaultReport& report);

// One node per lower-cased value of each rule, titled by its most frequent written form, and
// one edge of the rule's type per occurrence; a rule no tag used gives a warning.
std::variant<PendingEdges, Failure> tag_labels(DirGraph& graph,
                                               const std::vector<VaultNote>& notes,
                                               const VaultConfig& config, VaultReport& report);

}  // namespace tovlex::okf
