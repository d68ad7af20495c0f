// SKILL.md files: one skill a file, its fields in a YAML front matter block, the body below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/recipes/skill_store.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// The validated skill of one file's text; an InvalidArgument error otherwise. Only the keys
// name, description, references_tools and delivery are read; the file name plays no part.
recipes::Skill skill_import_file(std::string_view text);

// Stores the skill of one file, or of every ".md" file of a directory (sorted by path, no
// recursion), and gives the names stored in order. A file that cannot be read is FileIo, one
// that does not parse FileFormat naming it; skills stored before a failure stay stored.
// `graph` must be writable and held exclusively.
std::vector<std::string> skills_import(DirGraph& graph, const std::string& path, bool read_only);

}  // namespace tovlex::okf
