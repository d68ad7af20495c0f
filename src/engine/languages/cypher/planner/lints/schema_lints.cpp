/*
 * Checks a query against what the graph holds and reports unknown labels and relationship types,
 * reversed arrows, absent properties and cross-type comparisons. lint_unknown_labels first gathers
 * what the statement sets anywhere in it, then has SlLinter walk each branch in clause order.
 * Variables are bound to types before the conditions that read them, and a clause's own writes are
 * noted only once it has been linted, so later clauses see them and earlier ones do not.
 * check_locked_schema_lints takes the finished report and turns the first finding that a locked
 * schema forbids into an error.
 */
#include "engine/languages/cypher/planner/lints/schema_lints.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/languages/cypher/planner/schema_check/node_type_checks.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"

namespace tovlex::cypher {
namespace {

// It begins with its own line break, so it is appended straight after a finished message.
constexpr std::string_view kLockedSchemaTail =
    "\n  (the schema is locked — call unlock_schema() to make this a warning instead)";

// The shorter list is the one used for relationships: `label` is checked there as an ordinary
// property name, while on a node it is answered by the node itself.
bool sl_builtin_key(std::string_view p) {
  return p == "title" || p == "name" || p == "type" || p == "id";
}

// The names every node answers where it stores no such property: the built-ins, and its type
// under "node_type" and "label" too.
bool sl_node_builtin_key(std::string_view p) {
  return sl_builtin_key(p) || p == "node_type" || p == "label";
}

// Only the presence of the count matters, so a type catalogued with zero properties is still a
// type. The type index covers types that the catalogue does not list.
bool sl_is_node_type(const PlanningGraphView& graph, std::string_view label) {
  return graph.catalogue_property_count(label).has_value() || graph.type_index_has(label);
}

// The pointer leads into the map, so it must not be kept across a rescope, which replaces the map.
// Null means that the variable's type is not known, and callers then report nothing.
const std::string* sl_lookup(const LintVariableTypes& map, std::string_view variable) {
  auto it = map.find(variable);
  return it == map.end() ? nullptr : &it->second;
}

struct SlUnknownRelType {
  std::string type_name;
  // The known types named in the same hop. They decide the wording later: with one of them present
  // the pattern can still match through it.
  std::vector<std::string> alternatives;
  bool zero_length = false;
};

// What the statement itself writes: those reads are not reported.
struct SlWrittenNames {
  // Pairs of variable and property, gathered over the whole statement whatever the order or scope.
  // In `MATCH (n) WHERE n.x = 1 SET n.x = 2` the pair (n, x) is known from the start, so the read
  // in WHERE is not reported.
  std::set<std::pair<std::string, std::string>> properties;
  // Labels put on nodes by SET. Reads on variables of such a type are not reported at all,
  // whatever the property.
  std::set<std::string> labels;
  std::set<std::string> variables;  // replaced or merged from a map whose keys are not known
};

void sl_add_set_items(SlWrittenNames& w, const std::vector<SetItem>& items) {
  for (const auto& item : items) {
    if (const auto* p = std::get_if<SetItem::Property>(&item.kind)) {
      w.properties.emplace(p->variable, p->property);
    } else if (const auto* l = std::get_if<SetItem::Label>(&item.kind)) {
      w.labels.insert(l->label);
    } else if (const auto* m = std::get_if<SetItem::Map>(&item.kind)) {
      // A literal map shows its keys, so `SET n = {a: 1, b: 2}` records (n, a) and (n, b). From a
      // parameter or other expression the keys cannot be read, so all reads on the variable are
      // exempted instead.
      if (const auto* lit = m->expression.as<Expression::MapLiteral>()) {
        for (const auto& e : lit->entries) w.properties.emplace(m->variable, e.key);
      } else {
        w.variables.insert(m->variable);
      }
    }
  }
}

// Runs over the full statement before any linting and follows UNION, FOREACH and CALL bodies, so a
// write inside one of them also exempts reads outside it.
void sl_collect_written_names(SlWrittenNames& w, const std::vector<Clause>& clauses) {
  for (const auto& c : clauses) {
    if (const auto* s = c.as<Clause::Set>()) {
      sl_add_set_items(w, s->clause.items);
    } else if (const auto* m = c.as<Clause::Merge>()) {
      if (m->clause.on_create) sl_add_set_items(w, *m->clause.on_create);
      if (m->clause.on_match) sl_add_set_items(w, *m->clause.on_match);
    } else if (const auto* u = c.as<Clause::Union>()) {
      sl_collect_written_names(w, u->clause.query->clauses);
    } else if (const auto* f = c.as<Clause::Foreach>()) {
      sl_collect_written_names(w, f->body);
    } else if (const auto* sq = c.as<Clause::CallSubquery>()) {
      sl_collect_written_names(w, sq->body->clauses);
    }
  }
}

// One statement's lint state, shared by its branches.
struct SlLinter {
  // The linter is built as an aggregate from just these two values, so they must remain its first
  // members. Both are borrowed and must outlive it.
  const PlanningGraphView& graph;
  const ParamMap& params;
  // A check is switched on only when the graph offers something to compare with. With no node
  // types known, for instance, each label would look unknown.
  bool check_labels = false;
  bool check_relationships = false;
  bool check_comparisons = false;
  std::set<std::string, std::less<>> rel_types;
  LintVariableTypes variable_types;
  SlWrittenNames written;

  // The labels and relationship types the clauses linted so far write: a later MATCH may find
  // them although the graph holds none yet.
  std::set<std::string, std::less<>> labels_written_before;
  std::set<std::string, std::less<>> types_written_before;

  // One set serves three kinds of warning. The keys start with "L:", "R:" or "D:", so a label and
  // a relationship type of the same name do not hide each other.
  std::set<std::string> seen;
  std::vector<std::string> unknown_labels;
  std::vector<SlUnknownRelType> unknown_rel_types;
  std::vector<std::string> direction_warnings;

  // Holds the variable and the property, or a colon with the type when a hop's map has no variable
  // to name. It is not cleared between branches, so a pair is reported once in a statement.
  std::set<std::pair<std::string, std::string>> seen_properties;
  std::vector<PropertyFinding> findings;

  // Relationship variables bound to one relationship type, the types the statement creates or
  // merges (their new relationships may hold any property), and the names each type's
  // relationships hold, read once per statement.
  LintVariableTypes rel_variable_types;
  std::set<std::string, std::less<>> created_rel_types;
  // An answer of nullopt is stored as well, so a type the graph knows nothing about is not asked
  // for again.
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> rel_properties_of;

  std::vector<ComparisonLint> comparison_lints;
  std::set<std::string> seen_comparisons;

  // True the first time a key is seen; callers add their warning only then.
  bool record(std::string key) { return seen.insert(std::move(key)).second; }

  bool label_known(const std::string& label) const {
    return sl_is_node_type(graph, label) || graph.has_secondary_label(label) ||
           labels_written_before.contains(label);
  }
  bool type_known(const std::string& type) const {
    return rel_types.contains(type) || types_written_before.contains(type);
  }

  // The properties the clauses linted so far write on a node or relationship of a known type
  // ("" for a map whose keys are not known): another variable of the type may read them later.
  std::set<std::pair<std::string, std::string>, std::less<>> type_properties_written_before;

  // Notes properties as well as labels. After `MATCH (a:Person) SET a.age = 1`, the pair (Person,
  // age) is stored under the type, so a later `MATCH (b:Person)` can read b.age without a finding
  // although only `a` was written.
  void note_written_labels(const std::vector<SetItem>& items,
                           const LintVariableTypes& merged = LintVariableTypes()) {
    for (const auto& item : items) {
      if (const auto* l = std::get_if<SetItem::Label>(&item.kind)) {
        labels_written_before.insert(l->label);
        continue;
      }
      // Each kind of SET item needs a `variable` member for this to compile, though labels have
      // already been dealt with above.
      const std::string& variable = std::visit(
          [](const auto& k) -> const std::string& { return k.variable; }, item.kind);
      // The variables of the MERGE at hand come first, since bind_match binds only those of a
      // MATCH. A variable whose type is found in none of the three maps is skipped, as there is no
      // type to file its writes under.
      const std::string* type = sl_lookup(merged, variable);
      if (type == nullptr) type = sl_lookup(variable_types, variable);
      if (type == nullptr) type = sl_lookup(rel_variable_types, variable);
      if (type == nullptr) continue;
      if (const auto* p = std::get_if<SetItem::Property>(&item.kind)) {
        type_properties_written_before.emplace(*type, p->property);
      } else if (const auto* m = std::get_if<SetItem::Map>(&item.kind)) {
        const auto* lit = m->expression.as<Expression::MapLiteral>();
        if (lit == nullptr) type_properties_written_before.emplace(*type, "");
        if (lit != nullptr)
          for (const auto& e : lit->entries) type_properties_written_before.emplace(*type, e.key);
      }
    }
  }
  // The second lookup finds the mark left by a map with unknown keys, which covers each property
  // of that type.
  bool written_before(const std::string& type, const std::string& property) const {
    return type_properties_written_before.contains(std::pair(type, property)) ||
           type_properties_written_before.contains(std::pair(type, std::string()));
  }
  void note_written_pattern(const CreatePattern& p) {
    for (const auto& el : p.elements) {
      if (const auto* n = std::get_if<CreateNodePattern>(&el.kind)) {
        if (n->label) labels_written_before.insert(*n->label);
        labels_written_before.insert(n->extra_labels.begin(), n->extra_labels.end());
      } else if (const auto* e = std::get_if<CreateEdgePattern>(&el.kind)) {
        types_written_before.insert(e->connection_type);
      }
    }
  }
  // Notes what a clause that has been linted writes (a subquery's or FOREACH's body included).
  void note_writes(const Clause& c) {
    // UNION has no branch here: lint_branch and scan_clauses walk its query themselves and note
    // its writes as they go. Bodies of FOREACH and CALL are followed, and since the notes go into
    // sets, noting a subquery's writes a second time changes nothing.
    if (const auto* cr = c.as<Clause::Create>()) {
      for (const auto& p : cr->clause.patterns) note_written_pattern(p);
    } else if (const auto* m = c.as<Clause::Merge>()) {
      note_written_pattern(m->clause.pattern);
      // The variables the MERGE pattern names with a label or type, for its ON CREATE and ON
      // MATCH writes.
      LintVariableTypes merged;
      for (const auto& el : m->clause.pattern.elements) {
        if (const auto* n = std::get_if<CreateNodePattern>(&el.kind); n && n->variable && n->label)
          merged.emplace(*n->variable, *n->label);
        else if (const auto* e = std::get_if<CreateEdgePattern>(&el.kind); e && e->variable)
          merged.emplace(*e->variable, e->connection_type);
      }
      if (m->clause.on_create) note_written_labels(*m->clause.on_create, merged);
      if (m->clause.on_match) note_written_labels(*m->clause.on_match, merged);
    } else if (const auto* st = c.as<Clause::Set>()) {
      note_written_labels(st->clause.items);
    } else if (const auto* f = c.as<Clause::Foreach>()) {
      for (const auto& inner : f->body) note_writes(inner);
    } else if (const auto* sq = c.as<Clause::CallSubquery>()) {
      for (const auto& inner : sq->body->clauses) note_writes(inner);
    }
  }

  // ---- the variable-type map ----
  // Binds the variables of a MATCH's node elements that carry exactly one label naming a node
  // type; a variable keeps the type it was first bound to.
  void bind_match(const MatchClause& m) {
    for (const auto& p : m.patterns) {
      for (const auto& el : p.elements) {
        const NodePattern* n = el.node();
        // A node with a second label, a choice of labels or a label given as a parameter may hold
        // properties that one type's list does not show, so its variable stays untyped and its
        // reads go unreported.
        if (n == nullptr || !n->variable || !n->node_type || !n->extra_labels.empty() ||
            n->alt_labels || !n->label_params.empty()) {
          continue;
        }
        // Stricter than sl_is_node_type: a type known only from the type index has no property
        // list to hold a read against.
        if (!graph.catalogue_property_count(*n->node_type).has_value()) continue;
        // A MATCH on a parent type also finds its subtypes' nodes, which may carry other
        // properties.
        if (graph.type_has_subtypes(*n->node_type)) continue;
        variable_types.emplace(*n->variable, *n->node_type);
      }
    }
  }

  // After a WITH only what it passes on stays bound: a variable projected as itself, under its
  // own name or an alias; WITH * keeps everything.
  void rescope(const WithClause& w) {
    // This returns before either map is touched, so the star wins whatever other items stand
    // beside it.
    for (const auto& item : w.items)
      if (item.expression.is<Expression::Star>()) return;
    variable_types = rescoped(variable_types, w);
    rel_variable_types = rescoped(rel_variable_types, w);
  }

  static LintVariableTypes rescoped(const LintVariableTypes& types, const WithClause& w) {
    // Built afresh from the old map, so `WITH a AS b, b AS a` swaps the two types correctly. With
    // a bound to Person, `WITH a AS b, count(*) AS c` leaves just b as Person, and later reads of
    // a or c find no type.
    LintVariableTypes next;
    for (const auto& item : w.items) {
      const auto* v = item.expression.as<Expression::Variable>();
      if (v == nullptr) continue;
      const std::string* type = sl_lookup(types, v->name);
      if (type == nullptr) continue;
      const std::string& name = item.alias ? *item.alias : v->name;
      next.emplace(name, *type);
    }
    return next;
  }

  // The label written on the node decides, and the variable's binding is used only when there is
  // none. A label that names no node type gives nullopt instead of falling back, so no arrow
  // warning is built on it.
  std::optional<std::string> resolve_node_type(const NodePattern& n) const {
    if (!n.extra_labels.empty() || n.alt_labels || !n.label_params.empty()) return std::nullopt;
    if (n.node_type) {
      if (sl_is_node_type(graph, *n.node_type)) return *n.node_type;
      return std::nullopt;
    }
    if (n.variable) {
      if (const std::string* t = sl_lookup(variable_types, *n.variable)) return *t;
    }
    return std::nullopt;
  }

  // ---- labels, relationship types and arrows ----
  void scan_node_labels(const NodePattern& n) {
    auto note = [&](const std::string& label) {
      if (record("L:" + label)) unknown_labels.push_back(label);
    };
    // One known label is enough for a choice of labels to match, so `(n:A|B)` with A known gives
    // no warning. If none is known, each is reported.
    if (n.alt_labels) {
      const auto& alts = *n.alt_labels;
      if (std::any_of(alts.begin(), alts.end(), [&](const std::string& l) { return label_known(l); })) {
        return;
      }
      for (const auto& l : alts) note(l);
      return;
    }
    if (n.node_type && !label_known(*n.node_type)) note(*n.node_type);
    for (const auto& l : n.extra_labels) {
      if (!label_known(l)) note(l);
    }
  }

  // The first type may appear twice in the result, so callers have to drop repeats themselves.
  static std::vector<std::string> hop_type_names(const EdgePattern& e) {
    std::vector<std::string> names;
    if (e.connection_type) names.push_back(*e.connection_type);
    if (e.connection_types) names.insert(names.end(), e.connection_types->begin(), e.connection_types->end());
    return names;
  }

  void scan_edge_types(const EdgePattern& e) {
    std::vector<std::string> names = hop_type_names(e);
    std::vector<std::string> known;
    // The parser lists the first type in both places: each known name is offered once.
    for (const auto& n : names) {
      if (type_known(n) && std::find(known.begin(), known.end(), n) == known.end()) {
        known.push_back(n);
      }
    }
    // This also holds for a hop that names no type, as all_of is true on an empty list; such a hop
    // matches any type and has nothing to report.
    if (std::all_of(names.begin(), names.end(),
                    [&](const std::string& n) { return type_known(n); })) {
      return;
    }
    // With a minimum of 0, as in `*0..3`, the path of no hops still matches, so the warning must
    // not say that no rows come back.
    const bool zero_length = e.var_length && e.var_length->min == 0;
    for (const auto& n : names) {
      if (type_known(n)) continue;
      // A name is recorded once, so its warning lists the alternatives of the first hop that used
      // it.
      if (record("R:" + n)) unknown_rel_types.push_back({n, known, zero_length});
    }
  }

  void scan_direction(const NodePattern& left, const EdgePattern& e, const NodePattern& right) {
    // The ends of a variable-length path say nothing of the nodes between them, and an undirected
    // hop has no arrow to reverse.
    if (e.var_length || e.direction == Direction::Both) return;
    // Puts both ways of writing an arrow into one form: for `(a)<-[r]-(b)` the source is b and the
    // target is a.
    const NodePattern& src = e.direction == Direction::Outgoing ? left : right;
    const NodePattern& dst = e.direction == Direction::Outgoing ? right : left;
    std::optional<std::string> s = resolve_node_type(src);
    std::optional<std::string> t = resolve_node_type(dst);
    if (!s || !t) return;
    std::vector<std::string> types;
    for (auto& n : hop_type_names(e)) {
      if (std::find(types.begin(), types.end(), n) == types.end()) types.push_back(std::move(n));
    }
    if (types.empty()) return;
    auto has = [](const std::vector<std::string>& v, const std::string& x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    // A warning needs every named type to run strictly the other way. If WROTE has source User and
    // target Post, `(:Post)-[:WROTE]->(:User)` does not fit as written but fits reversed, so the
    // loop goes on and the warning follows. A type that fits as written, fits neither way or has
    // no recorded ends stops it.
    for (const auto& type : types) {
      std::optional<ConnectionEndpointTypes> ends = graph.connection_endpoint_types(type);
      if (!ends || ends->source_types.empty() || ends->target_types.empty()) return;
      if (has(ends->source_types, *s) && has(ends->target_types, *t)) return;
      if (!(has(ends->source_types, *t) && has(ends->target_types, *s))) return;
    }
    std::string type_text;
    for (const auto& type : types) {
      if (!type_text.empty()) type_text += " or ";
      type_text += fmt::format("'{}'", type);
    }
    // The key holds the types and both ends, so the same mistake in two patterns is reported once,
    // while another pair of ends gets its own warning.
    if (!record(fmt::format("D:{}:{}:{}", type_text, *s, *t))) return;
    const std::string subject =
        types.size() == 1 ? fmt::format("every {} relationship", type_text) : "every one of them";
    direction_warnings.push_back(fmt::format(
        "MATCH traverses {} as {} → {}, but {} runs {} → {} — this pattern matches no edges. "
        "Reverse the arrow?",
        type_text, *s, *t, subject, *t, *s));
  }

  void scan_pattern(const Pattern& p) {
    for (const auto& el : p.elements) {
      if (const NodePattern* n = el.node()) {
        if (check_labels) scan_node_labels(*n);
      } else if (const EdgePattern* e = el.edge()) {
        if (check_relationships) scan_edge_types(*e);
      }
    }
    if (!check_relationships || p.elements.size() < 3) return;
    // Slides over three elements at a time. For node, edge, node, edge, node the starts are 0, 1
    // and 2; the window at 1 begins with an edge, so `a` is null and it is passed over. Adding 2
    // to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping.
    for (std::size_t i = 0; i + 2 < p.elements.size(); ++i) {
      const NodePattern* a = p.elements[i].node();
      const EdgePattern* e = p.elements[i + 1].edge();
      const NodePattern* b = p.elements[i + 2].node();
      if (a != nullptr && e != nullptr && b != nullptr) scan_direction(*a, *e, *b);
    }
  }

  // Looks for the patterns inside EXISTS, at any depth of AND, OR, XOR and NOT, and in the WHERE
  // of the EXISTS itself. Other predicates hold nothing that is scanned here.
  void scan_condition(const Predicate& c) {
    if (const auto* x = c.as<Predicate::And>()) {
      scan_condition(*x->left);
      scan_condition(*x->right);
    } else if (const auto* o = c.as<Predicate::Or>()) {
      scan_condition(*o->left);
      scan_condition(*o->right);
    } else if (const auto* xo = c.as<Predicate::Xor>()) {
      scan_condition(*xo->left);
      scan_condition(*xo->right);
    } else if (const auto* n = c.as<Predicate::Not>()) {
      scan_condition(*n->operand);
    } else if (const auto* ex = c.as<Predicate::Exists>()) {
      for (const auto& p : ex->patterns) scan_pattern(p);
      if (ex->where_clause) scan_condition(**ex->where_clause);
    }
  }

  // The lighter walk, used for the bodies of CALL subqueries: it checks labels, relationship types
  // and arrows but binds no variables, and it looks at neither property reads nor comparisons.
  void scan_clauses(const std::vector<Clause>& clauses) {
    for (const auto& c : clauses) {
      const MatchClause* m = nullptr;
      if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
      if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
      if (m != nullptr) {
        for (const auto& p : m->patterns) scan_pattern(p);
        if (m->where_clause) scan_condition(m->where_clause->predicate);
      } else if (const auto* w = c.as<Clause::Where>()) {
        scan_condition(w->clause.predicate);
      } else if (const auto* f = c.as<Clause::Filter>()) {
        scan_condition(f->clause.predicate);
      } else if (const auto* wi = c.as<Clause::With>()) {
        if (wi->clause.where_clause) scan_condition(wi->clause.where_clause->predicate);
      } else if (const auto* sq = c.as<Clause::CallSubquery>()) {
        scan_clauses(sq->body->clauses);
      } else if (const auto* u = c.as<Clause::Union>()) {
        scan_clauses(u->clause.query->clauses);
      }
      // Noted after the clause's own scan, in the same order as in lint_branch, so a label created
      // in a body is known to the clauses that follow it there.
      note_writes(c);
    }
  }

  // ---- absent properties ----
  // Binds the relationship variables of a MATCH's hops that name exactly one relationship type.
  void bind_match_relationships(const MatchClause& m) {
    // Runs after bind_match, because a name already typed as a node is left out here. The variable
    // of a variable-length hop stands for a list of relationships, so it gets no type.
    for (const auto& p : m.patterns)
      for (const auto& el : p.elements)
        if (const EdgePattern* e = el.edge();
            e != nullptr && e->variable && e->connection_type && !e->connection_types &&
            !e->var_length && !sl_lookup(variable_types, *e->variable))
          rel_variable_types.emplace(*e->variable, *e->connection_type);
  }

  // Called before the branch is walked, so reads on a type are exempt even when its CREATE or
  // MERGE comes later in the branch.
  void note_created_relationships(const std::vector<Clause>& clauses) {
    auto note = [&](const CreatePattern& p) {
      for (const auto& el : p.elements)
        if (const auto* e = std::get_if<CreateEdgePattern>(&el.kind))
          created_rel_types.insert(e->connection_type);
    };
    for (const auto& c : clauses) {
      if (const auto* x = c.as<Clause::Create>()) {
        for (const auto& p : x->clause.patterns) note(p);
      } else if (const auto* x = c.as<Clause::Merge>()) {
        note(x->clause.pattern);
      }
    }
  }

  // A property no relationship of `type` holds, read at `place` (a map key of a hop when
  // `variable` is empty).
  void relationship_read(const std::string& type, const std::string& variable,
                         const std::string& property, LintPlace place) {
    if (sl_builtin_key(property) || created_rel_types.contains(type)) return;
    if (written_before(type, property)) return;
    // A map key of a hop has no variable, so exemptions filed by variable do not apply to it.
    if (!variable.empty() && (written.variables.contains(variable) ||
                              written.properties.contains({variable, property})))
      return;
    auto it = rel_properties_of.find(type);
    if (it == rel_properties_of.end())
      it = rel_properties_of.emplace(type, graph.relationship_property_names(type)).first;
    const std::optional<std::vector<std::string>>& names = it->second;
    // With no names recorded for the type there is nothing to hold the read against, so it is not
    // called absent.
    if (!names || names->empty()) return;
    // Relies on relationship_property_names giving its names in sorted order.
    if (std::binary_search(names->begin(), names->end(), property)) return;
    // Two hops written `[:KNOWS {since: 1}]` share the key (":KNOWS", since) and give one finding,
    // while reads through variables are kept apart by variable.
    if (!seen_properties.emplace(variable.empty() ? ":" + type : variable, property).second) return;
    findings.push_back({property, type, suggest_closest_name(property, *names), place, true});
  }

  void relationship_map_keys(const Pattern& p) {
    // Just the keys of the map are looked at, and only for a hop with a single type, since with
    // several types a key may belong to any of them.
    for (const auto& el : p.elements)
      if (const EdgePattern* e = el.edge();
          e != nullptr && e->properties && e->connection_type && !e->connection_types)
        for (const auto& [key, matcher] : *e->properties)
          relationship_read(*e->connection_type, "", key, LintPlace::Match);
  }

  void property_read(const Expression::PropertyAccess& pa, LintPlace place) {
    // Relationship variables are tried first and judged by the relationship rules; the node rules
    // below use the catalogue instead.
    if (const std::string* rel = sl_lookup(rel_variable_types, pa.variable)) {
      relationship_read(*rel, pa.variable, pa.property, place);
      return;
    }
    const std::string* type = sl_lookup(variable_types, pa.variable);
    if (type == nullptr || !is_unknown_property(graph, *type, pa.property)) return;
    if (written.variables.contains(pa.variable) || written.labels.contains(*type)) return;
    if (written.properties.contains({pa.variable, pa.property})) return;
    if (written_before(*type, pa.property)) return;
    // Comes last, so that a pair is marked as seen only when it is really reported.
    if (!seen_properties.emplace(pa.variable, pa.property).second) return;
    findings.push_back({pa.property, *type,
                        suggest_closest_name(pa.property, graph.catalogue_property_names(*type)),
                        place});
  }

  // The two letters may be in either case, and at least one character must follow the underscore:
  // "TS_avg" qualifies, "ts_" alone does not.
  static bool is_timeseries_function(std::string_view name) {
    return name.size() > 3 && (name[0] == 't' || name[0] == 'T') && (name[1] == 's' || name[1] == 'S') &&
           name[2] == '_';
  }

  // `ts_*(v.channel)`: a channel of the type's time series is no missing property; a name that
  // is neither is linted as a property read, with the channels among the names it suggests.
  void channel_read(const Expression::PropertyAccess& pa, LintPlace place) {
    const std::string* type = sl_lookup(variable_types, pa.variable);
    if (type == nullptr) return;
    // There are three outcomes: a real channel is accepted, a type without channels is handled as
    // an ordinary property read, and otherwise the name is tested below against both channels and
    // properties.
    const std::vector<std::string> channels = graph.timeseries_channels(*type);
    if (std::find(channels.begin(), channels.end(), pa.property) != channels.end()) return;
    if (channels.empty()) {
      property_read(pa, place);
      return;
    }
    // This path does not go through property_read, so it repeats the exemptions for written
    // variables and labels here.
    if (written.variables.contains(pa.variable) || written.labels.contains(*type)) return;
    if (sl_node_builtin_key(pa.property) || graph.catalogue_has_property(*type, pa.property))
      return;
    if (!seen_properties.emplace(pa.variable, pa.property).second) return;
    std::vector<std::string> names = channels;
    for (std::string& n : graph.catalogue_property_names(*type)) names.push_back(std::move(n));
    findings.push_back({pa.property, *type, suggest_closest_name(pa.property, names), place});
  }

  void properties_in_expression(const Expression& e, LintPlace place) {
    // Goes down through operators, calls, lists and maps until it meets property reads. Expression
    // kinds without a branch contribute nothing.
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Expression::Add> || std::is_same_v<K, Expression::Subtract> ||
                        std::is_same_v<K, Expression::Multiply> ||
                        std::is_same_v<K, Expression::Divide> ||
                        std::is_same_v<K, Expression::Modulo> ||
                        std::is_same_v<K, Expression::Concat>) {
            properties_in_expression(*k.left, place);
            properties_in_expression(*k.right, place);
          } else if constexpr (std::is_same_v<K, Expression::Negate>) {
            properties_in_expression(*k.operand, place);
          } else if constexpr (std::is_same_v<K, Expression::FunctionCall>) {
            // A ts_* function reads its first argument's name as a time-series channel.
            const auto* channel = !k.args.empty() && is_timeseries_function(k.name)
                                      ? std::get_if<Expression::PropertyAccess>(&k.args[0].kind)
                                      : nullptr;
            if (channel != nullptr) channel_read(*channel, place);
            // Starts after the first argument when that was taken as a channel, so it is not read
            // twice. In `ts_avg(n.temp, n.x)`, n.temp goes to channel_read and n.x to
            // property_read; in `abs(n.x)` the loop starts at 0.
            for (std::size_t i = channel != nullptr ? 1 : 0; i < k.args.size(); ++i) {
              properties_in_expression(k.args[i], place);
            }
          } else if constexpr (std::is_same_v<K, Expression::ListLiteral>) {
            for (const auto& a : k.items) properties_in_expression(a, place);
          } else if constexpr (std::is_same_v<K, Expression::MapLiteral>) {
            for (const auto& entry : k.entries) properties_in_expression(entry.value, place);
          } else if constexpr (std::is_same_v<K, Expression::MapProjection>) {
            // v {.p, key: expr}: `.p` reads v.p.
            for (const auto& item : k.items) {
              // `n {.age, y: n.x}` therefore checks n.age and n.x. The first is built as a
              // property access on the projected variable, so it follows the same rules as a
              // written one.
              if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.kind))
                property_read(Expression::PropertyAccess{k.variable, p->name}, place);
              else if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.kind))
                properties_in_expression(a->expr, place);
            }
          } else if constexpr (std::is_same_v<K, Expression::PropertyAccess>) {
            property_read(k, place);
          }
        },
        e.kind);
  }

  void properties_in_condition(const Predicate& c, LintPlace place) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                        std::is_same_v<K, Predicate::Xor>) {
            properties_in_condition(*k.left, place);
            properties_in_condition(*k.right, place);
          } else if constexpr (std::is_same_v<K, Predicate::Not>) {
            properties_in_condition(*k.operand, place);
          } else if constexpr (std::is_same_v<K, Predicate::Comparison>) {
            properties_in_expression(k.left, place);
            properties_in_expression(k.right, place);
          } else if constexpr (std::is_same_v<K, Predicate::Exists> ||
                               std::is_same_v<K, Predicate::LabelCheck>) {
          } else {
            // The remaining predicate kinds are all taken to have an `expr` member, so a new kind
            // without one will not compile until it gets a branch of its own.
            properties_in_expression(k.expr, place);
          }
        },
        c.kind);
  }

  void comparisons_in(const Predicate& c, std::string_view label) {
    CrossTypeLintContext ctx{graph, params, variable_types, std::string(label), {}, {}};
    // The set of seen texts is lent to the context and taken back after the check. Without the
    // move back, the next condition would start from an empty set and repeat notes already given.
    ctx.seen_messages = std::move(seen_comparisons);
    check_cross_type_condition(ctx, c);
    seen_comparisons = std::move(ctx.seen_messages);
    for (auto& n : ctx.notes) comparison_lints.push_back(std::move(n));
  }

  void condition(const Predicate& c, LintPlace place, std::string_view label) {
    properties_in_condition(c, place);
    if (check_comparisons) comparisons_in(c, label);
  }

  // One branch of the statement, clause by clause, with its own variable scope.
  void lint_branch(const std::vector<Clause>& clauses) {
    // Only the variable bindings belong to a branch. The seen sets, the written names and the
    // findings carry on from one branch to the next.
    variable_types.clear();
    rel_variable_types.clear();
    note_created_relationships(clauses);
    for (const auto& c : clauses) {
      const MatchClause* m = nullptr;
      if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
      if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
      if (m != nullptr) {
        // All patterns are bound before any is scanned, so in `MATCH (a)-[:R]->(b:Y), (a:X)` the
        // label in the second pattern already gives `a` its type when the arrow in the first is
        // checked. Nodes must be bound before relationships, which look at the node map.
        bind_match(*m);
        bind_match_relationships(*m);
        for (const auto& p : m->patterns) relationship_map_keys(p);
        for (const auto& p : m->patterns) scan_pattern(p);
        if (m->where_clause) {
          scan_condition(m->where_clause->predicate);
          condition(m->where_clause->predicate, LintPlace::Where, "WHERE");
        }
      } else if (const auto* w = c.as<Clause::Where>()) {
        scan_condition(w->clause.predicate);
        condition(w->clause.predicate, LintPlace::Where, "WHERE");
      } else if (const auto* f = c.as<Clause::Filter>()) {
        scan_condition(f->clause.predicate);
        condition(f->clause.predicate, LintPlace::Filter, "FILTER");
      } else if (const auto* r = c.as<Clause::Return>()) {
        for (const auto& item : r->clause.items) properties_in_expression(item.expression, LintPlace::Return);
      } else if (const auto* wi = c.as<Clause::With>()) {
        // The items are read in the scope before the WITH and its WHERE in the scope after it, so
        // rescope has to stand between the two.
        for (const auto& item : wi->clause.items) properties_in_expression(item.expression, LintPlace::With);
        rescope(wi->clause);
        if (wi->clause.where_clause) {
          scan_condition(wi->clause.where_clause->predicate);
          condition(wi->clause.where_clause->predicate, LintPlace::Where, "WHERE");
        }
      } else if (const auto* o = c.as<Clause::OrderBy>()) {
        for (const auto& item : o->clause.items) properties_in_expression(item.expression, LintPlace::OrderBy);
      } else if (const auto* st = c.as<Clause::Set>()) {
        // The values SET writes: a name no node has reads as null.
        for (const auto& item : st->clause.items) {
          if (const auto* p = std::get_if<SetItem::Property>(&item.kind))
            properties_in_expression(p->expression, LintPlace::Set);
          else if (const auto* m = std::get_if<SetItem::Map>(&item.kind))
            properties_in_expression(m->expression, LintPlace::Set);
        }
      } else if (const auto* sq = c.as<Clause::CallSubquery>()) {
        scan_clauses(sq->body->clauses);
      }
      // Must follow the linting of the clause. In `MATCH (n:Draft) CREATE (:Draft)` the MATCH is
      // still reported when the graph has no Draft, while a MATCH after the CREATE is not.
      note_writes(c);
    }
    // Left until this branch is finished, because the recursive call clears the variable maps that
    // the clauses above still needed.
    for (const auto& c : clauses) {
      if (const auto* u = c.as<Clause::Union>()) lint_branch(u->clause.query->clauses);
    }
  }
};

std::vector<std::string> sl_node_type_names(const PlanningGraphView& graph) {
  std::vector<std::string> names = graph.catalogue_type_names();
  for (auto& n : graph.type_index_names()) names.push_back(std::move(n));
  // Sorting brings equal names together, which std::unique needs in order to drop a type listed by
  // both sources.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

bool is_unknown_property(const PlanningGraphView& graph, std::string_view type,
                         std::string_view property) {
  if (sl_node_builtin_key(property)) return false;
  std::optional<std::size_t> count = graph.catalogue_property_count(type);
  // A type that is not catalogued, or has no properties listed, gives no evidence that a name is
  // wrong, so the answer is false.
  if (!count || *count == 0) return false;
  return !graph.catalogue_has_property(type, property);
}

std::optional<std::string> unknown_node_label_hint(const PlanningGraphView& graph,
                                                   std::string_view label) {
  // In a graph without node types no label stands out as unknown. A nullopt result therefore means
  // either that the label is known or that there is nothing to judge it by.
  if (graph.catalogue_empty() && graph.node_type_count() == 0) return std::nullopt;
  if (sl_is_node_type(graph, label) || graph.has_secondary_label(label)) return std::nullopt;
  return suggest_closest_name(label, sl_node_type_names(graph));
}

LintReport lint_unknown_labels(const CypherQuery& query, const PlanningGraphView& graph,
                               const ParamMap& params) {
  LintReport report;
  std::vector<std::string> rel_types = graph.relationship_type_names();
  const bool has_labels = !graph.catalogue_empty() || graph.node_type_count() > 0;
  const bool has_rel_types = !rel_types.empty();
  // A graph with neither node types nor relationship types gives an empty report, property and
  // comparison lints included.
  if (!has_labels && !has_rel_types) return report;

  SlLinter linter{graph, params};
  linter.rel_types.insert(rel_types.begin(), rel_types.end());
  linter.check_labels = has_labels;
  linter.check_relationships = has_rel_types;
  linter.check_comparisons = graph.declares_property_types();
  // Has to come before lint_branch, whose property checks consult these names from the first
  // clause on.
  sl_collect_written_names(linter.written, query.clauses);
  linter.lint_branch(query.clauses);

  if (!linter.unknown_labels.empty()) {
    const std::vector<std::string> types = sl_node_type_names(graph);
    for (const auto& l : linter.unknown_labels) {
      report.warnings.push_back(fmt::format(
          "MATCH references unknown node label '{}' — the graph has no such type, so this pattern "
          "returns no rows.{}",
          l, suggest_closest_name(l, types)));
    }
  }
  // Sorted as the node type names are, so the hint does not depend on the order in which the graph
  // lists its types.
  std::sort(rel_types.begin(), rel_types.end());
  for (const auto& r : linter.unknown_rel_types) {
    const std::string hint = suggest_closest_name(r.type_name, rel_types);
    // Known alternatives take precedence over a zero-length path: an unknown X in
    // `[:X|KNOWS*0..2]` gets the wording that names KNOWS.
    if (!r.alternatives.empty()) {
      std::string alts;
      for (const auto& a : r.alternatives) {
        if (!alts.empty()) alts += ", ";
        alts += fmt::format("'{}'", a);
      }
      report.warnings.push_back(fmt::format(
          "MATCH references unknown relationship type '{}' — the graph has no such edge type, so "
          "that branch matches no edges; the pattern can still return rows via {}.{}",
          r.type_name, alts, hint));
    } else if (r.zero_length) {
      report.warnings.push_back(fmt::format(
          "MATCH references unknown relationship type '{}' — the graph has no such edge type, so "
          "no relationship matches; the pattern can still return its zero-length path.{}",
          r.type_name, hint));
    } else {
      report.warnings.push_back(fmt::format(
          "MATCH references unknown relationship type '{}' — the graph has no such edge type, so "
          "this pattern returns no rows.{}",
          r.type_name, hint));
    }
  }
  for (auto& d : linter.direction_warnings) report.warnings.push_back(std::move(d));
  report.findings = std::move(linter.findings);
  report.comparison_lints = std::move(linter.comparison_lints);
  return report;
}

void check_locked_schema_lints(const LintReport& report, const PlanningGraphView& graph) {
  // Indexed by the numeric value of LintPlace, so the order must follow that enum and a new place
  // needs an entry here.
  static constexpr std::string_view clause_names[] = {"WHERE", "FILTER", "RETURN", "WITH",
                                                      "ORDER BY", "MATCH", "SET"};
  for (const auto& f : report.findings) {
    // Reads on relationships and the values SET writes are warned of only.
    if (f.relationship || f.clause == LintPlace::Set) continue;
    // A property the schema declares may be read although no node holds it yet.
    if (schema_declares_property(f.property, f.node_type, graph)) continue;
    std::vector<std::string> valid = graph.catalogue_property_names(f.node_type);
    std::sort(valid.begin(), valid.end());
    std::string list;
    for (const auto& v : valid) {
      if (!list.empty()) list += ", ";
      list += v;
    }
    // The first finding that gets here ends the check, so one error names one property, together
    // with the sorted list of those the type does have.
    throw SchemaError(SchemaErrorKind::UnknownProperty,
                      fmt::format("Unknown property '{}' on {}, referenced in {}.{}\n  Valid "
                                  "properties: {}{}",
                                  f.property, f.node_type,
                                  clause_names[static_cast<std::size_t>(f.clause)], f.suggestion,
                                  list, kLockedSchemaTail));
  }
  // Reached only when no property finding has thrown. Lints that are not blocking are passed over
  // and remain in the report.
  for (const auto& l : report.comparison_lints) {
    if (l.blocking) {
      throw SchemaError(SchemaErrorKind::UnknownProperty, fmt::format("{}{}", l.text, kLockedSchemaTail));
    }
  }
}

}  // namespace tovlex::cypher
