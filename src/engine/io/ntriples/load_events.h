// The progress events and failure of one N-Triples load, shared by the driver and its phases.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/ntriples/label_journal.h"
#include "engine/io/ntriples/load_records.h"
#include "engine/util/error.h"

namespace tovlex::ntriples {

using LoadClock = std::chrono::steady_clock;

// Seconds since `t`; 0 when the clock reads earlier.
inline double seconds_since(LoadClock::time_point t) {
  const double s = std::chrono::duration<double>(LoadClock::now() - t).count();
  return s < 0 ? 0.0 : s;
}

[[noreturn]] inline void fail(std::string text) { throw LoadFailure{std::move(text)}; }
// Whether a failure is one of memory: the system refused memory or address space (a mapping
// refused under an address-space limit, say).
inline bool out_of_memory(const std::exception& e) noexcept {
  const auto* engine = dynamic_cast<const EngineError*>(&e);
  return engine != nullptr && engine->io_kind() == IoKind::OutOfMemory;
}
// Ends the load with `text`, a failure of memory when its `cause` is one.
[[noreturn]] inline void fail(std::string text, const std::exception& cause) {
  throw LoadFailure{std::move(text), out_of_memory(cause)};
}
[[noreturn]] inline void fail(LoadFailure failure) {
  if (failure.out_of_memory && failure.text.empty()) failure.text = kReaderOutOfMemoryText;
  throw failure;
}

// Whether the load was asked to stop: by its cancel flag, before the event is sent.
inline bool cancel_raised(const NTriplesLoadOptions& options) {
  return options.cancel && options.cancel->is_cancelled();
}

// Sends one event; true when the load is to stop (the cancel flag, or the reporter's answer).
inline bool stop_requested(const NTriplesLoadOptions& options, const ProgressEvent& event) {
  if (cancel_raised(options)) return true;
  return options.progress && options.progress(event);
}

// Sends one event; a request to stop ends the load.
inline void report(const NTriplesLoadOptions& options, const ProgressEvent& event) {
  if (stop_requested(options, event)) fail(std::string(kCancelledText));
}

// Sends one event of a load that published its build: nothing can undo the load any more, so
// neither the cancel flag nor the reporter's answer is asked whether to stop.
inline void report_published(const NTriplesLoadOptions& options, const ProgressEvent& event) {
  if (options.progress) (void)options.progress(event);
}

inline ProgressEvent start_event(std::string phase, std::string label, std::string unit,
                                 std::optional<std::uint64_t> total) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Start;
  e.phase = std::move(phase);
  e.label = std::move(label);
  e.unit = std::move(unit);
  e.total = total;
  return e;
}

using Figures = std::vector<std::pair<std::string, std::uint64_t>>;

inline ProgressEvent update_event(std::string phase, std::uint64_t current, Figures figures) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Update;
  e.phase = std::move(phase);
  e.current = current;
  e.figures = std::move(figures);
  return e;
}

inline ProgressEvent complete_event(std::string phase, double elapsed_s, Figures figures) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Complete;
  e.phase = std::move(phase);
  e.elapsed_s = elapsed_s;
  e.figures = std::move(figures);
  return e;
}

}  // namespace tovlex::ntriples
