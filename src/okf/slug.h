// Small text operations of the vault: slugs that become relationship types, folded link keys,
// and the checks that keep a link target inside the vault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovlex::okf {

// Letters and digits (Unicode alphabetic and numeric characters) upper-cased by the full
// mapping, each run of other characters one "_" between two kept characters: "depends on"
// gives DEPENDS_ON, "Straße" STRASSE; a text without letters or digits gives "".
std::string slugify(std::string_view text);

}  // namespace tovlex::okf

namespace tovlex::okf::links {

// ASCII letters lower-cased, each run of spaces, "-" and "_" one "-", no "-" at either end:
// "My Note" and "my__note" both give "my-note". Other characters keep their case.
std::string fold_key(std::string_view text);

// True for a target that names a place outside any vault: a leading backslash, a drive path
// ("C:/", "c:\"), "~" or "~/...", and "file:" in any ASCII case. A leading "/" is not absolute:
// it means the vault root.
bool is_absolute_target(std::string_view target);

// Appends to `errors` (unless an equal text is already there) "`{target}` is an absolute
// filesystem path" or "`{target}` escapes the vault root" when the target, read from the note's
// folder (or from the root for a leading "/"), leaves the vault. `folder` is the note's
// vault-relative folder, "" at the root.
void resolve_relative_target(std::vector<std::string>& errors, std::string_view target,
                             std::string_view folder);
// The note reader's name for the same check.
inline void check_link_path(std::vector<std::string>& errors, std::string_view target,
                            std::string_view folder) {
  resolve_relative_target(errors, target, folder);
}

}  // namespace tovlex::okf::links
