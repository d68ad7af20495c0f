// The warnings a node or relationship load gives beside its report: what it skipped, merged or
// did otherwise than its conflict handling's name says. Every road that loads user rows (the
// frame loaders, records documents) gives these same texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/mutation/bulk/reports.h"

namespace tovlex::bulk {

// In order: rows skipped and the report's errors, opened by `call` ("add_nodes"), when
// `with_errors`; rows merged into an earlier row's node; nodes updated where 'sum' was asked.
// `label` ("add_nodes('P')") opens the last two.
std::vector<std::string> node_load_warnings(const NodeOperationReport& report,
                                            std::string_view call, std::string_view label,
                                            bool with_errors);

// In order: rows skipped and the report's errors, when `with_errors`; rows merged into (or,
// under 'skip', skipped beside) an earlier row's relationship; stub nodes made for missing
// endpoints. `label` ("add_relationships('KNOWS')") opens each.
std::vector<std::string> connection_load_warnings(const ConnectionOperationReport& report,
                                                  std::string_view label, bool with_errors);

}  // namespace tovlex::bulk
