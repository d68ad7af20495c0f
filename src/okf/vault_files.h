// Files a build reads from a vault's `.tovlex` folder besides its notes: the declaration, the
// skills and the recipes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovlex::okf {

// The regular files directly inside `folder` (symbolic links followed for the file test,
// subfolders not entered) whose extension is exactly "md", sorted by path. A name whose only "."
// is its first character has no extension. A folder that is missing or unreadable gives none.
std::vector<std::string> vault_md_files(const std::string& folder);

// Why `path` may not be read as part of the vault at `root`: none when its resolved location
// lies inside the resolved root. Files of a vault are often links into other places, and a
// shared or cloned vault must not make a build read (and store in its graph) a file from
// elsewhere through one.
std::optional<std::string> outside_vault(const std::string& root, const std::string& path);

}  // namespace tovlex::okf
