/*
 * Runs the read-only `cypher_query` tool from raw arguments to a result holding both text and a
 * structured envelope. The handler checks the arguments, refreshes the served graph, converts the
 * parameters and then executes and renders the query inside one graph read. What leaves that read
 * is an owned answer, to which the file warning and steering are added afterwards. Failures travel
 * as values, a typed error inside and a plain text outside, and become error results only in the
 * handler. The same route insertion serves read and write variants, differing in schema and
 * annotations.
 */
#include "mcp_server/tools/cypher_query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/param/raw_json.h"
#include "engine/session/execute.h"
#include "engine/session/query_defaults.h"
#include "engine/session/query_text_embedding.h"
#include "engine/util/error.h"
#include "mcp_server/raw_query_routes.h"
#include "mcp_server/tools/graph_args.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/served_identity.h"
#include "mcp_server/tools/state.h"
#include "quillet/response_budget.h"
#include "quillet/server/serve.h"

namespace tovlex::mcp_server {

namespace agent_envelope = cli::agent_response;

namespace cypher_query_internal {
namespace {

// The description parts have no space at either end; they are joined with single spaces when the
// description is put together.
constexpr std::string_view kDescriptionR1 =
    "Query, explore, and understand the active knowledge graph with Cypher — the primary tool "
    "for structural questions: how things relate, where an entity/function/type is defined, what "
    "references or calls what, counts, and multi-hop paths (for code graphs: call graphs, "
    "definitions, imports — navigate the codebase structure).";
constexpr std::string_view kDescriptionR2 =
    "Pass params={...} to bind $placeholders — both `{prop: $p}` inside a pattern and `WHERE "
    "x.prop = $p` read from it, and a $name with no value is an error rather than an empty "
    "result.";
constexpr std::string_view kDescriptionR3Listening =
    "Returns up to 15 rows inline; append FORMAT CSV for a CSV body — this server has "
    "csv_http_server enabled, so the full result is written to its directory and returned as a "
    "fetch URL.";
constexpr std::string_view kDescriptionR3Inline =
    "Returns up to 15 rows inline; append FORMAT CSV for a CSV body capped at 200 rows, with a "
    "notice naming the true total — narrow the query to fit, or ask the operator to enable "
    "extensions.csv_http_server for a fetch URL carrying the complete result.";

quillet::ToolResult error_result(std::string text) {
  return quillet::ToolResult{quillet::text_tool_result_json(std::move(text), true)};
}

// An absent timeout takes the default, while an explicit 0 means no deadline at all; 5000 gives
// five seconds.
Deadline read_deadline(const std::optional<std::uint64_t>& timeout_ms) {
  const std::uint64_t ms = timeout_ms.value_or(query_defaults::kDefaultTimeoutMs);
  return ms == 0 ? Deadline::none() : Deadline::after_ms(ms);
}

// An empty scope gets words of its own, since "[]" would not tell an agent that every write is
// refused. Two entries A and B read as "[A, B]".
std::string scope_text(const std::vector<std::string>& scope) {
  if (scope.empty()) return "an empty list — this server permits NO writes at all";
  return fmt::format("[{}]", fmt::join(scope, ", "));
}

}  // namespace
}  // namespace cypher_query_internal

using namespace cypher_query_internal;

std::variant<ParamMap, std::string> cypher_params_from_args(const std::optional<Json>& params) {
  if (!params) return ParamMap{};
  // Dereferencing yields a `Json`, which selects the other overload as an exact match; passing the
  // optional itself would call this function again.
  return cypher_params_from_args(*params);
}

std::variant<ParamMap, std::string> cypher_params_from_args(const Json& params) {
  auto converted = params_from_json(params);
  if (auto* failure = std::get_if<ParamDecodeError>(&converted)) return failure->message();
  return std::move(std::get<ParamMap>(converted));
}

// Engine errors from classifying, running and completing the rows all come back as a
// `CypherToolError`. Other exceptions, such as a failed allocation, pass through to the caller.
std::variant<session::ExecuteOutcome, CypherToolError> execute_read_cypher(
    const DirGraph& graph, std::string_view query, const ParamMap& params,
    const CypherReadOptions& options) {
  try {
    // The query is classified before anything runs, so a writing query never reaches
    // `execute_read`. The refusal carries an empty message, because the caller supplies its
    // wording.
    if (session::parse_and_classify(query).mutates) {
      return CypherToolError{CypherToolError::Kind::ReadOnlyRefusal, {}, std::nullopt};
    }
    session::ExecuteOptions exec;
    // Only the address is stored, so `params` must outlive the execution, as it does within this
    // call.
    exec.params = &params;
    exec.deadline = read_deadline(options.timeout_ms);
    // A client that gives up on the call stops the query at its next check.
    if (const CancelFlag* cancel = quillet::current_request_cancel()) exec.cancel = *cancel;
    if (options.embedder) exec.embedder = session::query_text_embedder(options.embedder);
    if (options.value_codecs) exec.value_codecs = *options.value_codecs;
    exec.parallel = options.parallel;
    exec.writable_road = std::string(options.writable_road);
    session::ExecuteOutcome outcome = session::execute_read(graph, query, exec);
    // Rows left uncomputed still need the graph, so they are finished here, while the caller
    // guarantees it. Being inside the `try`, an engine error raised at this point also becomes a
    // tool error.
    cypher::compute_deferred_rows(outcome.result, graph);
    return outcome;
  } catch (const EngineError& e) {
    return CypherToolError{CypherToolError::Kind::Engine, e.what(), e};
  }
}

// Avoids a doubled prefix: "Cypher syntax error" stays as it is, while "unknown function" becomes
// "Cypher error: unknown function".
std::string cypher_error_text(std::string_view message) {
  if (message.size() >= 7 && message.starts_with("Cypher ")) return std::string(message);
  return fmt::format("Cypher error: {}", message);
}

// Expects `text` with the footer already appended, since the representation is derived from it.
CypherResultEnvelope build_cypher_envelope(const session::ExecuteOutcome& outcome,
                                           std::string_view query, std::string_view text,
                                           std::string_view footer) {
  const cypher::QueryResult& result = outcome.result;
  std::vector<std::int64_t> limits;
  // The query has already run, so it must parse again; a parse error here is a broken invariant
  // and not a user mistake, hence the check instead of an error answer.
  try {
    limits = session::query_mutates_cached(query).literal_limits;
  } catch (const EngineError&) {
    TOVLEX_CHECK(false, "executed Cypher query parses");
  }
  CypherResultEnvelope e;
  e.columns = result.columns;
  e.rows = agent_envelope::result_rows_json(result);
  e.diagnostics = result.diagnostics;
  e.coverage = agent_envelope::result_coverage(result, std::move(limits));
  e.identity.footer = std::string(footer);
  e.operation = agent_envelope::CypherOperation{outcome.mutated, outcome.csv_output ? "csv" : "rows"};
  e.representation = cypher_representation(outcome.csv_output, result.rows.size(), text);
  // Comes last because it reads the columns, the rows and the number of rows shown in the text,
  // all set above.
  e.navigation = build_cypher_navigation(e.columns, e.rows, e.representation.text_rows);
  return e;
}

// Needs a non-null `active.graph` that stays valid for the whole call; the returned answer owns
// its text and envelope. The string alternative is an error text.
std::variant<CypherToolAnswer, std::string> run_cypher_tool(const ActiveGraphRead& active,
                                                            std::string_view query,
                                                            const ParamMap& params,
                                                            const CypherReadOptions& options,
                                                            const CsvHttpStatus& csv_status) {
  auto ran = execute_read_cypher(*active.graph, query, params, options);
  if (auto* failure = std::get_if<CypherToolError>(&ran)) {
    // The refusal has no message of its own, so its wording comes from the options; it still goes
    // through `cypher_error_text` like an engine message.
    return cypher_error_text(failure->kind == CypherToolError::Kind::ReadOnlyRefusal
                                 ? std::string(options.write_refusal)
                                 : failure->message);
  }
  const session::ExecuteOutcome& outcome = std::get<session::ExecuteOutcome>(ran);
  // The order matters: render the rows, append the footer, then build the envelope from that
  // complete text.
  std::string text = render_cypher_text(outcome.result, outcome.csv_output, csv_status);
  text += active.footer;
  CypherResultEnvelope envelope = build_cypher_envelope(outcome, query, text, active.footer);
  return CypherToolAnswer{std::move(envelope), std::move(text)};
}

Json cypher_success_result(const std::string& text, const CypherResultEnvelope& envelope) {
  Json out = quillet::text_tool_result_json(text, false);
  out["structuredContent"] = agent_envelope::envelope_to_json(envelope);
  return out;
}

// Argument errors return before the refresh, so a malformed call does no graph work. Parameter
// errors come later and share the warning handling with query errors.
quillet::ToolResult cypher_query_read_handler(const CypherToolContext& ctx,
                                              const std::optional<Json>& arguments,
                                              const std::string* raw_line) {
  // Looks at the raw line because a parsed JSON object keeps one value per key and can no longer
  // show that a field was sent twice.
  if (const auto repeated = repeated_argument_field(raw_line, {"query", "params", "timeout_ms"})) {
    return error_result(fmt::format("Invalid arguments: duplicate field `{}`", *repeated));
  }
  ReadCypherArgs args;
  try {
    args = read_read_cypher_args(arguments);
  } catch (const ArgumentError& e) {
    return error_result(fmt::format("Invalid arguments: {}", e.what()));
  }
  // A call that fails for want of memory must not need more to free its parameters.
  Json no_params;
  // `no_params` gives the guard something to refer to when no parameters were sent. It is declared
  // first and so destroyed last, which keeps that reference valid when the guard runs.
  const quillet::jsonrpc::ReleasedOnExit release_params{args.params ? *args.params : no_params};
  // Runs before the graph is read, so the query sees the refreshed graph, and outside the read,
  // where no read lock is held by this call.
  if (ctx.refresh_before_tool) ctx.refresh_before_tool();

  // Declared outside the callback so the result survives the read; a string in it means failure.
  std::variant<CypherToolAnswer, std::string> answer = std::string();
  auto params = cypher_params_from_args(args.params);
  if (auto* failure = std::get_if<std::string>(&params)) {
    answer = std::move(*failure);
  } else {
    const ParamMap& map = std::get<ParamMap>(params);
    // The entire query runs inside this callback, because the graph and the embedder in `active`
    // are only lent for its duration.
    ctx.read_active_graph([&](const ActiveGraphRead* active) {
      if (active == nullptr || active->graph == nullptr) {
        answer = std::string(kNoActiveGraphText);
        return;
      }
      CypherReadOptions options;
      options.timeout_ms = args.timeout_ms;
      options.embedder = active->embedder;
      options.value_codecs = ctx.value_codecs;
      options.parallel = ctx.parallel;
      options.writable_road = kReadOnlyServerRefreshRoad;
      answer = run_cypher_tool(*active, args.query, map, options, ctx.csv_status);
    });
  }

  // Fetched after the graph read has ended, and for failures too, so that an error answer also
  // carries the warning.
  const std::optional<std::string> warning =
      ctx.served_file_warning ? ctx.served_file_warning() : std::nullopt;
  if (auto* error = std::get_if<std::string>(&answer)) {
    if (warning) *error += "\n\n" + *warning;
    return error_result(std::move(*error));
  }
  CypherToolAnswer& ok = std::get<CypherToolAnswer>(answer);
  if (warning) {
    // The warning goes into both forms, since a client may read only the text or only the
    // structured content.
    ok.text += "\n\n" + *warning;
    ok.envelope.identity.rebuild_warning = *warning;
  }
  // Follows the warning and applies to successful answers only. It has to run before the result is
  // built, because the JSON is made from the text and envelope as they stand then.
  if (ctx.append_steering) ctx.append_steering(ok.text, ok.envelope);
  return quillet::ToolResult{cypher_success_result(ok.text, ok.envelope)};
}

// The CSV status, value codecs and parallel setting are taken once, when the context is made,
// while the graph, its embedder and the file warning are looked up on every call.
std::shared_ptr<const CypherToolContext> served_cypher_tool_context(const GraphState& state,
                                                                   CsvHttpStatus csv_status) {
  auto ctx = std::make_shared<CypherToolContext>();
  ctx->refresh_before_tool = [state] { state.refresh_before_tool(); };
  ctx->read_active_graph = [state](const std::function<void(const ActiveGraphRead*)>& read) {
    // Held while `read` runs, which includes the execution of the query; a writer waiting for this
    // lock waits for the query to end.
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    if (!served.has_graph() || !served.graph) {
      read(nullptr);
      return;
    }
    // Lives on this stack frame and holds a raw graph pointer, so `read` must keep neither after
    // it returns.
    const ActiveGraphRead active{served.graph.get(), served.embedder, CypherIdentity::build(served)};
    read(&active);
  };
  ctx->served_file_warning = [state] { return served_file_warning(state); };
  ctx->csv_status = std::move(csv_status);
  ctx->value_codecs = state.value_codecs();
  ctx->parallel = state.parallel();
  return ctx;
}

std::string cypher_query_read_description(const CsvHttpStatus& csv_status,
                                          const std::optional<std::vector<std::string>>& pinned_scope) {
  // Only a listening CSV server leads to the promise of a fetch URL; any other state describes the
  // capped inline body.
  const std::string_view r3 = csv_status.kind == CsvHttpStatus::Kind::Listening
                                  ? kDescriptionR3Listening
                                  : kDescriptionR3Inline;
  return with_pinned_scope_sentence(fmt::format("{} {} {}", kDescriptionR1, kDescriptionR2, r3),
                                    pinned_scope);
}

// No pinned scope leaves the description unchanged, whereas a pinned empty list still adds the
// sentence, saying that no writes are permitted.
std::string with_pinned_scope_sentence(std::string description,
                                       const std::optional<std::vector<std::string>>& pinned_scope) {
  if (!pinned_scope) return description;
  return fmt::format(
      "{} This server's operator has pinned write_scope to {}: a write_scope you pass is "
      "intersected with it and can only narrow it, omitting write_scope leaves the pinned scope "
      "in force, and a write with nothing left in scope is refused.",
      description, scope_text(*pinned_scope));
}

// `writes` chooses the input schema and sets the destructive and read-only hints to opposite
// values, so clients see annotations that agree with the route.
void insert_cypher_query_route(quillet::McpServer& server, std::string description, bool writes,
                               CypherQueryBody body) {
  Json definition = Json::object();
  definition["name"] = "cypher_query";
  definition["description"] = std::move(description);
  definition["inputSchema"] = *cypher_query_input_schema(writes);
  definition["outputSchema"] = *cypher_result_output_schema();
  definition["annotations"] = Json{{"destructiveHint", writes},
                                   {"idempotentHint", false},
                                   {"openWorldHint", false},
                                   {"readOnlyHint", !writes}};
  quillet::ToolHandler handler = [body = std::move(body)](const quillet::ToolCall& call,
                                                          quillet::RequestContext& rc) {
    // The raw line is optional: without extensions, or without a stored text, the body gets null.
    // The pointer is borrowed from the request, so the body must not keep it past the call.
    const RawRequestLine* raw =
        rc.extensions == nullptr ? nullptr : rc.extensions->get<RawRequestLine>();
    return body(call.arguments, raw != nullptr && raw->text ? raw->text.get() : nullptr);
  };
  server.insert_tool(quillet::RegisteredTool{std::move(definition), std::move(handler),
                                             /*refuses_repeated_arguments=*/true});
  // Must follow the insertion, since it finds the route to wrap by its name.
  wrap_raw_query_route(server, "cypher_query", cypher_query_param_path());
}

// `ctx` must not be null, as its CSV status is read at once. The handler captures the shared
// pointer by copy, which keeps the context alive for as long as the route exists.
void register_cypher_query_tool(quillet::McpServer& server,
                                std::shared_ptr<const CypherToolContext> ctx,
                                const std::optional<std::vector<std::string>>& pinned_scope) {
  insert_cypher_query_route(
      server, cypher_query_read_description(ctx->csv_status, pinned_scope), false,
      [ctx](const std::optional<Json>& arguments, const std::string* raw_line) {
        return cypher_query_read_handler(*ctx, arguments, raw_line);
      });
}

}  // namespace tovlex::mcp_server
