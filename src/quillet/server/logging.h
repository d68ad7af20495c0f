// Structured log events of the tool framework: a level, a target named after the framework
// module ("quillet::server::manifest", ...), a fixed message and named fields. Events go to
// standard error through spdlog, which stays inside logging.cpp.
//
// The level filter comes from TOVLEX_LOG: a default level ("info" when unset), optionally
// followed by target overrides, e.g. "warn,quillet::server::manifest=debug"; the levels are
// off, error, warn, info, debug and trace. Colour is used on a terminal unless NO_COLOR is set.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::quillet::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kManifestTarget = "quillet::server::manifest";
inline constexpr std::string_view kEnvTarget = "quillet::server::env";
inline constexpr std::string_view kServerTarget = "quillet::server::server";
inline constexpr std::string_view kSkillsTarget = "quillet::server::skills";
inline constexpr std::string_view kWatchTarget = "quillet::server::watch";
inline constexpr std::string_view kWorkspaceTarget = "quillet::server::workspace";

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Sets up the stderr logger and reads the filter. Safe to call more than once; the first call
// wins. Events logged before it are filtered with the defaults.
void init_logging();

bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Lets tests see every event, whatever the filter lets through to standard error. Pass an empty
// function to stop.
void set_observer(std::function<void(const Event&)> observer);

}  // namespace tovlex::quillet::log
