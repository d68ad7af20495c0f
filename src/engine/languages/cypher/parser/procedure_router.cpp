/*
 * Turns a generic procedure name into a concrete one by joining a node or relationship prefix to
 * the suffix found in a family table, then checks the call's keys against the lists of both
 * entities. The tables are constant, and routing changes nothing but the name and parameters
 * passed in. They depend on each other: each suffix of a family needs a row in the key table under
 * both of its concrete prefixes, because the router reads those rows without testing that they
 * exist.
 */
#include "engine/languages/cypher/parser/procedure_router.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/procedure_catalogue.h"

namespace tovlex::cypher {
namespace {

// A row holds views and owns nothing. The key arrays are constants at namespace scope, so a span
// taken from a row stays valid for the whole run of the program.
struct AcceptedKeys {
  std::string_view procedure;
  std::span<const std::string_view> keys;
};

constexpr std::string_view kTypeColumn[] = {"type", "text_column"};
constexpr std::string_view kEmbeddingSet[] = {"type", "text_column", "entries", "metric"};
// Differs from the relationship list in one key, `nodes` against `relationships`. That difference
// is what lets the router notice a key meant for the other entity.
constexpr std::string_view kNodeEmbed[] = {"type",      "types",      "text_column", "nodes",
                                           "mode",      "batch_size", "metric"};
constexpr std::string_view kRelationshipEmbed[] = {"type",      "types",      "text_column",
                                                   "relationships", "mode", "batch_size",
                                                   "metric"};
constexpr std::string_view kNodeRemove[] = {"type", "text_column", "nodes"};
constexpr std::string_view kRelationshipRemove[] = {"type", "text_column", "relationships"};
constexpr std::string_view kBuildIndex[] = {"type",      "text_column", "m",
                                            "ef_construction", "ef_search", "metric",
                                            "auto_refresh_limit"};
constexpr std::string_view kQuery[] = {"type", "types", "text_column", "vector",
                                       "text", "top_k", "exact",       "metric"};
constexpr std::string_view kTextIndexBuild[] = {"type", "text_column", "auto_refresh_limit"};

// Names are compared exactly, so they must be in lower case. The rows cover both entities for each
// suffix: 9 embedding and 4 text-index suffixes, times 2, make 26.
constexpr AcceptedKeys kAcceptedKeys[] = {
    {"db.node_embeddings.set", kEmbeddingSet},
    {"db.node_embeddings.embed", kNodeEmbed},
    {"db.node_embeddings.remove", kNodeRemove},
    {"db.node_embeddings.drop", kTypeColumn},
    {"db.node_embeddings.list", kTypeColumn},
    {"db.node_embeddings.build_index", kBuildIndex},
    {"db.node_embeddings.refresh_index", kTypeColumn},
    {"db.node_embeddings.drop_index", kTypeColumn},
    {"db.node_embeddings.query", kQuery},
    {"db.relationship_embeddings.set", kEmbeddingSet},
    {"db.relationship_embeddings.embed", kRelationshipEmbed},
    {"db.relationship_embeddings.remove", kRelationshipRemove},
    {"db.relationship_embeddings.drop", kTypeColumn},
    {"db.relationship_embeddings.list", kTypeColumn},
    {"db.relationship_embeddings.build_index", kBuildIndex},
    {"db.relationship_embeddings.refresh_index", kTypeColumn},
    {"db.relationship_embeddings.drop_index", kTypeColumn},
    {"db.relationship_embeddings.query", kQuery},
    {"db.node_text_index.build", kTextIndexBuild},
    {"db.node_text_index.refresh", kTypeColumn},
    {"db.node_text_index.drop", kTypeColumn},
    {"db.node_text_index.list", kTypeColumn},
    {"db.relationship_text_index.build", kTextIndexBuild},
    {"db.relationship_text_index.refresh", kTypeColumn},
    {"db.relationship_text_index.drop", kTypeColumn},
    {"db.relationship_text_index.list", kTypeColumn},
};

// The prefixes end in a dot, so a full name is plain concatenation: "db.node_embeddings." and
// "set" give "db.node_embeddings.set".
struct RouterFamily {
  std::string_view generic_prefix;
  std::string_view node_prefix;
  std::string_view relationship_prefix;
  std::span<const std::string_view> suffixes;
};

constexpr std::string_view kEmbeddingSuffixes[] = {"set",         "embed",         "remove",
                                                   "drop",        "list",          "build_index",
                                                   "refresh_index", "drop_index",  "query"};
constexpr std::string_view kTextIndexSuffixes[] = {"build", "refresh", "drop", "list"};

// Neither generic prefix begins with the other, so a name can match one family at most and the
// search may stop at the first match.
constexpr RouterFamily kFamilies[] = {
    {"db.embeddings.", "db.node_embeddings.", "db.relationship_embeddings.", kEmbeddingSuffixes},
    {"db.text_index.", "db.node_text_index.", "db.relationship_text_index.", kTextIndexSuffixes},
};

constexpr std::string_view kEntityKey = "entity";
constexpr std::string_view kNodeEntity = "node";
constexpr std::string_view kRelationshipEntity = "relationship";

bool accepts(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The keys of a concrete name the table is known to hold.
std::span<const std::string_view> keys_of(std::string_view concrete) {
  // Dereferences the lookup without a test. A suffix added to a family without its rows in
  // kAcceptedKeys would make this undefined behaviour.
  return *store_procedure_accepted_keys(concrete);
}

}  // namespace

std::optional<std::span<const std::string_view>> store_procedure_accepted_keys(
    std::string_view concrete_name) {
  for (const AcceptedKeys& entry : kAcceptedKeys) {
    if (entry.procedure == concrete_name) return entry.keys;
  }
  return std::nullopt;
}

// The name is replaced only on success. The `entity` argument is removed before the remaining keys
// are checked, so a call refused over a key returns with its name unchanged but that argument
// already gone.
std::optional<std::string> route_procedure_alias(std::string& procedure_name,
                                                 std::vector<CallParameter>& parameters) {
  const std::string lowered = lowered_procedure_name(procedure_name);
  const RouterFamily* family = nullptr;
  std::string_view suffix;
  for (const RouterFamily& f : kFamilies) {
    if (!lowered.starts_with(f.generic_prefix)) continue;
    // `rest`, and later `suffix`, point into `lowered`, which therefore has to live until the
    // concrete names have been built.
    const std::string_view rest = std::string_view(lowered).substr(f.generic_prefix.size());
    if (accepts(f.suffixes, rest)) {
      family = &f;
      suffix = rest;
    }
    // Stops even when the suffix is unknown; the name is then left as written and no error is
    // reported from here.
    break;
  }
  if (family == nullptr) return std::nullopt;
  const std::string router_name = fmt::format("{}{}", family->generic_prefix, suffix);

  bool relationship = false;
  const auto entity = std::find_if(parameters.begin(), parameters.end(),
                                   [](const CallParameter& p) { return p.name == kEntityKey; });
  if (entity != parameters.end()) {
    // A parameter such as `$e` is not a Literal, so the pointer is null and the call is refused.
    // The comparison is exact: 'Node' is refused as well.
    const auto* literal = entity->value.as<Expression::Literal>();
    const bool valid = literal != nullptr && literal->value.is_string() &&
                       (literal->value.as_str() == kNodeEntity ||
                        literal->value.as_str() == kRelationshipEntity);
    if (!valid) {
      return fmt::format(
          "CALL {}: 'entity' must be the string literal 'node' or 'relationship' (omit it for "
          "'node'); the route is chosen before any parameter is bound",
          router_name);
    }
    // Must run before the erase, which destroys or overwrites the element that `literal` points
    // into.
    relationship = literal->value.as_str() == kRelationshipEntity;
    parameters.erase(entity);
  }

  const std::string_view chosen_prefix =
      relationship ? family->relationship_prefix : family->node_prefix;
  const std::string_view other_prefix =
      relationship ? family->node_prefix : family->relationship_prefix;
  std::string chosen = fmt::format("{}{}", chosen_prefix, suffix);
  const auto chosen_keys = keys_of(chosen);
  // The formatted name is a temporary, but the span returned refers to the constant key arrays and
  // outlives it.
  const auto other_keys = keys_of(fmt::format("{}{}", other_prefix, suffix));
  for (const CallParameter& p : parameters) {
    // With entity 'relationship' on the remove procedure, `nodes` is missing from the chosen list
    // but present in the other, so it is reported. A key found in neither list, such as a
    // misspelling, passes through unchanged.
    if (accepts(chosen_keys, p.name) || !accepts(other_keys, p.name)) continue;
    return fmt::format("CALL {}: `{}` belongs to entity:'{}'; this call routes to entity:'{}' ({})",
                       router_name, p.name, relationship ? kNodeEntity : kRelationshipEntity,
                       relationship ? kRelationshipEntity : kNodeEntity, chosen);
  }
  procedure_name = std::move(chosen);
  return std::nullopt;
}

}  // namespace tovlex::cypher
