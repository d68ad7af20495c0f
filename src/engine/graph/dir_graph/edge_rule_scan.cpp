/*
 * Finds the edges of one relationship type that break a declaration's required-property or
 * property-type rules. rule_edge_scan turns the declaration into a list of tests and the check's
 * exemptions into a sorted list of class names, then walks the backend's edges once under a read
 * pin. The exemption list comes from draining an ExemptClassExpansion, which adds the ontology's
 * descendants of each listed class. An exemption only marks a finding; the finding is still
 * returned.
 */
#include "engine/graph/dir_graph/edge_rule_scan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/declared_types.h"

namespace tovlex {

namespace {

// The position is the check code, so kRequiredPropertiesCheck (3) and kPropertyTypesCheck (4) must
// keep pointing at their names here; inserting or reordering a name would make rule_exempt_set
// read another check's exemptions.
constexpr std::array<std::string_view, 8> kOntologyCheckNames = {
    "domain", "range", "required", "required_properties", "property_types", "cardinality",
    "inverse", "symmetric"};

// The first value stored under `key` on the edge.
const Value* rule_edge_property(const EdgeData& edge, InternedKey key) {
  for (const auto& [k, v] : edge.properties)
    if (k == key) return &v;
  return nullptr;
}

// Sorted, without repeats.
std::vector<std::string> rule_exempt_set(const RelationshipDecl& decl, std::uint8_t check,
                                         const OntologyStore* ontology) {
  std::vector<std::string> out;
  const std::optional<std::string_view> name = ontology_check_name(check);
  if (!name) return out;
  auto it = decl.exempt.find(std::string(*name));
  if (it == decl.exempt.end()) return out;
  ExemptClassExpansion expansion(it->second, ontology);
  while (std::optional<std::string> c = expansion.next()) out.push_back(std::move(*c));
  // A class listed twice, or lying beneath two listed classes, comes out of the expansion more
  // than once. Sorting brings repeats together for unique and gives the order that the binary
  // search in rule_edge_scan relies on.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<std::string_view> ontology_check_name(std::uint8_t code) noexcept {
  if (code >= kOntologyCheckNames.size()) return std::nullopt;
  return kOntologyCheckNames[code];
}

std::optional<std::string> ExemptClassExpansion::next() {
  // Each pass expands one listed class and pushes at least that class itself, so the loop ends
  // after one refill or when the list runs out.
  while (pending_.empty()) {
    if (next_class_ >= classes_.size()) return std::nullopt;
    const std::string& root = classes_[next_class_++];
    pending_.push_back(root);
    if (ontology_ != nullptr) {
      for (const auto& [name, decl] : ontology_->classes) {
        if (name == root) continue;
        const std::vector<std::string> ancestors = ontology_ancestors(*ontology_, name);
        if (std::find(ancestors.begin(), ancestors.end(), root) != ancestors.end())
          pending_.push_back(name);
      }
    }
    // Entries are taken from the back, so the list is turned round: root A with descendants B and
    // C is held as C, B, A and handed out as A, B, C.
    std::reverse(pending_.begin(), pending_.end());
  }
  std::string out = std::move(pending_.back());
  pending_.pop_back();
  return out;
}

std::vector<EdgePropertyFinding> rule_edge_scan(const DirGraph& g, std::string_view relationship_type,
                                                const RelationshipDecl& decl, std::uint8_t check) {
  std::vector<EdgePropertyFinding> out;
  const bool required_check = check == kRequiredPropertiesCheck;

  // (name, key, declared type) of each property to test, in test order.
  struct RuleTest {
    std::string name;
    InternedKey key;
    const DeclaredTypeRow* row = nullptr;
  };
  std::vector<RuleTest> tests;
  if (required_check) {
    for (const std::string& name : decl.required_properties) {
      const bool repeated = std::any_of(tests.begin(), tests.end(),
                                        [&](const RuleTest& t) { return t.name == name; });
      if (!repeated) tests.push_back(RuleTest{name, InternedKey::from_name(name), nullptr});
    }
  } else {
    for (const auto& [name, declared] : decl.property_types)
      tests.push_back(RuleTest{name, InternedKey::from_name(name), declared_type_row(declared)});
  }
  if (tests.empty()) return out;
  const std::vector<std::string> exempt = rule_exempt_set(decl, check, g.ontology.get());

  const InternedKey type_key = InternedKey::from_name(relationship_type);
  PinGuard pin = g.backend.pin_reads();
  EdgeIndexIter live = g.backend.edge_indices();
  while (std::optional<std::uint32_t> e = live.next()) {
    const EdgeData* edge = g.backend.edge_record(*e);
    if (edge == nullptr || edge->connection_type != type_key) continue;
    EdgePropertyFinding finding;
    for (const RuleTest& t : tests) {
      const Value* v = rule_edge_property(*edge, t.key);
      // A stored Null counts as absent in both checks: an edge whose `age` is Null fails when
      // `age` is required, yet passes the type test whatever type is declared.
      const bool fails = required_check
                             ? (v == nullptr || v->is_null())
                             : (v != nullptr && !v->is_null() && !declared_row_accepts(t.row, v->tag()));
      if (fails) finding.failed_properties.push_back(t.name);
    }
    if (finding.failed_properties.empty()) continue;
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> ends = g.backend.edge_endpoints(*e);
    // A failing edge whose endpoints can't be read gives no finding.
    if (!ends) continue;
    finding.source = ends->first;
    finding.target = ends->second;
    if (!exempt.empty()) {
      // Only the source node's type decides the exemption. If that type or its name can't be
      // found, the finding stays not exempt.
      if (std::optional<InternedKey> source_type = g.backend.node_type_of(finding.source))
        if (const std::string* name = g.interner.find(*source_type))
          finding.exempt = std::binary_search(exempt.begin(), exempt.end(), *name);
    }
    out.push_back(std::move(finding));
  }
  return out;
}

}  // namespace tovlex
