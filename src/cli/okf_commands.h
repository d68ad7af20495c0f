// The vault subcommands of the command line: `okf check`, `okf build`, and the ones still to come.
#pragma once

#include "cli/lib.h"

namespace tovlex::cli {

// Runs one okf subcommand. A check with errors (or with warnings under --strict) prints its
// report in full and then throws ReportedAgentFailure; every other failure is a CliError.
void run_okf_command(const OkfCommand& okf);

}  // namespace tovlex::cli
