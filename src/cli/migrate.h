// Cypher migrations: the files "<version>_<name>.cypher" of a directory applied in version order
// on top of the graph's user-schema version, all of them or none.
#pragma once

#include "cli/lib.h"

namespace tovlex::cli {

void run_migrate(const CliCommand::Migrate& command);

}  // namespace tovlex::cli
