/*
 * Carries out the Cypher schema statements that change a graph: creating and dropping indexes and
 * constraints. run_schema_write turns away reads, lets deferred indexes be built, then hands the
 * command to one handler by its variant. The handlers share a pattern: find the label, check the
 * write scope, refuse what the engine does not support, look for an existing declaration, and then
 * change the graph, log the change and raise the counters in MutationStats. Refusals are thrown as
 * EngineError, so a handler that returns normally either did the work or met an IF EXISTS or IF
 * NOT EXISTS no-op.
 */
#include "engine/languages/cypher/executor/write/schema_ddl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/languages/cypher/executor/schema/schema_lookups.h"
#include "engine/languages/cypher/executor/schema/schema_read.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Declared noreturn because callers rely on it for control flow: code after a call goes on to use
// values the refused branch lacked, such as the found listing row in drop_index or the declared
// type in create_node_constraint.
[[noreturn]] void fail_ddl(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Thrown by run_schema_write when is_schema_write says no, so a misrouted read ends in an error
// instead of passing as a statement that changed nothing.
constexpr std::string_view kSchemaReadMisrouted =
    "internal: SHOW INDEXES / SHOW PROCEDURES / SHOW FUNCTIONS / SHOW CONSTRAINTS are reads and "
    "must not reach the mutation engine";

// The eight declarable types, in code order; the order is also the order of the list messages
// print.
constexpr std::array<std::string_view, 8> kDdlPropertyTypeNames = {
    "BOOLEAN", "STRING", "INTEGER", "FLOAT", "DATE", "LOCAL DATETIME", "DURATION", "POINT"};

// Built from the same table that parse_property_type searches, so a type added there is accepted
// and shown in the messages together.
std::string supported_type_list() { return fmt::format("{}", fmt::join(kDdlPropertyTypeNames, ", ")); }

// ---- shared steps --------------------------------------------------------------------------------

void check_schema_lock_for(const DirGraph& graph, const std::string& type,
                           const std::vector<std::string>& properties, bool for_constraint) {
  // The check has work to do only under a locked schema. Index creation and node constraint
  // creation both come here before they build or declare anything; for_constraint changes just the
  // wording of the refusal.
  if (!graph.schema_locked) return;
  // Null stands for two cases that are refused alike: the graph has no node type metadata, or the
  // metadata has no entry for this type.
  const TextMap* recorded = nullptr;
  if (graph.node_type_metadata) {
    auto it = graph.node_type_metadata->find(type);
    if (it != graph.node_type_metadata->end()) recorded = &it->second;
  }
  if (recorded == nullptr) {
    fail_ddl(fmt::format(
        "schema is locked and node type '{}' is not declared, so {}. Unlock the schema, or "
        "declare the type first.",
        type,
        for_constraint ? "no constraint can be declared on it" : "no index can be created on it"));
  }
  // An empty property list passes this loop, which is why the callers test for emptiness
  // themselves.
  for (const std::string& property : properties) {
    // The alias is resolved first, so a property written under an alias is compared by the name it
    // stands for. The refusal below still quotes the property as the statement wrote it.
    const std::string_view resolved = graph.resolve_property_alias(type, property);
    // id and title are accepted without a metadata entry, since they are structural fields of a
    // node and not declared properties. Without this line a locked schema would refuse an index on
    // them unless they were also recorded.
    if (resolved == "id" || resolved == "title") continue;
    if (recorded->contains(std::string(resolved))) continue;
    fail_ddl(fmt::format(
        "schema is locked and property '{}' is not declared on node type '{}', so {}. Unlock the "
        "schema, or declare the property first.",
        property, type, for_constraint ? "it cannot be constrained" : "it cannot be indexed"));
  }
}

// Shared by CREATE INDEX and DROP INDEX in descriptor form; statement is the text that opens the
// message. The type is printed twice, the second time inside the canonical name the user can drop
// by, for example relationship:KNOWS.<property> for type KNOWS.
std::string relationship_index_refusal(std::string_view statement, std::string_view type) {
  return fmt::format(
      "{} on a relationship pattern is not supported: the descriptor form covers node properties "
      "only, and Tovlex has no relationship *property* index to build on type '{}' \u2014 "
      "relationship properties are still queryable, they are scanned rather than indexed. A "
      "relationship *vector* index is built by `CALL db.relationship_embeddings.build_index`, a "
      "relationship BM25 index by `CALL db.relationship_text_index.build`, and either is "
      "addressed by its canonical name, as `DROP INDEX relationship:{}.<property>`.",
      statement, type, type);
}

std::string already_exists_index(const std::string& name) {
  return fmt::format(
      "an index named '{}' already exists. Add IF NOT EXISTS to make this statement a no-op, or "
      "DROP it first.",
      name);
}

// Appends one index change to the write-ahead log through the backend. created is true for a build
// and false for a drop. Callers run it after the in-memory change, so a build that throws leaves
// no record behind.
void record_index_change(DirGraph& graph, const std::string& label,
                         std::vector<std::string> properties, IndexChangeKind kind, bool created) {
  record_change(graph.backend,
                WalRecord{wal::IndexChange{label, std::move(properties), kind, created}});
}

// The constraint counterpart of record_index_change, used for declaring and for withdrawing. One
// record covers the whole property list of the statement, and name stays empty when the constraint
// was declared without one.
void record_ddl_change(DirGraph& graph, const std::optional<std::string>& name,
                       const std::string& label, const std::vector<std::string>& properties,
                       ConstraintKind kind, std::optional<PropertyType> type, bool relationship,
                       bool declared) {
  wal::ConstraintChange change;
  change.name = name;
  change.entity = relationship ? 1 : 0;
  // The numeric value of the enumerator goes into the record, so renumbering ConstraintKind would
  // change what a log record says. The same holds for PropertyType below.
  change.kind = static_cast<std::uint8_t>(kind);
  change.type_name = label;
  change.properties = properties;
  // Set only for a declaration that carries a type. Other kinds, and a withdrawal of any kind,
  // pass no type and leave the field at its default.
  if (type) change.property_type = static_cast<std::uint8_t>(*type);
  change.created = declared;
  record_change(graph.backend, WalRecord{std::move(change)});
}

// ---- UnsupportedIndexType ------------------------------------------------------------------------

[[noreturn]] void refuse_index_type(IndexType type) {
  std::string_view name;
  std::string why;
  // Each case fills in the name and the reason, and the single throw after the switch puts them
  // into one message. A new index type needs its own case here, or the message would come out with
  // both parts empty.
  switch (type) {
    case IndexType::Text:
      name = "TEXT";
      why =
          "Neo4j's TEXT index accelerates `CONTAINS` / `STARTS WITH` / `ENDS WITH`, which Tovlex "
          "serves without one (they scan, and a string index already gives prefix pushdown). For "
          "*ranked* retrieval \u2014 which is what most callers reach for TEXT expecting \u2014 "
          "build a BM25 index instead: your binding's build_text_index(node_type, property), then "
          "`text_bm25(n, 'property', 'query')` in Cypher.";
      break;
    case IndexType::Point:
      name = "POINT";
      why =
          "Tovlex has no point index. Spatial predicates and the spatial-join optimiser work on "
          "WKT/geometry properties without one.";
      break;
    case IndexType::Fulltext:
      name = "FULLTEXT";
      why =
          "BM25 full-text indexes exist in Tovlex but are not created through Cypher DDL, because "
          "Neo4j's FULLTEXT is multi-label, multi-property and name-addressed while Tovlex's is "
          "one node type's one property. Use your binding's build_text_index(node_type, property) "
          "\u2014 (every binding reaches it: the Python method KnowledgeGraph.build_text_index, "
          "and the C interface function `tovlex_session_build_text_index` that other C consumers "
          "wrap) \u2014 then rank with `text_bm25(n, 'property', 'query')`. A built one is listed "
          "by `SHOW INDEXES` as type FULLTEXT.";
      break;
    case IndexType::Vector:
      name = "VECTOR";
      why =
          "Vector indexes exist in Tovlex but are not created through Cypher DDL, because they "
          "need an existing embedding store and HNSW build parameters. Use your binding's "
          "build_vector_index(node_type, text_column, ...) \u2014 (every binding reaches it: the "
          "Python method KnowledgeGraph.build_vector_index, and the C interface function "
          "`tovlex_session_build_vector_index` that other C consumers wrap).";
      break;
    case IndexType::Lookup:
      name = "LOOKUP";
      why =
          "Tovlex has no token-lookup index to create: label and relationship-type lookup is "
          "always indexed automatically (`type_indices`), so a LOOKUP index would be redundant.";
      break;
    case IndexType::Unspecified:
    case IndexType::Range:
      // These two types are built by create_index and are not meant to arrive here. They are still
      // handled so that the switch covers them and a wrong dispatch gives a readable error.
      name = type == IndexType::Range ? "RANGE" : "INDEX";
      why = "This index type is supported; reaching this message is a bug.";
      break;
  }
  fail_ddl(fmt::format(
      "CREATE {} INDEX is not supported. {} Run `SHOW INDEXES` to see what is installed.", name,
      why));
}

// ---- CREATE [RANGE] INDEX ------------------------------------------------------------------------

// Builds the equality index of (label, property); the label must name a node type.
void create_property_index_for(DirGraph& graph, const std::string& label,
                               const std::string& property) {
  // The label is checked before anything is built, so an unknown type leaves no index and no log
  // record. The in-memory index and the typed disk index follow, and the log record comes last.
  check_index_label(graph, label);
  build_property_index(graph, label, property);
  build_disk_typed_index(graph, label, property);
  record_index_change(graph, label, {property}, IndexChangeKind::Property, true);
}

void create_range_index_for(DirGraph& graph, const std::string& label,
                            const std::string& property) {
  // Unlike the equality step, this one does not check the label itself. create_index runs
  // create_property_index_for first, and that call has already refused a bad label.
  build_range_index(graph, label, property);
  record_index_change(graph, label, {property}, IndexChangeKind::Range, true);
}

// Takes the list by value and sorts that copy, so the caller keeps the order the statement used.
// Composite indexes are keyed by the sorted list, which makes (b, a) and (a, b) the same index.
std::vector<std::string> ddl_sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Handles a plain or RANGE index over one property and a plain index over several. A RANGE index
// is a pair here: the equality index and the B-tree over the same property, both reached by the
// one canonical name. The name a user writes in the statement is not kept, as the DROP INDEX
// message explains.
void create_index(DirGraph& graph, const CreateIndex& index, WriteContext& ctx,
                  MutationStats& stats) {
  if (const auto* rel = std::get_if<IndexTarget::Relationship>(&index.target.kind))
    fail_ddl(relationship_index_refusal("CREATE INDEX", rel->rel_type));
  const std::string& label = std::get<IndexTarget::Node>(index.target.kind).label;
  // The scope check comes before the other node checks, so a writer confined to other types is
  // refused first and learns nothing about the index state of this one.
  write_scope_check(ctx.write_scope(), label);
  if (index.has_options) {
    fail_ddl(fmt::format(
        "OPTIONS {{ ... }} on CREATE INDEX is not supported: Tovlex has no index providers or "
        "per-index configuration to apply. Remove the OPTIONS block \u2014 `CREATE INDEX FOR "
        "(n:{}) ON (n.{})` creates the index.",
        label, fmt::join(index.properties, ", n.")));
  }
  // The list may still be empty at this point. The lock check then tests the type alone, and the
  // next line refuses the statement, before front() is used below.
  check_schema_lock_for(graph, label, index.properties, false);
  if (index.properties.empty()) fail_ddl("CREATE INDEX requires at least one property");
  const bool range = index.index_type == IndexType::Range;

  if (index.properties.size() == 1) {
    const std::string& property = index.properties.front();
    // The equality index decides whether the name is taken, for a RANGE request too, because both
    // halves answer to the same Label.property name. Without IF NOT EXISTS an existing one is an
    // error whichever of the two was asked for.
    const bool equality_exists = graph.has_property_index(label, property);
    if (equality_exists && !index.if_not_exists)
      fail_ddl(already_exists_index(ddl_index_name(label, index.properties)));
    // Reached with an existing index only under IF NOT EXISTS. A plain request is then satisfied;
    // a RANGE request goes on, since its B-tree half may still be absent.
    if (equality_exists && !range) return;
    // Repeating CREATE RANGE INDEX IF NOT EXISTS when both halves stand changes nothing.
    if (equality_exists && range && graph.range_indices.contains(TypePropKey{label, property}))
      return;
    create_property_index_for(graph, label, property);
    if (range) {
      create_range_index_for(graph, label, property);
      // The counter counts structures and not statements: a new RANGE index adds 2, the equality
      // index and the B-tree, while a plain one adds 1. drop_index counts the same way.
      stats.indexes_added += 2;
    } else {
      stats.indexes_added += 1;
    }
    return;
  }

  if (range) {
    fail_ddl(fmt::format(
        "CREATE RANGE INDEX over {} properties is not supported: Tovlex's range index is B-tree "
        "over a single property. Use `CREATE INDEX FOR (n:{}) ON (n.{})` for a composite equality "
        "index, or one `CREATE RANGE INDEX` per property.",
        index.properties.size(), label, fmt::join(index.properties, ", n.")));
  }
  // Sorting comes before the lookup so that a repeat in another order is recognised. With an index
  // on (a, b) in place, ON (n.b, n.a) becomes {a, b}, finds the key and is either a no-op or an
  // already-exists error.
  const std::vector<std::string> sorted = ddl_sorted_names(index.properties);
  if (graph.composite_indices.contains(TypePropsKey{label, sorted})) {
    if (index.if_not_exists) return;
    fail_ddl(already_exists_index(ddl_index_name(label, sorted)));
  }
  // The single-property path gets this check inside create_property_index_for; the composite path
  // has to make it here, ahead of the build.
  check_index_label(graph, label);
  build_composite_index(graph, label, index.properties);
  record_index_change(graph, label, sorted, IndexChangeKind::Composite, true);
  stats.indexes_added += 1;
}

// ---- DROP INDEX ----------------------------------------------------------------------------------

bool drop_property_index_of(DirGraph& graph, const std::string& label, const std::string& property) {
  // erase returns how many keys it removed, so 0 means there was no such index. The function then
  // leaves before the disk index and the log are touched, and the caller counts nothing.
  if (graph.property_indices.erase(TypePropKey{label, property}) == 0) return false;
  drop_disk_typed_index(graph, label, property);
  record_index_change(graph, label, {property}, IndexChangeKind::Property, false);
  return true;
}

bool drop_range_index_of(DirGraph& graph, const std::string& label, const std::string& property) {
  if (graph.range_indices.erase(TypePropKey{label, property}) == 0) return false;
  record_index_change(graph, label, {property}, IndexChangeKind::Range, false);
  return true;
}

bool drop_composite_index_of(DirGraph& graph, const std::string& label,
                             const std::vector<std::string>& properties) {
  // Must sort exactly as create_index does, because the map key holds the sorted names; an
  // unsorted list would miss an index that exists. The sorted list is moved into the log record
  // once the erase no longer needs it.
  std::vector<std::string> sorted = ddl_sorted_names(properties);
  if (graph.composite_indices.erase(TypePropsKey{label, sorted}) == 0) return false;
  record_index_change(graph, label, std::move(sorted), IndexChangeKind::Composite, false);
  return true;
}

// The BM25 index of (label, property).
bool drop_node_text_index_of(DirGraph& graph, const std::string& label,
                             const std::string& property) {
  return drop_text_index(graph, label, property);
}
bool drop_relationship_text_index_of(DirGraph& graph, const std::string& type,
                                     const std::string& property) {
  return drop_relationship_text_index(graph, type, property);
}

// The HNSW index over the relationship store of (type, property); the vectors stay.
bool drop_relationship_hnsw_of(DirGraph& graph, const std::string& type,
                               const std::string& property) {
  // The read-only lookup comes first, so mutable access is requested only for a store that exists.
  // Whether an index stood is read before the drop, because that is what the return value reports.
  if (relationship_store(graph, type, property) == nullptr) return false;
  EmbeddingStore* store = relationship_store_mut(graph, type, property);
  const bool had = store->has_index();
  store->drop_index();
  return had;
}

// Gives the tail of the not-found messages. The views point into rows and are joined into a new
// string before returning, so nothing refers to rows afterwards.
std::string installed_index_list(const std::vector<IndexListingRow>& rows) {
  if (rows.empty()) return "no indexes are installed";
  std::vector<std::string_view> names;
  names.reserve(rows.size());
  for (const IndexListingRow& row : rows) names.push_back(row.name);
  return fmt::format("installed: {}", fmt::join(names, ", "));
}

// Works in two stages. First the selector, a canonical name or a label with properties, is reduced
// to label, properties and whether it is a relationship index. Then the structures registered
// under that target are removed one kind at a time and counted, and the count decides between
// success, no-op and error.
void drop_index(DirGraph& graph, const DropIndex& drop, WriteContext& ctx, MutationStats& stats) {
  std::string label;
  std::vector<std::string> properties;
  bool relationship = false;
  bool by_name = false;
  std::string shown;
  if (const auto* name = std::get_if<IndexSelector::Name>(&drop.selector.kind)) {
    by_name = true;
    // Names are not stored as keys anywhere this function can look up, so the listing is produced
    // and searched for an exact match. The same rows supply the installed names for the error
    // text.
    const std::vector<IndexListingRow> rows = index_listing_rows(graph);
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const IndexListingRow& row) { return row.name == name->name; });
    if (found == rows.end()) {
      if (drop.if_exists) return;
      constexpr std::string_view kPrefix = "relationship:";
      // A name in relationship form gets its own explanation. For relationship:KNOWS.since the 13
      // characters of the prefix are cut off and the message names KNOWS.since.
      if (name->name.size() >= kPrefix.size() && name->name.starts_with(kPrefix)) {
        fail_ddl(fmt::format(
            "no index named '{}' exists: no relationship vector or text index is installed on "
            "'{}'. A relationship index is named 'relationship:Type.property' \u2014 the form SHOW "
            "INDEXES lists \u2014 and DROP INDEX removes its HNSW index and its BM25 index (the "
            "vectors stay); {}.",
            name->name, name->name.substr(kPrefix.size()), installed_index_list(rows)));
      }
      fail_ddl(fmt::format(
          "no index named '{}' exists. Tovlex index names are canonical \u2014 'Label.property' for "
          "a single property, 'Label.(a,b)' for composite, 'relationship:Type.property' for a "
          "relationship index \u2014 and a name given to CREATE INDEX is not stored; {}. Use the "
          "canonical name, or the descriptor form `DROP INDEX FOR (n:Label) ON (n.property)`.",
          name->name, installed_index_list(rows)));
    }
    // The row's fields are copied into the outer variables because rows ends with this block,
    // while the removal below still needs them.
    label = found->labels_or_types.front();
    properties = found->properties;
    relationship = found->relationship;
    shown = found->name;
  } else {
    const auto& descriptor = std::get<IndexSelector::Descriptor>(drop.selector.kind);
    if (const auto* rel = std::get_if<IndexTarget::Relationship>(&descriptor.target.kind))
      fail_ddl(relationship_index_refusal("DROP INDEX", rel->rel_type));
    label = std::get<IndexTarget::Node>(descriptor.target.kind).label;
    properties = descriptor.properties;
    shown = ddl_index_name(label, properties);
  }

  // Counts structures, not names. Dropping Person.age after CREATE RANGE INDEX removes the
  // equality index and the B-tree and gives 2; a text index or a vector index on the same property
  // would each add one more.
  std::uint64_t removed = 0;
  if (relationship) {
    if (properties.size() != 1) {
      fail_ddl(fmt::format("index '{}' names {} properties; a relationship index covers exactly one.",
                           shown, properties.size()));
    }
    // Relationship types have their own scope check, made before the first removal, so a refused
    // statement leaves the indexes as they were.
    check_relationship_type_write_scope(graph, ctx.write_scope(), label);
    const std::string& property = properties.front();
    // The log record is written only when an HNSW index was really there. The flag is false for a
    // removal, and the build parameters are passed empty because a removal has none.
    if (drop_relationship_hnsw_of(graph, label, property)) {
      record_relationship_vector_index(graph, label, property, false, {}, {}, {}, {}, {});
      ++removed;
    }
    removed += drop_relationship_text_index_of(graph, label, property) ? 1 : 0;
  } else {
    write_scope_check(ctx.write_scope(), label);
    if (properties.size() == 1) {
      // Every structure registered under the name goes.
      const std::string& property = properties.front();
      // The four removals are separate statements and not one chained condition, so finding one
      // structure does not stop the others from being dropped.
      removed += drop_property_index_of(graph, label, property) ? 1 : 0;
      removed += drop_range_index_of(graph, label, property) ? 1 : 0;
      removed += drop_node_text_index_of(graph, label, property) ? 1 : 0;
      if (drop_node_hnsw(graph, label, property)) {
        record_node_vector_index(graph, label, property, false, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
        ++removed;
      }
    } else if (!properties.empty()) {
      removed += drop_composite_index_of(graph, label, properties) ? 1 : 0;
    }
  }
  if (removed == 0) {
    // A name was matched against the listing above, so removing nothing contradicts that listing.
    // This is reported even with IF EXISTS, which covers an absent index and not a disagreement.
    if (by_name) {
      fail_ddl(fmt::format(
          "index '{}' is listed by SHOW INDEXES but DROP INDEX removed nothing under that name. "
          "Please report this with the SHOW INDEXES row.",
          shown));
    }
    // The descriptor form makes no earlier lookup, so a count of 0 is the first sign that the
    // index is absent, and IF EXISTS is honoured here.
    if (drop.if_exists) return;
    fail_ddl(fmt::format(
        "no index named '{}' exists. Run `SHOW INDEXES` to list the installed indexes.", shown));
  }
  stats.indexes_removed += removed;
}

// ---- CREATE CONSTRAINT ---------------------------------------------------------------------------

// A declaration the data refuses fails as a constraint creation, not as a write's violation: the
// structured record the report left on the graph would turn the error into the latter.
[[noreturn]] void refuse_declaration(DirGraph& graph, std::string text) {
  graph.pending_constraint_violation.reset();
  throw EngineError::constraint_creation_failed(std::move(text));
}

// "n.email" for one property, "(n.a, n.b)" for several.
std::string require_target(const std::vector<std::string>& properties) {
  if (properties.size() == 1) return fmt::format("n.{}", properties.front());
  return fmt::format("(n.{})", fmt::join(properties, ", n."));
}

// Needs at least one property, since the define_schema example in the text uses the first one;
// create_node_constraint refuses an empty list before it gets here. The doubled braces are fmt
// escapes that print as single braces.
std::string unsupported_type_message(std::string_view written, std::string_view label,
                                     const std::vector<std::string>& properties) {
  return fmt::format(
      "CREATE CONSTRAINT ... IS :: {} is not supported: Tovlex enforces a declared property type "
      "only for {}, and '{}' is not one of them \u2014 accepting it would report success while "
      "enforcing nothing (or, worse, enforcing a different type). Declare one of the supported "
      "types instead. For a shape they cannot express (a list, a union, a zoned temporal type), "
      "`define_schema({{'nodes': {{'{}': {{'types': {{'{}': '<type>'}}}}}}}})` plus "
      "`validate_schema()` reports every existing violation, and `lock_schema()` rejects a write "
      "whose value disagrees with the node type's recorded property type. Use `REQUIRE {} IS NOT "
      "NULL` if presence, rather than type, is what you need.",
      written, supported_type_list(), written, label, properties.front(),
      require_target(properties));
}

// The structural fields a PROPERTY TYPE constraint may name only with their own type.
void check_structural_property_type(const DirGraph& graph, const std::string& label,
                                    const std::vector<std::string>& properties, PropertyType type) {
  for (const std::string& property : properties) {
    // The comparison uses the resolved name, so an alias of id, title or type is held to the same
    // rule as the field itself. Ordinary properties leave the loop through the continue below.
    const std::string_view resolved = graph.resolve_property_alias(label, property);
    std::string_view field;
    std::string_view own;
    std::string_view reason;
    if (resolved == "id" || resolved == "title") {
      field = resolved;
      own = resolved == "id" ? "INTEGER" : "STRING";
      reason =
          "every write supplies that field with its own type, so the constraint would reject "
          "every subsequent write to this node type";
    } else if (resolved == "type") {
      field = "type";
      own = "STRING";
      reason =
          "the primary type is not a stored property, so no write path can check it and the "
          "constraint would report success while enforcing nothing";
    } else {
      continue;
    }
    // The enumerator serves as an index into the name table, so its value must lie between 0 and
    // 7. Values from parse_requirement do, because they are positions found in that same table.
    const std::string_view declared = kDdlPropertyTypeNames[static_cast<std::size_t>(type)];
    // Naming the field's own type passes. For id, INTEGER equals own and is accepted, while STRING
    // differs and is refused with INTEGER given as the type to declare.
    if (declared == own) continue;
    fail_ddl(fmt::format(
        "CREATE CONSTRAINT ... IS :: {} on '{}' is not supported: it resolves to the structural "
        "'{}' field, which is always {} \u2014 {}. Constrain a stored property instead, or "
        "declare {} if the structural field is what you meant.",
        declared, property, field, own, reason, own));
  }
}

std::string already_exists_constraint(ConstraintKind kind, bool relationship,
                                      const std::string& label,
                                      const std::vector<std::string>& properties) {
  return fmt::format(
      "a {} constraint on {} already exists. Add IF NOT EXISTS to make this statement a no-op, or "
      "DROP it first.",
      constraint_kind_display(kind, relationship), constraint_target_text(label, properties));
}

// What a REQUIRE clause asks for, in the form the declaration functions take, together with the
// user's spelling of the type for messages.
struct ParsedRequirement {
  RequestedConstraint requested;
  // The type as written, for PROPERTY TYPE.
  std::string written;
};

// Does not fail on an unknown type. It leaves declared_type empty and keeps the written text, so
// that the node and the relationship path can each refuse with their own message; both must make
// that test before they dereference the type.
ParsedRequirement parse_requirement(const ConstraintRequirement& requirement) {
  ParsedRequirement out;
  if (std::holds_alternative<ConstraintRequirement::Unique>(requirement.kind)) {
    out.requested.kind = ConstraintKind::Unique;
  } else if (std::holds_alternative<ConstraintRequirement::Key>(requirement.kind)) {
    out.requested.kind = ConstraintKind::NodeKey;
  } else if (std::holds_alternative<ConstraintRequirement::NotNull>(requirement.kind)) {
    out.requested.kind = ConstraintKind::NotNull;
  } else {
    out.written = std::get<ConstraintRequirement::PropertyType>(requirement.kind).type;
    out.requested.kind = ConstraintKind::PropertyType;
    const std::uint8_t code = parse_property_type(out.written);
    if (code != kNoPropertyType) out.requested.declared_type = static_cast<PropertyType>(code);
  }
  return out;
}

void check_name_free(const DirGraph& graph, const CreateConstraint& c, ConstraintEntity entity,
                     ConstraintKind kind, const std::string& label) {
  // An unnamed constraint has no name to clash. For a named one the returned text, if there is
  // one, is the refusal, and it is raised before the stores are changed.
  if (!c.name) return;
  if (std::optional<std::string> refused = check_constraint_name(
          graph.constraint_stores(), *c.name, entity, kind, label, c.properties))
    fail_ddl(std::move(*refused));
}

// The last step of both creation paths, run once the data has been accepted. A refused declaration
// therefore leaves no registered name, no log record and no count.
void finish_declaration(DirGraph& graph, const CreateConstraint& c,
                        const RequestedConstraint& requested, const std::string& label,
                        bool relationship, MutationStats& stats) {
  if (c.name) {
    register_constraint_name(
        graph.constraints_mut(), *c.name,
        NamedConstraint{requested.kind,
                        relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                        label, c.properties});
  }
  record_ddl_change(graph, c.name, label, c.properties, requested.kind, requested.declared_type,
                    relationship, true);
  // One per statement however many properties it lists: REQUIRE (r.a, r.b) IS NOT NULL adds 1.
  // This differs from the index counters, which count structures.
  ++stats.constraints_added;
}

// Runs the cheap refusals first, then the name and repeat checks, and leaves the call that can be
// refused by existing data to the end. Up to that call nothing in the graph has been changed.
void create_node_constraint(DirGraph& graph, const CreateConstraint& c, WriteContext& ctx,
                            MutationStats& stats) {
  const std::string& label = std::get<IndexTarget::Node>(c.target.kind).label;
  write_scope_check(ctx.write_scope(), label);
  if (c.properties.empty()) fail_ddl("CREATE CONSTRAINT requires at least one property");
  const ParsedRequirement parsed = parse_requirement(c.requirement);
  const RequestedConstraint& requested = parsed.requested;
  switch (requested.kind) {
    case ConstraintKind::Unique:
    case ConstraintKind::NodeKey:
      for (const std::string& property : c.properties) {
        // Looks through aliases, so a property that stands for id is refused as well. One such
        // property is enough to refuse a list of several.
        if (graph.resolve_property_alias(label, property) != "id") continue;
        fail_ddl(fmt::format(
            "CREATE CONSTRAINT ... IS UNIQUE on '{}' is not supported: it resolves to the "
            "structural 'id' field rather than a stored property, so the unique secondary index "
            "would never see the write and the constraint would admit duplicates while reporting "
            "success. Identity uniqueness is enforced by declaring the node type's primary key "
            "\u2014 `define_schema({{'nodes': {{'{}': {{'primary_key': 'id'}}}}}})` \u2014 which "
            "probes the per-type id index on every write path. `MERGE` is the idempotent "
            "alternative to CREATE.",
            property, label));
      }
      break;
    case ConstraintKind::NotNull:
      break;
    case ConstraintKind::PropertyType:
      // This test has to precede the structural check, which dereferences declared_type.
      if (!requested.declared_type)
        fail_ddl(unsupported_type_message(parsed.written, label, c.properties));
      check_structural_property_type(graph, label, c.properties, *requested.declared_type);
      break;
  }
  check_schema_lock_for(graph, label, c.properties, true);
  // The name is tested before the repeat check, so a name that is refused fails the statement even
  // when IF NOT EXISTS would have made it a no-op.
  check_name_free(graph, c, ConstraintEntity::Node, requested.kind, label);
  if (constraint_already_declared(graph, graph.constraint_stores(), requested, label,
                                  c.properties)) {
    if (c.if_not_exists) return;
    fail_ddl(already_exists_constraint(requested.kind, false, label, c.properties));
  }
  // An empty result means the constraint now stands. A text means it was refused, and
  // refuse_declaration reports it as a failed constraint creation.
  if (std::optional<std::string> refused =
          ddl_create_constraint(graph, graph.constraints_mut(), requested, label, c.properties))
    refuse_declaration(graph, std::move(*refused));
  finish_declaration(graph, c, requested, label, false, stats);
}

std::string declared_relationship_types(const DirGraph& graph) {
  std::vector<std::string> names;
  if (graph.connection_type_metadata) {
    for (const auto& [type, meta] : *graph.connection_type_metadata) names.push_back(type);
  }
  if (names.empty()) return "no relationship types are declared";
  // Sorted so that the message reads the same whatever order the metadata map is walked in.
  std::sort(names.begin(), names.end());
  return fmt::format("declared: {}", fmt::join(names, ", "));
}

void create_relationship_constraint(DirGraph& graph, const CreateConstraint& c, WriteContext& ctx,
                                    MutationStats& stats) {
  const std::string& type = std::get<IndexTarget::Relationship>(c.target.kind).rel_type;
  // A role confined to some node types declares only on relationship types that touch them:
  // a declaration changes what every other writer of the type may write.
  check_relationship_type_write_scope(graph, ctx.write_scope(), type);
  if (c.properties.empty()) fail_ddl("CREATE CONSTRAINT requires at least one property");
  const ParsedRequirement parsed = parse_requirement(c.requirement);
  const RequestedConstraint& requested = parsed.requested;
  // Refusing these two kinds here leaves NOT NULL and PROPERTY TYPE as the only ones below, which
  // is what lets the later code choose between them with a single test.
  if (requested.kind == ConstraintKind::Unique || requested.kind == ConstraintKind::NodeKey) {
    fail_ddl(fmt::format(
        "CREATE CONSTRAINT ... {} on a relationship pattern is not supported: Tovlex has no single "
        "answer for when two relationships of type '{}' are the same one \u2014 the bulk loader "
        "deduplicates (type, source, target) while Cypher CREATE freely makes parallel edges "
        "\u2014 so a uniqueness declaration would mean different things depending on which write "
        "path produced the data. Relationship REQUIRE ... IS NOT NULL and REQUIRE ... IS :: "
        "<TYPE> constraints are supported.",
        requested.kind == ConstraintKind::Unique ? "IS UNIQUE" : "IS RELATIONSHIP KEY", type));
  }
  if (requested.kind == ConstraintKind::PropertyType && !requested.declared_type) {
    fail_ddl(fmt::format(
        "CREATE CONSTRAINT ... IS :: {} is not supported: Tovlex enforces a declared property "
        "type only for {}, and '{}' is not one of them \u2014 accepting it would report success "
        "while enforcing nothing (or, worse, enforcing a different type). Declare one of the "
        "supported types instead, or use `REQUIRE r.{} IS NOT NULL` if presence, rather than "
        "type, is what you need.",
        parsed.written, supported_type_list(), parsed.written, c.properties.front()));
  }
  // Under a lock only the relationship type has to be declared; unlike the node path, this does
  // not look at the individual properties. Missing metadata counts as undeclared.
  if (graph.schema_locked &&
      (!graph.connection_type_metadata || !graph.connection_type_metadata->contains(type))) {
    fail_ddl(fmt::format(
        "schema is locked and relationship type '{}' is not declared, so no constraint can be "
        "declared on it ({}). Unlock the schema, or declare the type first.",
        type, declared_relationship_types(graph)));
  }
  check_name_free(graph, c, ConstraintEntity::Relationship, requested.kind, type);
  const ConstraintStores& current = graph.constraint_stores();
  const auto declared = [&](const std::string& p) {
    if (requested.kind == ConstraintKind::NotNull) return has_rel_not_null(graph, type, p);
    return declared_property_type(current.rel_ddl_property_type_constraints, type, p).has_value();
  };
  // Counts as a repeat only when the whole list is declared already. If one property is missing
  // the statement goes on and declares it. The list is known not to be empty, for which all_of
  // would be true.
  if (std::all_of(c.properties.begin(), c.properties.end(), declared)) {
    if (c.if_not_exists) return;
    fail_ddl(already_exists_constraint(requested.kind, true, type, c.properties));
  }
  // Hands the statement's deadline and cancel flag to the declaration calls, which can then end as
  // interrupted instead of running on.
  const ScanLimits limits{ctx.limits.deadline, ctx.limits.cancel_flag()};
  ConstraintStores& stores = graph.constraints_mut();
  std::vector<std::string> installed;
  for (const std::string& p : c.properties) {
    // Read before the declaration call, because afterwards the answer would be yes in either case.
    // It keeps the undo list to what this statement added: for NOT NULL on (a, b, c) with a
    // declared earlier, a refusal at c withdraws b and leaves a in place.
    const bool before = declared(p);
    RelationshipDeclarationOutcome out =
        requested.kind == ConstraintKind::NotNull
            ? create_relationship_not_null_constraint(graph, stores, type, p, limits)
            : create_relationship_property_type_constraint(graph, stores, type, p,
                                                           *requested.declared_type, limits);
    if (!out.ok()) {
      // Nothing of a refused declaration stays.
      for (const std::string& done : installed) {
        if (requested.kind == ConstraintKind::NotNull) {
          drop_relationship_not_null_constraint(stores, type, done);
        } else {
          drop_relationship_property_type_constraint(stores, type, done);
        }
      }
      // An interruption says nothing about the data, so it is raised as an ordinary execution
      // error. Otherwise the outcome holds a violation, which becomes a constraint creation
      // failure with its text.
      if (out.interrupted) fail_ddl(std::move(*out.interrupted));
      refuse_declaration(graph, constraint_violation_text(graph, *out.violation));
    }
    if (!before) installed.push_back(p);
  }
  finish_declaration(graph, c, requested, type, true, stats);
}

// ---- DROP CONSTRAINT -----------------------------------------------------------------------------

struct ResolvedConstraint {
  // For a relationship constraint the node_type member holds the relationship type, as
  // finish_declaration stores it; entity tells which of the two it is.
  NamedConstraint constraint;
  // True when the name came from the name registry, false when it matched a listing row.
  // is_schema_primary_key relies on it.
  bool registered = false;
};

// What a DROP CONSTRAINT name stands for: a registered name, else the listed name (the
// canonical descriptor of a constraint declared without one).
std::optional<ResolvedConstraint> resolve_constraint_name(const DirGraph& graph,
                                                          const std::string& name) {
  const ConstraintStores& stores = graph.constraint_stores();
  // A registered name is tried first and so wins over a listing row with the same text. The entry
  // is copied, which keeps the result valid after drop_constraint unregisters the name.
  if (auto it = stores.constraint_names.find(name); it != stores.constraint_names.end())
    return ResolvedConstraint{it->second, true};
  for (const schema_ddl::ConstraintListingRow& row : schema_ddl::constraint_listing_rows(graph)) {
    if (row.name != name) continue;
    return ResolvedConstraint{
        NamedConstraint{row.kind,
                        row.relationship ? ConstraintEntity::Relationship : ConstraintEntity::Node,
                        row.label, row.properties},
        false};
  }
  return std::nullopt;
}

// Whether the resolved constraint is the node type's schema primary key itself (a NODE_KEY row
// no DDL declaration backs), which constraint DDL does not own. A DDL constraint that merely
// sits on the key's property is droppable like any other.
bool is_schema_primary_key(const DirGraph& graph, const ResolvedConstraint& resolved) {
  const NamedConstraint& named = resolved.constraint;
  // A registered name was given to a DDL declaration, so it cannot stand for the schema key. Other
  // kinds, such as a UNIQUE constraint on the key's property, leave here too and stay droppable.
  if (resolved.registered || named.kind != ConstraintKind::NodeKey) return false;
  const std::optional<std::string> primary = graph.schema_primary_key(named.node_type);
  if (!primary || named.properties.size() != 1 || named.properties.front() != *primary)
    return false;
  const ConstraintStores& stores = graph.constraint_stores();
  // A DDL node key is stored as two declarations, uniqueness and presence. Both must be there for
  // the row to count as DDL's own; with just one of them the NODE_KEY row still comes from the
  // schema.
  const bool ddl_key =
      stores.ddl_unique_constraints.contains(UniqueIndexKey{named.node_type, named.properties}) &&
      stores.ddl_not_null_constraints.contains(TypePropertyKey{named.node_type, *primary});
  return !ddl_key;
}

// Resolves the name, checks scope and ownership, withdraws the declarations behind the constraint
// and then clears the name. Refusals for scope or a schema key come before mutable access to the
// stores is taken.
void drop_constraint(DirGraph& graph, const ConstraintCommand::Drop& drop, WriteContext& ctx,
                     MutationStats& stats) {
  const std::optional<ResolvedConstraint> resolved = resolve_constraint_name(graph, drop.name);
  if (!resolved) {
    // The scope check comes later, because without a resolved constraint there is no label to
    // check it against.
    if (drop.if_exists) return;
    std::vector<std::string> names;
    for (const schema_ddl::ConstraintListingRow& row : schema_ddl::constraint_listing_rows(graph))
      names.push_back(row.name);
    const std::string declared = names.empty()
                                     ? std::string("no constraints are declared")
                                     : fmt::format("declared: {}", fmt::join(names, ", "));
    fail_ddl(fmt::format(
        "no constraint named '{}' exists. A constraint is addressable by the name given to "
        "CREATE CONSTRAINT, or \u2014 when it was declared without one \u2014 by its canonical "
        "descriptor ('Label.property', 'Label.(a, b)'); {}. Run `SHOW CONSTRAINTS` to list them.",
        drop.name, declared));
  }
  const NamedConstraint named = resolved->constraint;
  const std::string& label = named.node_type;
  const bool relationship = named.entity == ConstraintEntity::Relationship;
  if (relationship) {
    check_relationship_type_write_scope(graph, ctx.write_scope(), label);
  } else {
    write_scope_check(ctx.write_scope(), label);
    if (is_schema_primary_key(graph, *resolved)) {
      const std::string& primary = named.properties.front();
      fail_ddl(fmt::format(
          "DROP CONSTRAINT on '{}.{}' is not supported: it is the node type's declared PRIMARY "
          "KEY, which `define_schema` owns rather than constraint DDL. The key is a single "
          "declaration enforcing uniqueness and presence together, and no DDL store holds it, so "
          "dropping it here would withdraw part of what it enforces while `SHOW CONSTRAINTS` kept "
          "reporting it as NODE_KEY. Re-declare the type without a key instead \u2014 "
          "`define_schema({{'nodes': {{'{}': {{}}}}}})` \u2014 or `clear_schema()` to withdraw the "
          "whole schema. IF EXISTS does not apply: the constraint exists, it is not droppable "
          "through Cypher DDL.",
          label, primary, label));
    }
  }
  ConstraintStores& stores = graph.constraints_mut();
  bool withdrawn = false;
  if (relationship) {
    for (const std::string& p : named.properties) {
      if (named.kind == ConstraintKind::NotNull) {
        // The drop call stands left of the or on purpose. With withdrawn first, short-circuiting
        // would skip the remaining properties once one had been withdrawn.
        withdrawn = drop_relationship_not_null_constraint(stores, label, p) || withdrawn;
      } else if (named.kind == ConstraintKind::PropertyType) {
        withdrawn = drop_relationship_property_type_constraint(stores, label, p) || withdrawn;
      }
    }
  } else {
    switch (named.kind) {
      case ConstraintKind::Unique:
        withdrawn = withdraw_ddl_unique_constraint(graph, stores, label, named.properties);
        break;
      case ConstraintKind::NodeKey:
        // Undoes both halves of a node key: uniqueness over the whole list, then presence for each
        // property. Finding either half is enough to count as withdrawn.
        withdrawn = withdraw_ddl_unique_constraint(graph, stores, label, named.properties);
        for (const std::string& p : named.properties)
          withdrawn = drop_not_null_constraint(graph, stores, label, p) || withdrawn;
        break;
      case ConstraintKind::NotNull:
        for (const std::string& p : named.properties)
          withdrawn = drop_not_null_constraint(graph, stores, label, p) || withdrawn;
        break;
      case ConstraintKind::PropertyType:
        for (const std::string& p : named.properties)
          withdrawn = drop_property_type_constraint(stores, label, p) || withdrawn;
        break;
    }
  }
  // Done before the outcome is looked at, so a name whose declaration had already gone is cleared
  // as well.
  unregister_constraint_name(stores, drop.name);
  if (withdrawn) {
    // Logged and counted only when a declaration was really withdrawn, and then once for the whole
    // constraint. The type is left out, as the record describes a removal.
    record_ddl_change(graph, drop.name, label, named.properties, named.kind, std::nullopt,
                      relationship, false);
    ++stats.constraints_removed;
    return;
  }
  if (drop.if_exists) return;
  fail_ddl(fmt::format(
      "DROP CONSTRAINT '{}' found nothing to withdraw: it resolves to {}, but no declaration "
      "backs that any more \u2014 a name outlives the constraint it pointed at when the "
      "declaration was withdrawn another way. Run `SHOW CONSTRAINTS` for what is declared now, or "
      "add IF EXISTS to make this statement a no-op.",
      drop.name, constraint_target_text(label, named.properties)));
}

}  // namespace

// Upper-cases the words and joins them with single spaces before the lookup, so case and spacing
// do not matter: "  local   datetime" becomes LOCAL DATETIME, which sits at position 5, and 5 is
// returned. Empty or unknown text gives kNoPropertyType.
std::uint8_t parse_property_type(std::string_view written) {
  std::istringstream words{std::string(written)};
  std::string word;
  std::string joined;
  while (words >> word) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  for (std::size_t code = 0; code < kDdlPropertyTypeNames.size(); ++code) {
    if (kDdlPropertyTypeNames[code] == joined) return static_cast<std::uint8_t>(code);
  }
  return kNoPropertyType;
}

void check_index_label(const DirGraph& graph, const std::string& label) {
  if (std::optional<std::string> refusal = index_label_refusal(graph, label))
    fail_ddl(std::move(*refusal));
}

// Separates the commands that run_schema_write takes from the reads. An unsupported index type
// counts as a write so that it reaches refuse_index_type and gets its explanation; of the
// constraint commands, only Show is a read.
bool is_schema_write(const SchemaCommand& command) {
  if (std::holds_alternative<SchemaCommand::CreateIndexCmd>(command.kind) ||
      std::holds_alternative<SchemaCommand::DropIndexCmd>(command.kind) ||
      std::holds_alternative<SchemaCommand::UnsupportedIndexType>(command.kind))
    return true;
  if (const auto* constraint = std::get_if<SchemaCommand::Constraint>(&command.kind))
    return !std::holds_alternative<ConstraintCommand::Show>(constraint->command.kind);
  return false;
}

void run_schema_write(DirGraph& graph, const SchemaCommand& command, WriteContext& ctx,
                      MutationStats& stats) {
  // Comes before the deferred index build, so a misrouted read is refused without causing any
  // index work.
  if (!is_schema_write(command)) fail_ddl(std::string(kSchemaReadMisrouted));
  // The indexes a deferred load still owes are built before anything here looks at them.
  ensure_deferred_indexes(graph);
  if (const auto* create = std::get_if<SchemaCommand::CreateIndexCmd>(&command.kind)) {
    create_index(graph, create->index, ctx, stats);
  } else if (const auto* unsupported =
                 std::get_if<SchemaCommand::UnsupportedIndexType>(&command.kind)) {
    refuse_index_type(unsupported->index_type);
  } else if (const auto* drop = std::get_if<SchemaCommand::DropIndexCmd>(&command.kind)) {
    drop_index(graph, drop->drop, ctx, stats);
  } else if (const auto* constraint = std::get_if<SchemaCommand::Constraint>(&command.kind)) {
    if (const auto* c = std::get_if<ConstraintCommand::Create>(&constraint->command.kind)) {
      // The kind of target picks the handler, and each handler takes its own alternative with
      // std::get, which would throw on the other one.
      if (std::holds_alternative<IndexTarget::Relationship>(c->constraint.target.kind)) {
        create_relationship_constraint(graph, c->constraint, ctx, stats);
      } else {
        create_node_constraint(graph, c->constraint, ctx, stats);
      }
    } else if (const auto* d = std::get_if<ConstraintCommand::Drop>(&constraint->command.kind)) {
      // Show cannot arrive here, since is_schema_write has already turned it away above.
      drop_constraint(graph, *d, ctx, stats);
    }
  }
}

}  // namespace tovlex::cypher
