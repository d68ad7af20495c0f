// The on-demand audit of unique constraints: some ways of filling a graph (N-Triples loads,
// files that already held duplicates) bypass the write-time checks, so this re-scans the stored
// data of every enforced uniqueness key. It changes no index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex {

class DirGraph;

struct UniqueViolation {
  std::string node_type;
  std::vector<std::string> properties;
  // The first repeated value tuple met, positional against the properties.
  std::vector<Value> sample;
  // Nodes whose tuple repeats one an earlier node holds (three holders count 2).
  std::uint64_t duplicate_count = 0;
  ConstraintKind kind = ConstraintKind::Unique;
};

// NODE KEY when the properties are the type's declared primary key, or all among its required
// fields and primary key; UNIQUE otherwise.
ConstraintKind unique_constraint_kind(const DirGraph& graph, std::string_view node_type,
                                      const std::vector<std::string>& properties);

// "UNIQUE" or "NODE KEY".
std::string_view unique_violation_kind_text(const UniqueViolation& v) noexcept;
// "{kind} constraint on {T.p | T.(a, b)} is violated by {n} duplicate value[s] (for example
// {values})." with "value tuple[s]" for several properties and the sample in display form.
std::string unique_violation_message(const UniqueViolation& v);

// One record per enforced key whose data holds repeated tuples, in the registry's order. Runs the
// index build a deferred load owes first.
std::vector<UniqueViolation> verify_unique_constraints(DirGraph& graph);

}  // namespace tovlex
