// Finding nodes by the text of a property, trying the property's aliases.
//
// Identifier-like names ("id", "nid", "qid") and name-like names ("name", "title", "label") form
// alias groups: a search on "name" also finds a match stored under "title" or "label". A node
// matches exactly when one of its string values (the aliases' properties, its title for a
// name-like group, its id for an identifier-like group) equals the text; only when no node does
// are the nodes whose value starts with the text returned. Nodes come in index order. On a disk
// graph whose aliases all have current global indexes the indexes answer; anywhere else (another
// backend, an alias without a global index, a stale or excluded one) every live node is read,
// so the answer never depends on which indexes exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// The names tried for `property`, in order.
std::vector<std::string> property_search_aliases(std::string_view property);

// Up to `limit` nodes whose value of the property (or an alias) equals `text`, else whose value
// starts with it. Only string values match.
std::vector<std::uint32_t> search_field_aliases(const DirGraph& g, std::string_view text,
                                                std::string_view property, std::size_t limit);

}  // namespace tovlex
