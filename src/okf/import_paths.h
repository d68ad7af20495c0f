// The files a skill or recipe import reads: one file, or the Markdown files of a directory, with
// the error kinds a user can act on.
#pragma once

#include <string>
#include <vector>

namespace tovlex::okf {

// Whether `path` (links followed) is a directory. A path that does not exist is FileNotFound; a
// path that cannot be examined for another reason (permissions, a loop of links) is FileIo.
bool import_path_is_directory(const std::string& path);

// The ".md" files of `dir` (regular files, links followed, no recursion) sorted by path, without
// repeats. A directory that cannot be listed is FileIo.
std::vector<std::string> sorted_markdown_files(const std::string& dir);

// The whole file as UTF-8 text; any failure is FileIo naming the path.
std::string read_import_file(const std::string& path);

}  // namespace tovlex::okf
