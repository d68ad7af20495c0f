// Which local files a LOAD CSV statement may open.
//
// Reading local files is a capability granted per execution: the in-process front ends (the
// Python API, the command line) grant any local file, front ends that run statements for remote
// callers grant at most one import directory, and a fresh executor grants nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tovlex::cypher {

struct LoadCsvAccess {
  enum class Kind : std::uint8_t { Disabled, Unrestricted, ImportDirectory };
  Kind kind = Kind::Disabled;
  // Only for ImportDirectory: the directory as configured.
  std::string import_directory;

  static LoadCsvAccess disabled() { return {}; }
  static LoadCsvAccess unrestricted() { return {Kind::Unrestricted, {}}; }
  static LoadCsvAccess directory(std::string dir) {
    return {Kind::ImportDirectory, std::move(dir)};
  }
};

}  // namespace tovlex::cypher
