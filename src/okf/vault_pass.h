// The vault-wide note pass: every note file read (in parallel), the notes put in id order, ids
// made unique where front matter chooses them, and every note's findings gathered with the
// note's path in front.
#pragma once

#include <string>
#include <vector>

#include "okf/config.h"
#include "okf/note.h"
#include "okf/walk.h"

namespace tovlex::okf {

struct VaultPassResult {
  std::vector<VaultNote> notes;  // ordered by id
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // Also among the warnings: what a check reports as errors.
  std::vector<std::string> check_errors;
  // Also among the errors and warnings: the values the notes do not keep as written.
  std::vector<std::string> values_not_kept;
};

// Never fails: whatever it finds is a finding.
VaultPassResult vault_pass(const std::vector<WalkEntry>& entries, const BuildOptions& options);

}  // namespace tovlex::okf
