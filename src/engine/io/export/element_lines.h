// A graph as one line per element, for comparing two graphs element by element: a node as
//   (Person {id: 1}) :Admin:Staff {age: 30, name: "Ann"}
// and a relationship as
//   (Person {id: 1})-[:KNOWS {since: 2020}]->(Person {id: 2})
// Every value is written with its kind (30, 30.0, "30", true, date("2024-01-02")), texts quoted
// with their line feeds and quotes escaped, so a line names one element and two elements that
// differ in any value, kind, label or text give two different lines. The title and properties
// follow in name order, secondary labels in name order; provenance stamps are left out.
#pragma once

#include <string>
#include <vector>

namespace tovlex {

class DirGraph;
class Value;

// One line per node and one per relationship (parallel relationships give equal lines), sorted
// byte-wise. The graph's own skills and recipes are not data and are left out.
std::vector<std::string> element_lines(const DirGraph& graph);

}  // namespace tovlex
