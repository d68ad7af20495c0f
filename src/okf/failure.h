// The failure of a vault operation: a complete message for the user. Vault operations return it
// instead of throwing, because most of what goes wrong in a vault is a finding for the report,
// and the few real failures are decided by each caller (a build ends, a check reports it).
#pragma once

#include <string>

namespace tovlex::okf {

struct Failure {
  std::string message;
};

}  // namespace tovlex::okf
