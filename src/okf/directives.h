// The directive pass: what `<!-- tovlex key: value -->` comments in a note body set.
//
// A directive whose value names notes (one whole wiki link, a comma-separated run of them, or a
// YAML list of them) states typed links, the key giving their relationship type; any other value
// is a property, read as YAML. Keys a note defines itself are refused. A directive under a heading
// belongs to that heading's section when the vault derives sections, else to its note.
#pragma once

#include <string_view>
#include <vector>

#include "okf/body_links.h"
#include "okf/config.h"
#include "okf/note.h"
#include "okf/structure/block.h"

namespace tovlex::okf {

// Applies the scan's directives to the note: properties, links, errors and warnings.
void apply_directives(const BodyScan& scan, std::string_view folder, const VaultConfig& config,
                      VaultNote& note);

// The links the scan's directives state, as (relationship type, target) keys: those
// apply_directives makes links of (a directive under a heading included, which under
// `structure:` rules belongs to the heading's section).
void directive_link_keys(const BodyScan& scan, const VaultConfig& config,
                         std::vector<links::LinkKey>& out);

}  // namespace tovlex::okf
