/*
 * Builds the JSON envelope of a statement's outcome, by separate paths for success and failure.
 * The success path fills a CypherResultEnvelope in steps, because the coverage needs the row count
 * and the navigation directory needs the finished rows, and then moves it into JSON. The failure
 * path writes the JSON directly, since some of its values do not fit the struct's typed fields.
 * Both share the identity, representation and navigation helpers, so the common blocks keep one
 * shape. No state is kept between calls.
 */
#include "cli/agent_response/envelope.h"

#include <fmt/format.h>

#include "cli/arg_parser.h"
#include "engine/datatypes/value_json.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "quillet/response_budget.h"

namespace tovlex::cli::agent_response {

namespace {

constexpr std::string_view kSteering = "Expansion reads retained evidence and never reruns this query.";

Json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The LIMIT literals of the statement; a text that does not parse has none.
std::vector<std::int64_t> literal_limits(std::string_view query_text) {
  // failure_envelope passes in the text of the statement that failed, which may be the very text
  // that does not parse. Letting the EngineError out would replace the error being reported with a
  // second one. Other exception types still propagate.
  try {
    return session::query_mutates_cached(query_text).literal_limits;
  } catch (const EngineError&) {
    return {};
  }
}

CypherIdentity identity(std::string_view graph_path, bool success) {
  CypherIdentity out;
  // A file path may hold bytes that are not UTF-8, while JSON text must be UTF-8, so the path is
  // converted before it enters the envelope.
  out.footer = "Graph: " + lossy_utf8(graph_path);
  if (success) out.steering.emplace_back(kSteering);
  return out;
}

CypherRepresentation representation(bool success) {
  // The last 0 fills the optional text_row_limit, so it is written as the number 0 and not as
  // null. Only a failure is marked text_complete here.
  return CypherRepresentation{!success, success ? "agent_json" : "error", 0, 0};
}

Json identity_json(const CypherIdentity& i) {
  return Json{{"footer", i.footer},
              {"rebuild_warning", i.rebuild_warning ? Json(*i.rebuild_warning) : Json(nullptr)},
              {"steering", i.steering}};
}

Json representation_json(const CypherRepresentation& r) {
  return Json{{"text_complete", r.text_complete},
              {"text_kind", r.text_kind},
              {"text_row_limit", optional_number(r.text_row_limit)},
              {"text_rows", r.text_rows}};
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    // A length of 0 still moves one byte forward, otherwise an ill-formed byte would use up the
    // whole limit without progress. With the text "aéb" and a limit of 2, pos goes from 0 to 1 to
    // 3, so three bytes are returned and the é stays whole.
    const std::size_t len = utf8_sequence_length(text.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

Json retrieval_routes_json(const std::vector<cypher::RetrievalRoute>& routes) {
  Json retrieval = Json::array();
  for (const cypher::RetrievalRoute& r : routes) {
    retrieval.push_back(Json{
        {"actual_mode", r.actual_mode},
        {"fallback_reason", r.fallback_reason ? Json(*r.fallback_reason) : Json(nullptr)},
        {"requested_policy", r.requested_policy},
        {"store", r.store ? Json(*r.store) : Json(nullptr)}});
  }
  return retrieval;
}

Json query_diagnostics_json(const cypher::QueryDiagnostics& d) {
  return Json{{"elapsed_ms", d.elapsed_ms},
              {"retrieval", retrieval_routes_json(d.retrieval)},
              {"row_limit", optional_number(d.row_limit)},
              {"timeout_ms", optional_number(d.timeout_ms)},
              {"total_rows", optional_number(d.total_rows)},
              {"warnings", d.warnings}};
}

Json result_rows_json(const cypher::QueryResult& result) {
  Json rows = Json::array();
  for (const auto& row : result.rows) {
    Json cells = Json::array();
    for (const Value& cell : row) cells.push_back(value_to_json(cell));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string_view literal_limit_status(const std::vector<std::int64_t>& limits,
                                      std::uint64_t executed_rows) {
  if (limits.empty()) return kNoLiteralLimit;
  for (const std::int64_t l : limits) {
    // The sign is tested before the cast because -1 would become the largest unsigned value. With
    // limits 10 and 25, 25 executed rows match and 12 do not; LIMIT 0 with no rows also matches. A
    // match only says the numbers are equal, not that the limit cut any rows off.
    if (l >= 0 && static_cast<std::uint64_t>(l) == executed_rows) return kLiteralLimitMatched;
  }
  return kLiteralLimitNotMatched;
}

CypherCoverage result_coverage(const cypher::QueryResult& result,
                               std::vector<std::int64_t> literal_limits) {
  CypherCoverage c;
  c.executed_rows = result.rows.size();
  // Without diagnostics both engine facts stay empty and are written as null, which keeps "not
  // known" apart from a limit of 0.
  if (result.diagnostics) {
    c.engine_row_limit = result.diagnostics->row_limit;
    c.rows_before_engine_limit = result.diagnostics->total_rows;
  }
  c.query_literal_limits = std::move(literal_limits);
  // Reads the moved-to member, not the parameter, which the line above has emptied. executed_rows
  // must also be set by now.
  c.literal_limit_status = std::string(literal_limit_status(c.query_literal_limits, c.executed_rows));
  return c;
}

namespace {

// The envelope's JSON, with its two large members given apart: copied from a kept envelope,
// moved out of one that is done with.
Json envelope_json(const CypherResultEnvelope& e, Json rows, Json navigation) {
  const CypherCoverage& c = e.coverage;
  // nlohmann::json keeps object keys sorted by default, so the order of these assignments does not
  // affect the output.
  Json out = Json::object();
  out["columns"] = e.columns;
  out["coverage"] = Json{{"database_population", c.database_population},
                         {"engine_row_limit", optional_number(c.engine_row_limit)},
                         {"executed_rows", c.executed_rows},
                         {"literal_limit_status", c.literal_limit_status},
                         {"query_literal_limits", c.query_literal_limits},
                         {"rows_before_engine_limit", optional_number(c.rows_before_engine_limit)}};
  out["diagnostics"] = e.diagnostics ? query_diagnostics_json(*e.diagnostics) : Json(nullptr);
  out["identity"] = identity_json(e.identity);
  out["kind"] = e.kind;
  out["navigation"] = std::move(navigation);
  out["operation"] =
      Json{{"mutation", e.operation.mutation}, {"output_format", e.operation.output_format}};
  out["representation"] = representation_json(e.representation);
  out["rows"] = std::move(rows);
  out["schema_version"] = e.schema_version;
  return out;
}

}  // namespace

Json envelope_to_json(const CypherResultEnvelope& e) {
  return envelope_json(e, e.rows, e.navigation);
}

Json envelope_to_json(CypherResultEnvelope&& e) {
  Json rows = std::move(e.rows);
  Json navigation = std::move(e.navigation);
  return envelope_json(e, std::move(rows), std::move(navigation));
}

Json navigation_target(std::string_view purpose, std::string_view json_pointer) {
  return Json{{"json_pointer", json_pointer},
              {"offset", 0},
              {"purpose", purpose},
              {"response", {{"max_bytes", kTargetMaxBytes}, {"mode", "bounded"}}}};
}

// Walks depth first and adds a target for each leaf, so a cell {"a":[1,2]} at /rows/0/0 yields
// /rows/0/0/a/0 and /rows/0/0/a/1. A container met at the depth limit becomes a target itself,
// while an empty one above that limit yields none.
void collect_observed_value_targets(const Json& value, const std::string& json_pointer,
                                    std::uint64_t depth, Json& targets) {
  // Tested on entry to each call, so the cap holds across the whole recursion and across every
  // cell that shares this list.
  if (targets.size() >= kObservedTargets) return;
  if (value.is_array() && depth < kObservedDepth) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      collect_observed_value_targets(value[i], fmt::format("{}/{}", json_pointer, i), depth + 1,
                                     targets);
    }
    return;
  }
  if (value.is_object() && depth < kObservedDepth) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key can contain "/" or "~", which have special meaning in a JSON pointer, so it is not
      // pasted in as the array index above is.
      collect_observed_value_targets(
          it.value(), quillet::response_budget::pointer_child(json_pointer, it.key()), depth + 1,
          targets);
    }
    return;
  }
  targets.push_back(Json{{"json_pointer", json_pointer},
                         {"offset", 0},
                         {"response", {{"max_bytes", kTargetMaxBytes}, {"mode", "bounded"}}}});
}

Json navigation_directory(const std::vector<std::string>& columns, const Json& json_rows,
                          std::uint64_t row_count, std::uint64_t rows_offset,
                          std::string_view composition) {
  Json names = Json::array();
  for (std::size_t i = 0; i < columns.size() && i < kNavigationColumns; ++i) {
    names.push_back(first_chars(columns[i], kNavigationNameChars));
  }
  // These pointers name top-level members of the envelope, so a member renamed in envelope_json or
  // failure_envelope must be renamed here too.
  static const std::pair<const char*, const char*> kSections[] = {
      {"/columns", "ordered column names"},
      {"/rows", "positional rows in original order"},
      {"/diagnostics", "engine diagnostics and warnings"},
      {"/coverage", "query and executor limit facts"},
      {"/identity", "active graph and response steering"},
      {"/operation", "read/write and output format"},
      {"/representation", "text presentation completeness"},
  };
  Json sections = Json::array();
  for (const auto& [pointer, description] : kSections) {
    sections.push_back(Json{{"description", description}, {"json_pointer", pointer}});
  }
  // Both rows fill one list in order: a first row of 16 scalar cells leaves no room for the
  // second.
  Json observed = Json::array();
  for (std::size_t r = 0; r < 2 && r < json_rows.size(); ++r) {
    const Json& row = json_rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      collect_observed_value_targets(row[c], fmt::format("/rows/{}/{}", r, c), 0, observed);
    }
  }
  Json rows_target = navigation_target("continue rows after the text presentation", "/rows");
  // navigation_target sets the offset to 0; only the rows target can start further on, past rows
  // already presented.
  rows_target["offset"] = rows_offset;
  Json targets = Json::array({std::move(rows_target),
                              navigation_target("inspect ordered column names", "/columns"),
                              navigation_target("inspect warnings and execution facts", "/diagnostics"),
                              navigation_target("inspect query and executor limits", "/coverage")});
  return Json{
      {"available",
       {{"column_count", columns.size()},
        {"columns", std::move(names)},
        {"row_count", row_count},
        {"sections", std::move(sections)}}},
      {"composition", composition},
      {"observed_value_targets", std::move(observed)},
      {"omissions",
       {{"column_names", columns.size() > kNavigationColumns ? columns.size() - kNavigationColumns : 0},
        {"complete_column_names_at", "/columns"}}},
      {"schema_version", 1},
      {"targets", std::move(targets)}};
}

Json success_envelope(const cypher::QueryResult& result, StatementFlags flags,
                      std::string_view query_text, std::string_view graph_path) {
  CypherResultEnvelope e;
  e.columns = result.columns;
  e.rows = result_rows_json(result);
  e.diagnostics = result.diagnostics;
  e.coverage = result_coverage(result, literal_limits(query_text));
  e.identity = identity(graph_path, true);
  e.operation = CypherOperation{flags.mutated, flags.csv_output ? "csv" : "rows"};
  e.representation = representation(true);
  // Must run after the rows and coverage are filled and before the envelope is moved from below.
  e.navigation = navigation_directory(result.columns, e.rows, e.coverage.executed_rows);
  return envelope_to_json(std::move(e));
}

Json failure_envelope(std::string_view message, std::string_view query_text,
                      std::string_view graph_path) {
  Json out = Json::object();
  out["columns"] = Json::array();
  out["coverage"] = Json{{"database_population", "unknown"},
                         {"engine_row_limit", nullptr},
                         {"executed_rows", 0},
                         {"literal_limit_status", "operation_failed"},
                         {"query_literal_limits", literal_limits(query_text)},
                         {"rows_before_engine_limit", nullptr}};
  out["diagnostics"] = Json{{"errors", Json::array({Json{{"message", message}}})}};
  out["identity"] = identity_json(identity(graph_path, false));
  out["kind"] = "cypher_result";
  // With no columns or rows there are no observed value targets, but the sections and the four
  // fixed targets remain, and their pointers resolve because this envelope has those members too.
  out["navigation"] = navigation_directory({}, Json::array(), 0);
  // Null because a failure does not tell whether the statement would have written; the bool in
  // CypherOperation could not express that.
  out["operation"] = Json{{"mutation", nullptr}, {"output_format", "rows"}};
  out["representation"] = representation_json(representation(false));
  out["rows"] = Json::array();
  out["schema_version"] = 1;
  return out;
}

}  // namespace tovlex::cli::agent_response
