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

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    const std::size_t len = utf8_sequence_length(text.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

Json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json diagnostics_block(const cypher::QueryDiagnostics& d) {
  Json retrieval = Json::array();
  for (const cypher::RetrievalRoute& r : d.retrieval) {
    retrieval.push_back(Json{
        {"actual_mode", r.actual_mode},
        {"fallback_reason", r.fallback_reason ? Json(*r.fallback_reason) : Json(nullptr)},
        {"requested_policy", r.requested_policy},
        {"store", r.store ? Json(*r.store) : Json(nullptr)}});
  }
  return Json{{"elapsed_ms", d.elapsed_ms},
              {"retrieval", std::move(retrieval)},
              {"row_limit", optional_number(d.row_limit)},
              {"timeout_ms", optional_number(d.timeout_ms)},
              {"total_rows", optional_number(d.total_rows)},
              {"warnings", d.warnings}};
}

// The LIMIT literals of the statement; a text that does not parse has none.
std::vector<std::int64_t> literal_limits(std::string_view query_text) {
  try {
    return session::query_mutates_cached(query_text).literal_limits;
  } catch (const EngineError&) {
    return {};
  }
}

Json identity(std::string_view graph_path, bool success) {
  return Json{{"footer", "Graph: " + lossy_utf8(graph_path)},
              {"rebuild_warning", nullptr},
              {"steering", success ? Json::array({kSteering}) : Json::array()}};
}

Json representation(bool success) {
  return Json{{"text_complete", !success},
              {"text_kind", success ? "agent_json" : "error"},
              {"text_row_limit", 0},
              {"text_rows", 0}};
}

}  // namespace

Json navigation_target(std::string_view purpose, std::string_view json_pointer) {
  return Json{{"json_pointer", json_pointer},
              {"offset", 0},
              {"purpose", purpose},
              {"response", {{"max_bytes", kTargetMaxBytes}, {"mode", "bounded"}}}};
}

void collect_observed_value_targets(const Json& value, const std::string& json_pointer,
                                    std::uint64_t depth, Json& targets) {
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
                          std::uint64_t row_count) {
  Json names = Json::array();
  for (std::size_t i = 0; i < columns.size() && i < kNavigationColumns; ++i) {
    names.push_back(first_chars(columns[i], kNavigationNameChars));
  }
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
  Json observed = Json::array();
  for (std::size_t r = 0; r < 2 && r < json_rows.size(); ++r) {
    const Json& row = json_rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      collect_observed_value_targets(row[c], fmt::format("/rows/{}/{}", r, c), 0, observed);
    }
  }
  Json targets = Json::array({navigation_target("continue rows after the text presentation", "/rows"),
                              navigation_target("inspect ordered column names", "/columns"),
                              navigation_target("inspect warnings and execution facts", "/diagnostics"),
                              navigation_target("inspect query and executor limits", "/coverage")});
  return Json{
      {"available",
       {{"column_count", columns.size()},
        {"columns", std::move(names)},
        {"row_count", row_count},
        {"sections", std::move(sections)}}},
      {"composition",
       "Use a target's json_pointer, offset and response in the generated response expand "
       "command."},
      {"observed_value_targets", std::move(observed)},
      {"omissions",
       {{"column_names", columns.size() > kNavigationColumns ? columns.size() - kNavigationColumns : 0},
        {"complete_column_names_at", "/columns"}}},
      {"schema_version", 1},
      {"targets", std::move(targets)}};
}

Json success_envelope(const cypher::QueryResult& result, StatementFlags flags,
                      std::string_view query_text, std::string_view graph_path) {
  Json rows = Json::array();
  for (const auto& row : result.rows) {
    Json cells = Json::array();
    for (const Value& cell : row) cells.push_back(value_to_json(cell));
    rows.push_back(std::move(cells));
  }
  const std::optional<cypher::QueryDiagnostics>& diag = result.diagnostics;
  const std::vector<std::int64_t> limits = literal_limits(query_text);
  const std::uint64_t executed = result.rows.size();
  std::string status = "no_literal_limit";
  if (!limits.empty()) {
    status = "executed_rows_do_not_match_a_literal_limit";
    for (std::int64_t l : limits) {
      if (l >= 0 && static_cast<std::uint64_t>(l) == executed) {
        status = "executed_rows_match_a_literal_limit";
      }
    }
  }
  Json navigation = navigation_directory(result.columns, rows, executed);
  Json out = Json::object();
  out["columns"] = result.columns;
  out["coverage"] = Json{{"database_population", "unknown"},
                         {"engine_row_limit", diag ? optional_number(diag->row_limit) : Json(nullptr)},
                         {"executed_rows", executed},
                         {"literal_limit_status", status},
                         {"query_literal_limits", limits},
                         {"rows_before_engine_limit",
                          diag ? optional_number(diag->total_rows) : Json(nullptr)}};
  out["diagnostics"] = diag ? diagnostics_block(*diag) : Json(nullptr);
  out["identity"] = identity(graph_path, true);
  out["kind"] = "cypher_result";
  out["navigation"] = std::move(navigation);
  out["operation"] = Json{{"mutation", flags.mutated}, {"output_format", flags.csv_output ? "csv" : "rows"}};
  out["representation"] = representation(true);
  out["rows"] = std::move(rows);
  out["schema_version"] = 1;
  return out;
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
  out["identity"] = identity(graph_path, false);
  out["kind"] = "cypher_result";
  out["navigation"] = navigation_directory({}, Json::array(), 0);
  out["operation"] = Json{{"mutation", nullptr}, {"output_format", "rows"}};
  out["representation"] = representation(false);
  out["rows"] = Json::array();
  out["schema_version"] = 1;
  return out;
}

}  // namespace tovlex::cli::agent_response
