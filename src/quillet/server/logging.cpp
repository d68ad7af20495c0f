/*
 * Turns a log event into one line on standard error when a level filter read from the environment
 * lets it through. One process-wide State, guarded by its mutex, holds the filter, the logger and
 * an optional observer. event() and enabled() take the lock and run init_locked before anything
 * else, so the first call of either, or of init_logging(), reads the settings, and later changes
 * to the environment are not seen. The functions ending in _locked expect the caller to hold the
 * mutex.
 */
#include "quillet/server/logging.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "engine/util/env.h"

namespace tovlex::quillet::log {
namespace {

struct Filter {
  // std::nullopt: off.
  std::optional<Level> default_level = Level::Info;
  // An override of std::nullopt silences its targets. Prefixes are compared as plain text, so
  // "quillet::server::s" covers both the server and the skills target.
  std::vector<std::pair<std::string, std::optional<Level>>> targets;  // longest prefix wins
};

bool parse_level(std::string_view s, std::optional<Level>& out) {
  if (s == "off") {
    out = std::nullopt;
  } else if (s == "error") {
    out = Level::Error;
  } else if (s == "warn") {
    out = Level::Warn;
  } else if (s == "info") {
    out = Level::Info;
  } else if (s == "debug") {
    out = Level::Debug;
  } else if (s == "trace") {
    out = Level::Trace;
  } else {
    return false;
  }
  return true;
}

// Unknown parts of the setting are ignored: logging must never stop a server from starting.
Filter parse_filter(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    // A part with an unknown level after its "=" is dropped; a bare word that is no level name
    // counts as a target prefix. In "warn,quillet::server::manifest=debug" the first part sets the
    // default and the second adds an override.
    const std::size_t eq = part.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) {
        f.default_level = level;
      } else {
        f.targets.emplace_back(std::string(part), Level::Trace);  // a bare target: everything
      }
    } else if (parse_level(part.substr(eq + 1), level)) {
      f.targets.emplace_back(std::string(part.substr(0, eq)), level);
    }
  }
  return f;
}

struct State {
  std::mutex mutex;
  bool initialised = false;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::function<void(const Event&)> observer;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Sets up the filter and the logger, or (when memory runs out on the way) nothing at all: a
// half-made set-up would be taken for a whole one by every later event.
void init_locked(State& s) {
  if (s.initialised) return;
  // Everything that can throw works on locals; the assignments at the end do not throw, so an
  // exception leaves `initialised` false and the next call tries again.
  Filter filter = s.filter;
  if (auto spec = env_string("TOVLEX_LOG")) filter = parse_filter(*spec);
  const bool colour = !env_string("NO_COLOR").has_value() && isatty(STDERR_FILENO) == 1;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  // A private logger, not registered: the host's own spdlog set-up is left alone.
  auto logger = std::make_shared<spdlog::logger>("quillet", std::move(sink));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // The logger passes everything on, since enabled_locked has already decided; spdlog's own
  // default of info would drop debug and trace events.
  logger->set_level(spdlog::level::trace);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  s.initialised = true;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// A newline is written as the two characters \n so that a field value cannot break the event's
// line; `a "b"` becomes `"a \"b\""`.
std::string quote_field(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool enabled_locked(const State& s, Level level, std::string_view target) {
  std::optional<Level> threshold = s.filter.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : s.filter.targets) {
    // The >= lets a later override win over an earlier one of the same length, and lets an empty
    // prefix replace the default, as its length 0 equals the starting `best`.
    if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      threshold = l;
    }
  }
  return threshold.has_value() && level >= *threshold;
}

}  // namespace

void init_logging() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s);
  return enabled_locked(s, level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s);
  // The observer is called before the filter is asked and with the mutex held, so it must not call
  // back into these functions.
  if (s.observer) {
    Event e{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
    s.observer(e);
  }
  if (!enabled_locked(s, level, target)) return;
  std::string line(target);
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += needs_quotes(f.value) ? quote_field(f.value) : f.value;
  }
  s.logger->log(to_spdlog(level), line);
}

void set_observer(std::function<void(const Event&)> observer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.observer = std::move(observer);
}

}  // namespace tovlex::quillet::log
