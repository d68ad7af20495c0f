/*
 * Answers `cypher_query` calls on a write-enabled server. Arguments are checked first, then the
 * state is refreshed, and under the served graph's mutex the statement is classified: a read goes
 * to the shared read tool, a mutation passes scope, lease and engine in that order. Scope comes
 * before the lease, so a call refused for its scope has no lease to give back. Both roads leave
 * their outcome in one variant, an error string or a text with its envelope, which is turned into
 * the tool result once the mutex is free.
 */
#include "mcp_server/tools/cypher_write.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/mutation/write_prologue.h"
#include "engine/param/raw_json.h"
#include "engine/session/execute.h"
#include "engine/session/query_defaults.h"
#include "engine/session/query_text_embedding.h"
#include "engine/util/error.h"
#include "mcp_server/raw_query_routes.h"
#include "mcp_server/tools/graph_args.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/lifecycle.h"
#include "mcp_server/tools/served_identity.h"
#include "quillet/server/serve.h"
#include "quillet/response_budget.h"

namespace tovlex::mcp_server {

namespace cypher_write_internal {
namespace {

// Follows a sentence that names the holder, since "that server" points back to it; used both for a
// busy lease and for an engine lock error.
constexpr std::string_view kHolderTail =
    "Nothing was changed here, and this graph is still readable — keep querying it. Retry the "
    "write once that server saves and releases the file; this server refreshes automatically on "
    "its next call, so you will be reading what it wrote.";

quillet::ToolResult write_error_result(std::string text) {
  return quillet::ToolResult{quillet::text_tool_result_json(std::move(text), true)};
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// The writer lease for a change of the served graph; the refusal text when it cannot be had.
// `acquired` tells whether this call took it.
std::optional<std::string> secure_writer_lease(const GraphState& state, ServedGraph& served,
                                               bool& acquired) {
  // Reset first, so that each refusal and the unbound case report that no lease was taken.
  acquired = false;
  // A graph without a binding has no file to lease. The write goes ahead, and the handler adds a
  // note about it afterwards.
  if (!served.binding) return std::nullopt;
  ServedWriteResult begun = served.binding->begin_write(served.graph);
  if (const auto* ok = std::get_if<ServedOk>(&begun)) {
    acquired = ok->acquired;
    // Stamped only when this call took the lease; further writes under the same lease keep the
    // first time.
    if (acquired) served.lease_held_since = state.now();
    return std::nullopt;
  }
  if (const auto* stale = std::get_if<ServedStale>(&begun)) {
    return fmt::format(
        "cypher_query refused: {} changed on disk after this server loaded it, so the write would "
        "have been applied to a stale graph. Nothing was changed here. Call reload_graph to serve "
        "the current file, then retry the write.",
        stale->path);
  }
  if (const auto* busy = std::get_if<LeaseBusy>(&begun)) {
    return fmt::format("cypher_query refused: {} {}", busy->error.message(), kHolderTail);
  }
  // `std::get` throws for any alternative other than LeaseFailed, so a new alternative of
  // ServedWriteResult needs its own branch above this line.
  return fmt::format("cypher_query error: {}", std::get<LeaseFailed>(begun).error.message());
}

// Said after a write to a graph that no save_graph can write back.
std::string unbound_write_note(const ServedGraph& served) {
  const std::string from = served.root ? fmt::format(" (it is built from {})", *served.root) : "";
  return fmt::format(
      "\nNote: this graph has no graph file to save to{}, so save_graph cannot keep this "
      "change: it lives in memory only and is lost when the server ends. Call "
      "save_graph_as(path) to write the graph to a file that later saves go to.",
      from);
}

// A write that failed after this call took the lease: the graph goes back to how it was when
// the lease was taken (a clean graph then), and the lease is given back.
void give_back_lease(ServedGraph& served, std::uint64_t version_before, bool was_dirty) {
  // Dereferenced unchecked: the handler calls this only when `acquired` is set, which
  // secure_writer_lease does only for a bound graph.
  ServedWriterState& binding = *served.binding;
  // The counter tells whether the failed statement touched a clean graph. If it was 7 before and
  // is 7 now, there is nothing to undo, and dropping the lease, its flag and the snapshot is
  // enough; if it moved to 9, the binding has to abort the write.
  if (!was_dirty && served.graph->change_counter != version_before) {
    binding.abort_write(served.graph);
  } else {
    binding.lease.reset();
    binding.hold_lease = false;
    binding.snapshot = Arc<DirGraph>{};
  }
  served.lease_held_since.reset();
}

}  // namespace
}  // namespace cypher_write_internal
using namespace cypher_write_internal;

// Intersects the two lists. Pinned [A, B] with requested [B, C] allows [B]; with no request the
// pinned list applies whole. Without a pinned list the request passes through as it is, and an
// empty requested list stays a list, which is not the same as none.
EffectiveWriteScope effective_write_scope(const std::optional<std::vector<std::string>>& pinned,
                                          const std::optional<std::vector<std::string>>& requested) {
  if (!pinned) return {requested, std::nullopt};
  if (!requested) {
    if (pinned->empty()) {
      return {std::nullopt,
              "no writes permitted under this server's write scope (empty): the operator pinned "
              "an empty write scope, so every mutation is refused"};
    }
    return {pinned, std::nullopt};
  }
  // Keeps the order of the request and any name it repeats; the handler's set removes the repeats.
  std::vector<std::string> names;
  for (const std::string& name : *requested) {
    if (std::find(pinned->begin(), pinned->end(), name) != pinned->end()) names.push_back(name);
  }
  if (!names.empty()) return {std::move(names), std::nullopt};
  // Tested before the general reason below, which would otherwise print the pinned scope as an
  // empty pair of brackets.
  if (pinned->empty()) {
    return {std::nullopt,
            "no writes permitted under this server's write scope (empty): the operator pinned an "
            "empty write scope, so every mutation is refused"};
  }
  // Pinned [A, B] and requested [C] end in "write scope [A, B]: the requested write_scope [C]
  // shares no node type with it".
  const std::string reason =
      requested->empty()
          ? std::string("the requested write_scope is empty, so it permits nothing")
          : fmt::format("the requested write_scope [{}] shares no node type with it", joined(*requested));
  return {std::nullopt,
          fmt::format("no writes permitted under this server's write scope [{}]: {}", joined(*pinned),
                      reason)};
}

std::string write_summary_text(const cypher::QueryResult& result) {
  if (!result.stats) return "OK (write applied).";
  const cypher::MutationStats& s = *result.stats;
  const std::pair<std::uint64_t, std::string_view> items[] = {
      {s.nodes_created, "node(s) created"},
      {s.relationships_created, "relationship(s) created"},
      {s.properties_set, "property(ies) set"},
      {s.nodes_deleted, "node(s) deleted"},
      {s.relationships_deleted, "relationship(s) deleted"},
      {s.properties_removed, "property(ies) removed"},
  };
  // Zero counts are left out: 2 nodes created and 3 properties set read "2 node(s) created, 3
  // property(ies) set", in the order of the table above. With all counts at zero the list stays
  // empty and the "no changes" text is used.
  std::vector<std::string> parts;
  for (const auto& [count, label] : items) {
    if (count != 0) parts.push_back(fmt::format("{} {}", count, label));
  }
  if (parts.empty()) return fmt::format("OK (no changes). [engine {}]", TOVLEX_VERSION);
  return fmt::format("OK: {}. [engine {}]", joined(parts), TOVLEX_VERSION);
}

quillet::ToolResult cypher_query_write_handler(const CypherWriteContext& ctx,
                                               const std::optional<Json>& arguments,
                                               const std::string* raw_line) {
  // A parsed JSON object holds one value per name, so a repeated field can be seen only in the raw
  // request line. This has to come before read_cypher_args, which works on the parsed form.
  if (const auto repeated = repeated_argument_field(
          raw_line, {"query", "params", "timeout_ms", "write_scope", "git_sha", "modified_by"})) {
    return write_error_result(fmt::format("Invalid arguments: duplicate field `{}`", *repeated));
  }
  CypherArgs args;
  try {
    args = read_cypher_args(arguments);
  } catch (const ArgumentError& e) {
    return write_error_result(fmt::format("Invalid arguments: {}", e.what()));
  }
  // Done before the graph is looked at, so that classification and execution both work on the
  // refreshed state. Calls with malformed arguments have already returned and cause no refresh.
  ctx.state.refresh_before_tool();

  // Starts as the error alternative; each return inside the lambda below, and its normal end, puts
  // the real outcome here.
  std::variant<CypherToolAnswer, std::string> answer = std::string();
  auto params = cypher_params_from_args(args.params);
  if (auto* failure = std::get_if<std::string>(&params)) {
    answer = std::move(*failure);
  } else {
    const ParamMap& map = std::get<ParamMap>(params);
    std::unique_lock lock(ctx.state.served().mu);
    ServedGraph& served = ctx.state.served().value;
    // Wrapped in a lambda so that `return` leaves only the locked part. Each outcome then still
    // reaches the served-file warning below, after the mutex has been released.
    [&] {
      if (!served.has_graph() || !served.graph) {
        answer = std::string(kNoActiveGraphText);
        return;
      }
      bool mutates = false;
      try {
        // Parsing comes first, so a syntax error is answered without touching the lease or the
        // graph.
        mutates = session::parse_and_classify(args.query).mutates;
      } catch (const EngineError& e) {
        answer = cypher_error_text(e.what());
        return;
      }
      if (!mutates) {
        CypherReadOptions options;
        options.timeout_ms = args.timeout_ms;
        options.embedder = served.embedder;
        options.value_codecs = ctx.state.value_codecs();
        options.parallel = ctx.state.parallel();
        // Holds a plain pointer to the graph, which the mutex keeps in place until the read has
        // finished.
        const ActiveGraphRead active{served.graph.get(), served.embedder, CypherIdentity::build(served)};
        answer = run_cypher_tool(active, args.query, map, options, ctx.csv_status);
        return;
      }
      const EffectiveWriteScope scope = effective_write_scope(ctx.pinned_scope, args.write_scope);
      if (scope.refusal) {
        answer = cypher_error_text(*scope.refusal);
        return;
      }
      // Both values must be read before the lease is taken and the statement runs: give_back_lease
      // compares against them to decide whether there is something to undo.
      const bool was_dirty = served.is_dirty();
      const std::uint64_t version_before = served.graph->change_counter;
      bool acquired = false;
      if (auto refused = secure_writer_lease(ctx.state, served, acquired)) {
        answer = cypher_error_text(*refused);
        return;
      }
      // Declared at this level because `exec` keeps only a pointer to it, which must stay valid
      // until execute_mut returns. The pointer is set only when there are names; left unset, the
      // write is unrestricted.
      cypher::NameSet scope_set;
      if (scope.names) scope_set.insert(scope.names->begin(), scope.names->end());
      session::ExecuteOptions exec;
      exec.params = &map;
      // An absent timeout takes the default and 0 means no deadline. The time runs from here, so
      // 5000 gives the statement 5000 ms however long the call waited for the mutex or the lease.
      const std::uint64_t ms = args.timeout_ms.value_or(query_defaults::kDefaultTimeoutMs);
      exec.deadline = ms == 0 ? Deadline::none() : Deadline::after_ms(ms);
      // A write the client gives up on stops as one that runs out of time does.
      if (const CancelFlag* cancel = quillet::current_request_cancel()) exec.cancel = *cancel;
      if (served.embedder) exec.embedder = session::query_text_embedder(served.embedder);
      if (const auto& codecs = ctx.state.value_codecs()) exec.value_codecs = *codecs;
      if (scope.names) exec.write_scope = &scope_set;
      exec.git_sha = args.git_sha;
      exec.modified_by = args.modified_by;
      exec.parallel = false;
      // The captured records are dropped below: capture cannot be switched on here.
      exec.keeps_no_change_log = true;
      session::ExecuteOutcome outcome;
      try {
        DirGraph& graph = prepare_graph_for_write(served.graph);
        outcome = session::execute_mut(graph, args.query, exec);
        // Filled in before the result is rendered, and inside the try so that an EngineError
        // raised here gives the lease back just as one from the statement does.
        cypher::compute_deferred_rows(outcome.result, graph);
        (void)take_captured_records(graph.backend);
      } catch (const EngineError& e) {
        // A lease held since an earlier call stays, because unsaved changes may depend on it.
        if (acquired) give_back_lease(served, version_before, was_dirty);
        const std::string message = e.what();
        // The lock conflict is recognised by the engine's wording alone. If either phrase changes
        // there, the conflict falls to the plain message below and loses the advice to retry.
        if (message.find("already has an active writer") != std::string::npos ||
            message.find("Failed to acquire disk writer lock") != std::string::npos) {
          answer = cypher_error_text(
              fmt::format("cypher_query refused: {} {}", kEngineLockHolderText, kHolderTail));
        } else {
          answer = cypher_error_text(message);
        }
        return;
      }
      // Built after execution so that it describes the graph as the write left it; the same string
      // goes into the text and to the envelope builder.
      const std::string footer = CypherIdentity::build(served);
      std::string text;
      // FORMAT CSV goes to the renderer even with no rows. The summary branch, for statements that
      // return nothing, has to add the diagnostics suffix itself.
      if (outcome.csv_output || !outcome.result.rows.empty()) {
        text = render_cypher_text(outcome.result, outcome.csv_output, ctx.csv_status);
      } else {
        text = write_summary_text(outcome.result) + diagnostics_text_suffix(outcome.result);
      }
      // Goes by what the engine reports as changed, not by the classification above.
      if (outcome.mutated && !served.binding) {
        served.unbound_changes = true;
        text += unbound_write_note(served);
      }
      text += footer;
      // The envelope is built from the finished text, so the note and the footer must be in it by
      // now, and the text may be moved away only on the next line.
      CypherResultEnvelope envelope = build_cypher_envelope(outcome, args.query, text, footer);
      answer = CypherToolAnswer{std::move(envelope), std::move(text)};
    }();
  }

  if (auto* error = std::get_if<std::string>(&answer)) {
    return write_error_result(append_served_file_warning_text(ctx.state, std::move(*error)));
  }
  CypherToolAnswer& ok = std::get<CypherToolAnswer>(answer);
  // A scratch identity that only carries the rebuild warning over into the envelope; the other
  // identity fields there keep what build_cypher_envelope set.
  CypherIdentity identity;
  append_served_file_warning(ctx.state, ok.text, identity);
  if (identity.rebuild_warning) ok.envelope.identity.rebuild_warning = identity.rebuild_warning;
  // Receives text and envelope by reference and may change both, so it must run before they are
  // serialised.
  if (ctx.append_steering) ctx.append_steering(ok.text, ok.envelope);
  return quillet::ToolResult{cypher_success_result(ok.text, ok.envelope)};
}

// The row limits 15 and 200 are written out in this text; they have to be changed together with
// kPreviewRows and kInlineCsvRows.
std::string cypher_query_write_description(const std::optional<std::vector<std::string>>& pinned) {
  std::string description =
      "Query, explore, and understand the active knowledge graph with Cypher, and modify it — "
      "reads AND mutations are accepted; this is a write-enabled graph. The primary tool for "
      "structural questions: how things relate, where an entity/function/type is defined, what "
      "references or calls what, counts, and multi-hop paths (for code graphs: call graphs, "
      "definitions, imports — navigate the codebase structure). Pass write_scope=[...] to "
      "restrict mutations to those node types: every node write (CREATE, INSERT, MERGE, SET, "
      "REMOVE, DELETE, NODETACH DELETE, DETACH DELETE, and node-type DDL) is judged by the node's "
      "stored type, and a relationship write (edge CREATE/INSERT, DELETE r, SET r.p, REMOVE r.p) "
      "needs at least one endpoint's type in the list. Pass params={...} to bind $placeholders — "
      "both `{prop: $p}` inside a pattern and `WHERE x.prop = $p` read from it, and a $name with "
      "no value is an error rather than an empty result. Mutations are in-memory; call save_graph "
      "to persist. Returns up to 15 rows inline; append FORMAT CSV for a CSV body capped at 200 "
      "rows with a notice naming the true total — narrow the query to fit.";
  return with_pinned_scope_sentence(std::move(description), pinned);
}

void register_cypher_write_tool(quillet::McpServer& server, std::shared_ptr<const CypherWriteContext> ctx) {
  // The handler captures the shared pointer by value, which keeps the context alive for as long as
  // the route exists.
  insert_cypher_query_route(
      server, cypher_query_write_description(ctx->pinned_scope), true,
      [ctx](const std::optional<Json>& arguments, const std::string* raw_line) {
        return cypher_query_write_handler(*ctx, arguments, raw_line);
      });
}

}  // namespace tovlex::mcp_server
