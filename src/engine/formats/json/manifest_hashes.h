// Reading the `files` member of a vault export manifest: file path to content hash.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex {

// The (path, hash) pairs of a `files` JSON object, in key order (a repeated key keeps its last
// value). A member whose value is not a string is refused with "`files.{key}` is not a hash
// string" (the first such member in key order); a document that is no JSON object fails with
// the JSON reader's error.
std::vector<std::pair<std::string, std::string>> manifest_file_hashes(std::string_view files_json);

}  // namespace tovlex
