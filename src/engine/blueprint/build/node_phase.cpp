// The node phase: every specification of a list is prepared in parallel (reading only), then
// inserted one after another in list order; specifications whose input is large are built in
// chunks afterwards, never holding their whole table.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "engine/blueprint/build/key_repeats.h"
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/stages.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/env.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::nodes {

namespace {

// 100 MiB, or 104,857,600 bytes.
constexpr std::uint64_t kDefaultThresholdBytes = std::uint64_t{100} << 20;

using PhaseClock = std::chrono::steady_clock;

// Cuts off the fraction: 1.9 ms is reported as 1, so the parts printed may add up to less than
// their total.
std::uint64_t whole_ms(PhaseClock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The setting counts units of 2^20 bytes. From 2^44 units on the product would wrap round to a
// small threshold, so it is held at the largest value instead; a setting of 0 gives a threshold of
// 0 bytes.
std::uint64_t streaming_threshold_bytes() {
  std::optional<std::uint64_t> mb = count_setting("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB");
  if (!mb) return kDefaultThresholdBytes;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (*mb > UINT64_MAX / kMiB) return UINT64_MAX;
  return *mb * kMiB;
}

bool phase_profiling() {
  std::optional<std::string> v = env_string("TOVLEX_BLUEPRINT_PROFILE");
  return v && trim_unicode_space(*v).has_value();
}

// Inserts one prepared specification; a failure ends the phase.
std::optional<std::string> insert_prepared(DirGraph& graph, Prepared& p, BuildReport& report,
                                           PhaseClock::duration& upsert_time,
                                           PhaseClock::duration& series_time) {
  // Passed on before anything can fail, so the warnings of the preparation are reported even when
  // the insert is refused.
  for (std::string& w : p.warnings) report.warnings.push_back(std::move(w));
  if (std::optional<std::string> hidden = bulk::hidden_id_column(p.frame, p.id_column))
    return fmt::format("add_nodes '{}': {}", p.type_name, *hidden);
  const PhaseClock::time_point start = PhaseClock::now();
  NodeUpsertResult upserted = bulk::upsert_node_rows(
      graph, p.frame, p.type_name, p.id_column,
      p.title_column ? std::optional<std::string_view>(*p.title_column) : std::nullopt,
      std::nullopt);
  upsert_time += PhaseClock::now() - start;
  if (auto* message = std::get_if<std::string>(&upserted))
    return fmt::format("add_nodes '{}': {}", p.type_name, *message);
  const auto& counts = std::get<NodeOperationReport>(upserted);
  // Only created nodes are counted, since a row repeating a key updates a node that is already
  // counted. The sum is added to because several specifications may build the same type.
  report.nodes_by_type[p.type_name] += counts.nodes_created;
  // The frame is scanned a second time only when the upsert shows that some row made no node.
  // Updates may also come from nodes the graph held before; the scan then finds no repeated key in
  // this frame and no warning follows.
  if (counts.nodes_updated > 0 || counts.nodes_skipped > 0) {
    KeyRepeats repeats;
    repeats.note(p.frame, p.id_column, p.rows_numbered);
    for (std::string& w : repeats.warnings(fmt::format("node '{}'", p.type_name), p.id_column))
      report.warnings.push_back(std::move(w));
  }
  if (p.spatial) graph.set_spatial_config(p.type_name, std::move(*p.spatial));
  // Must come after the upsert, because attaching looks up each series' node by id in the graph.
  if (p.series) {
    const PhaseClock::time_point series_start = PhaseClock::now();
    std::optional<std::string> failed = attach_timeseries(graph, p, report);
    series_time += PhaseClock::now() - series_start;
    if (failed) return failed;
  }
  return std::nullopt;
}

}  // namespace

// Refuses what is not built chunk by chunk: manual types, time series, and location or geometry
// properties. A source that cannot tell its size is read whole too. A size equal to the threshold
// streams.
bool should_stream(const SpecEntry& entry, const InputsMap& inputs) {
  if (entry.manual || !entry.input || entry.spec.timeseries) return false;
  for (const auto& [_, type] : entry.spec.properties)
    if (type == "location.lat" || type == "location.lon" || type == "geometry") return false;
  const auto* source = inputs.find(*entry.input);
  if (source == nullptr || !(*source)->supports_streaming()) return false;
  std::optional<std::uint64_t> size = (*source)->size_bytes();
  return size && *size >= streaming_threshold_bytes();
}

std::optional<std::string> build_all(DirGraph& graph, const SpecList& specs,
                                     const InputsMap& inputs, BuildCache& cache,
                                     BuildReport& report) {
  const bool profile = phase_profiling();
  // Both lists hold pointers into `specs` and keep its order, so the specifications that stream
  // are built after all others, wherever they stood in the list.
  std::vector<const SpecEntry*> prepared_list;
  std::vector<const SpecEntry*> streamed_list;
  for (const SpecEntry& e : specs)
    (should_stream(e, inputs) ? streamed_list : prepared_list).push_back(&e);

  const PhaseClock::time_point prep_start = PhaseClock::now();
  std::vector<PreparedNodes> results = parallel::collect(prepared_list.size(), [&](std::size_t i) {
    return prepare_node_rows(*prepared_list[i], inputs, cache);
  });
  const PhaseClock::time_point serial_start = PhaseClock::now();

  PhaseClock::duration upsert_time{};
  PhaseClock::duration series_time{};
  for (PreparedNodes& result : results) {
    // A failed preparation is recorded and the next specification goes on, as it has not touched
    // the graph. A failed insert returns at once, leaving the nodes inserted so far in place. A
    // skipped result matches neither branch.
    if (auto* failed = std::get_if<Failed>(&result)) {
      report.errors.push_back(std::move(failed->message));
    } else if (auto* p = std::get_if<Prepared>(&result)) {
      if (auto stop = insert_prepared(graph, *p, report, upsert_time, series_time)) return stop;
      result = Skipped{};  // its rows are in the graph; free them before the next insert
    }
  }

  const PhaseClock::time_point stream_start = PhaseClock::now();
  for (const SpecEntry* e : streamed_list) {
    std::optional<StreamFailure> failed =
        build_nodes(graph, *e, inputs, cache.typed_columns(), report);
    if (!failed) continue;
    // An input that cannot be read stops the build, as when it is read whole.
    if (failed->unreadable_input) return std::move(failed->message);
    report.errors.push_back(std::move(failed->message));
  }
  const PhaseClock::time_point end = PhaseClock::now();

  // The serial total runs from the end of the preparation to the end of the phase, so it includes
  // the streaming time as well as the upserts and series.
  if (profile) {
    std::fputs(fmt::format("    parallel prep: {} ms | serial add_nodes: {} ms | timeseries: {} ms "
                           "| streaming ({} specs): {} ms | serial total: {} ms\n",
                           whole_ms(serial_start - prep_start), whole_ms(upsert_time),
                           whole_ms(series_time), streamed_list.size(),
                           whole_ms(end - stream_start), whole_ms(end - serial_start))
                   .c_str(),
               stderr);
  }
  return std::nullopt;
}

}  // namespace tovlex::blueprint::nodes
