// The topic tables behind describe_reference.h, one source file per group of topics so that no
// single file holds every text. Only the reference builders include this header.
#pragma once

#include <span>
#include <string_view>

namespace tovlex::introspection::reference {

// One detailed topic: the keys that select it (already in the case the lookup folds to) and its
// whole body, start and end tag included.
struct ReferenceTopic {
  std::span<const std::string_view> keys;
  std::string_view body;
};

// The compact Cypher reference from "<cypher>" through the end of the limitations section: the
// hint and the end tag are added by the builder.
std::string_view cypher_overview_body();

// Detailed Cypher topics in the order of the unknown-topic message.
std::span<const ReferenceTopic> cypher_clause_topics();
std::span<const ReferenceTopic> cypher_expression_topics();
std::span<const ReferenceTopic> cypher_procedure_topics();

// The fluent overview between the root start tag and the hint, and the detailed blocks.
std::string_view fluent_overview_body();
std::span<const ReferenceTopic> fluent_topics();

// The scoring-function texts the functions topic and the two embedding topics share byte for
// byte: the semantic groups of the function listing are the summaries of those topics.
extern const std::string_view kNodeSemanticText;
extern const std::string_view kRelationshipSemanticText;

}  // namespace tovlex::introspection::reference
