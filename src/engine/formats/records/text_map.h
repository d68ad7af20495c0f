// Small containers shared by the metadata records.
//
// The records hold their "unordered" text maps in ordered maps: every writer then lists the
// entries in ascending byte order, so saving the same graph twice gives the same bytes, and the
// readers' rules (a repeated key keeps the later value) hold unchanged.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovlex {

using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;
// A type name and one property name: [type, property].
using TypePropertyKey = std::pair<std::string, std::string>;
// A type name and a list of property names: [type, [properties...]].
using TypePropertyListKey = std::pair<std::string, std::vector<std::string>>;

}  // namespace tovlex
