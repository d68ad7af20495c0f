// The tag step of the note reader: inline tags filed under the items that hold them, and every
// tag of a note matched against the vault's tag-label rules.
//
// A rule such as `intent/*` promotes the tags under its prefix to nodes of its own label, so the
// note reader records which tags a rule claims and with which value; the build's tag-label phase
// turns those matches into nodes and relationships.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "okf/config.h"

namespace tovlex::okf {

struct TagSpan;

struct TagLabelMatch {
  std::string rule_key;  // the pattern as written, such as "intent/*"
  std::string value;     // the rest of the tag after the prefix, as written
  std::optional<std::string> owner;  // the id of the item holding the tag; none: the note
  std::string owner_label;           // that item's label
};

struct TagPrefixMatch {
  const std::string* rule_key = nullptr;
  const TagLabelRule* rule = nullptr;
  std::string rest;
};

// An item of a note body that can hold tags: its id, its span in the body (half-open) and its
// properties, to which a "tags" list is added.
struct TagOwner {
  std::string_view id;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<PropEntry>* properties = nullptr;
  std::string_view label;
};

// The tag against one rule: characters compared after lower-casing (ASCII letters, and from
// U+00C0 on the Unicode mapping), the rest after the prefix taken as written and never empty.
std::optional<TagPrefixMatch> tag_prefix_match(std::string_view tag, const std::string& rule_key,
                                               const TagLabelRule& rule);

// The rule with the longest matching prefix; among equal lengths the later key.
std::optional<TagPrefixMatch> match_tag_label(
    const std::map<std::string, TagLabelRule>& rules, std::string_view tag);

// Files each inline tag under the smallest owner that holds its start (the later of equals),
// then matches the inline tags in body order and the String items of a front-matter `tags`
// List in list order.
std::vector<TagLabelMatch> file_tags(const std::vector<TagSpan>& spans,
                                     const std::vector<PropEntry>& properties,
                                     std::vector<TagOwner>& owners, const VaultConfig& config);

}  // namespace tovlex::okf
