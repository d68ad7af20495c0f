#include "cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/agent_response/cache.h"
#include "cli/agent_response/envelope.h"
#include "cli/agent_response/presentation.h"
#include "cli/query_commands.h"
#include "cli/result_text.h"
#include "cli/statement.h"
#include "engine/datatypes/value_json.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/describe.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/param/raw_json.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cli {

namespace {

using json = nlohmann::json;

// A request that failed: its message, answered as {"error", "ok": false, "op"}.
struct RequestFailure {
  std::string message;
};

namespace ar = agent_response;
using ResponseControls = ar::ResponseControls;

// A failure of a request that answers in agent form: reported through a failure envelope.
struct AgentFailure {
  std::string message;
};

// A request's answer and whether it is an agent response (finished within its byte budget).
struct Answer {
  json value;
  bool agent = false;
  // The rows of a successful plain JSON answer, already written as the "rows" array (then
  // `value` holds only {"ok": true}); absent when they are in `value`.
  std::optional<std::string> rows_text = std::nullopt;
};

// A text as a JSON string literal, as messages quote names.
std::string json_quoted(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

json session_error_response(std::string_view op, std::string_view message) {
  json out = json::object();
  out["error"] = std::string(message);
  out["ok"] = false;
  out["op"] = std::string(op);
  return out;
}

const json* member(const json& request, const char* name) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& request, const char* name) {
  const json* m = member(request, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A string splits at commas (absent when no piece is left); an array gives its strings.
std::optional<std::vector<std::string>> json_string_list(const json& value) {
  if (value.is_string()) return split_comma_list(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const json& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

ResponseControls parse_response_controls(const json* response) {
  if (response == nullptr) return {};
  if (!response->is_object()) throw RequestFailure{"response must be an object"};
  std::string mode = "bounded";
  if (auto it = response->find("mode"); it != response->end() && it->is_string()) {
    mode = it->get<std::string>();
  }
  std::optional<std::uint64_t> max_bytes;
  if (auto it = response->find("max_bytes"); it != response->end()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      throw RequestFailure{"response.max_bytes must be a non-negative integer"};
    }
    max_bytes = it->get<std::uint64_t>();
  }
  if (mode == "full") {
    if (max_bytes) {
      throw RequestFailure{"response.max_bytes cannot be combined with response mode full"};
    }
    ResponseControls full;
    full.mode = quillet::ResponseMode::Full;
    return full;
  }
  if (mode == "bounded") {
    if (max_bytes && *max_bytes < kMinResponseMaxBytes) {
      throw RequestFailure{fmt::format("max_bytes must be at least {}", kMinResponseMaxBytes)};
    }
    ResponseControls bounded;
    bounded.max_bytes = max_bytes;
    return bounded;
  }
  throw RequestFailure{fmt::format("unknown response mode {}; use bounded or full", json_quoted(mode))};
}

// Plain form (none) or agent form with its controls.
std::optional<ResponseControls> resolve_agent_controls(const json& request,
                                                       ResultFormat session_format) {
  const bool session_agent = session_format == ResultFormat::of(ResultFormat::Agent);
  const json* response = member(request, "response");
  const json* format = member(request, "format");
  if (response != nullptr) {
    if (format == nullptr) {
      if (session_agent) return parse_response_controls(response);
      throw RequestFailure{"response controls require format=agent"};
    }
    if (!format->is_string()) throw RequestFailure{"format must be a string"};
    const std::string f = format->get<std::string>();
    if (f == "csv" || f == "json" || f == "table") {
      throw RequestFailure{"response controls require format=agent"};
    }
    if (f == "agent") return parse_response_controls(response);
    throw RequestFailure{
        fmt::format("unknown format {}; use table, csv, json, or agent", json_quoted(f))};
  }
  if (format != nullptr && format->is_string() && format->get<std::string>() == "agent") {
    return ResponseControls{};
  }
  if (format == nullptr && session_agent) return ResponseControls{};
  return std::nullopt;
}

bool agent_flag(const json& request, ResultFormat session_format) {
  if (session_format == ResultFormat::of(ResultFormat::Agent)) return true;
  if (member(request, "response") != nullptr) return true;
  return string_member(request, "format") == std::optional<std::string>("agent");
}

TextFormat plain_format(const json& request, ResultFormat session_format) {
  TextFormat format = TextFormat::Json;
  switch (session_format.code) {
    case ResultFormat::Table: format = TextFormat::Table; break;
    case ResultFormat::Csv: format = TextFormat::Csv; break;
    default: break;
  }
  if (auto f = string_member(request, "format")) {
    if (*f == "table") format = TextFormat::Table;
    if (*f == "csv") format = TextFormat::Csv;
    if (*f == "json") format = TextFormat::Json;
  }
  return format;
}

json rows_response(TextFormat format, const cypher::QueryResult& result);

// A text written as dump() writes it, when it is printable ASCII with nothing to escape; false
// (and `out` unchanged) otherwise.
bool append_plain_json_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  out += '"';
  out += text;
  out += '"';
  return true;
}

// A cell as value_to_json(cell).dump() writes it, for nulls, booleans, integers, unique ids and
// plain texts; false for every other cell.
bool append_plain_json_cell(std::string& out, const Value& cell) {
  switch (cell.tag()) {
    case ValueTag::Null: out += "null"; return true;
    case ValueTag::Boolean: out += cell.as_bool() ? "true" : "false"; return true;
    case ValueTag::Int64: out += fmt::format_int(cell.as_int64()).c_str(); return true;
    case ValueTag::UniqueId:
      out += fmt::format_int(static_cast<std::uint64_t>(cell.as_unique_id())).c_str();
      return true;
    case ValueTag::String: return append_plain_json_string(out, cell.as_str());
    default: return false;
  }
}

// The "rows" array of a JSON answer written straight from the result, as the json objects of
// rows_response would dump: each row's keys sorted, a repeated column name keeping its later
// value, a missing cell null. Absent when a column name or a cell is not of the plain kinds
// above; the answer is then built as json.
std::optional<std::string> plain_rows_text(const cypher::QueryResult& result) {
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(result.columns.size());
  for (std::size_t c = 0; c < result.columns.size(); ++c) keys.emplace_back(result.columns[c], c);
  // Sorted by name, the later of equal names first; then one entry per name.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             keys.end());
  std::vector<std::string> quoted_keys;
  quoted_keys.reserve(keys.size());
  for (const auto& [name, column] : keys) {
    std::string q;
    if (!append_plain_json_string(q, name)) return std::nullopt;
    q += ':';
    quoted_keys.push_back(std::move(q));
  }
  std::string out = "[";
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    const auto& row = result.rows[r];
    if (r != 0) out += ',';
    out += '{';
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k != 0) out += ',';
      out += quoted_keys[k];
      const std::size_t c = keys[k].second;
      if (c >= row.size()) {
        out += "null";
      } else if (!append_plain_json_cell(out, row[c])) {
        return std::nullopt;
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

Answer rows_answer(TextFormat format, const cypher::QueryResult& result, bool agent) {
  // An agent-flagged answer goes through the agent envelope, which reads the rows as json.
  if (format == TextFormat::Json && !agent) {
    if (std::optional<std::string> text = plain_rows_text(result)) {
      Answer answer;
      answer.value = json::object();
      answer.value["ok"] = true;
      answer.agent = agent;
      answer.rows_text = std::move(text);
      return answer;
    }
  }
  return Answer{rows_response(format, result), agent};
}

json rows_response(TextFormat format, const cypher::QueryResult& result) {
  json out = json::object();
  out["ok"] = true;
  if (format != TextFormat::Json) {
    out["output"] = render_result(format, result, std::nullopt);
    return out;
  }
  json rows = json::array();
  for (const auto& row : result.rows) {
    json object = json::object();
    // Keys sorted like every object of the session; a repeated column name keeps the later value.
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
      object[result.columns[c]] = c < row.size() ? value_to_json(row[c]) : json(nullptr);
    }
    rows.push_back(std::move(object));
  }
  out["rows"] = std::move(rows);
  return out;
}

std::string statement_text(const json& request) {
  std::optional<std::string> query = string_member(request, "query");
  if (!query) throw RequestFailure{fmt::format("missing string field {}", json_quoted("query"))};
  return *query;
}

// The controls of the request's `response` member; the defaults when it is missing or invalid.
ResponseControls controls_of_request(const json& request) {
  try {
    return parse_response_controls(member(request, "response"));
  } catch (const RequestFailure&) {
    return ResponseControls{};
  }
}

// The agent response of one statement outcome (a result with its flags, or a failure text).
json session_agent_outcome(const SessionContext& ctx, std::string_view query,
                           const std::optional<cypher::QueryResult>& result,
                           ar::StatementFlags flags, std::string_view failure,
                           const ResponseControls& controls) {
  const json envelope = result ? ar::success_envelope(*result, flags, query, ctx.graph_path)
                               : ar::failure_envelope(failure, query, ctx.graph_path);
  return ar::retain_and_present(ar::resolve_cache_dir, ar::cache_namespace(ctx.graph_path),
                                envelope, !result.has_value(), controls);
}

// The agent form of a flagged request that failed before or instead of a statement outcome.
json agent_failure_value(const SessionContext& ctx, const json& request, std::string_view message) {
  const std::string query = string_member(request, "query").value_or("");
  const json envelope = ar::failure_envelope(message, query, ctx.graph_path);
  std::string dir;
  try {
    dir = ar::resolve_cache_dir();
  } catch (const CliError&) {
    json out = json::object();
    out["content"] = json::array({json{{"text", "Agent session operation failed"}, {"type", "text"}}});
    out["isError"] = true;
    out["structuredContent"] = envelope;
    return out;
  }
  return ar::retain_and_present(dir, ar::cache_namespace(ctx.graph_path), envelope, true,
                                controls_of_request(request));
}

// Runs a statement in agent form: failures of the statement become a failed outcome.
template <class Run>
json run_agent_statement(SessionContext& ctx, const std::string& query, bool read_only,
                         const ResponseControls& controls, Run run) {
  std::optional<cypher::QueryResult> result;
  ar::StatementFlags flags;
  std::string failure;
  {
    // Warnings travel in the envelope; none reach standard error meanwhile.
    cypher::ScopedWarningSuppression quiet;
    bool refused = false;
    if (read_only) {
      try {
        if (session::parse_and_classify(query).mutates) {
          failure = "query is read-only; use op=write for mutations";
          refused = true;
        }
      } catch (const EngineError& e) {
        failure = fmt::format("Cypher parse error: {}", e.display());
        refused = true;
      }
    }
    if (!refused) {
      try {
        result = run(flags);
      } catch (const EngineError& e) {
        failure = e.display();
      }
    }
  }
  return session_agent_outcome(ctx, query, result, flags, failure, controls);
}

// The statement text and the agent controls of a query or write request (none in plain form).
// A refusal of a request flagged as agent takes the agent failure path.
std::optional<ResponseControls> read_statement_request(const SessionContext& ctx,
                                                       const json& request, bool agent,
                                                       std::string& query) {
  try {
    query = statement_text(request);
    return resolve_agent_controls(request, ctx.format);
  } catch (const RequestFailure& f) {
    if (agent) throw AgentFailure{f.message};
    throw;
  }
}

// A read whose MATCH node patterns give literal property values, with each such value turned
// into a parameter: lookups that differ only in their values then share one parse and one plan
// (`{id: 5}` and `{id: $p}` with p = 5 match the same nodes). Only plain ASCII texts are lifted
// (the tokenizer counts positions in characters), only a literal standing alone as a value of
// a node pattern's map at the top of a MATCH, and nothing of a text that has parameters of its
// own or asks for its plan.
struct LiftedStatement {
  std::string text;
  ParamMap params;
  // The text is known to read only: whether a text mutates depends on the text alone.
  bool known_read = false;
};

// "__session_literal_{i}"; the first few are made once.
std::string literal_parameter_name(std::size_t i) {
  static const std::array<std::string, 8> kFirst = [] {
    std::array<std::string, 8> names;
    for (std::size_t k = 0; k < names.size(); ++k) names[k] = fmt::format("__session_literal_{}", k);
    return names;
  }();
  return i < kFirst.size() ? kFirst[i] : fmt::format("__session_literal_{}", i);
}

// Digits of a plain decimal literal: 1 to 18 of them (an int64 holds every such number), the
// first not a zero.
bool plain_decimal(std::string_view s) noexcept {
  if (s.empty() || s.size() > 18 || s[0] < '1' || s[0] > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last text lifted with one literal, a plain decimal integer, kept with the text before and
// after it: a lookup that differs from it only in those digits lifts to the same text. Digits
// of that form tokenize alike whatever their values, so the tokens around them, and with them
// every rule of the lift, are the ones of the kept text.
struct LiftMemo {
  std::string before;
  std::string after;
  std::string text;
  std::string name;
  bool known_read = false;
};
thread_local std::optional<LiftMemo> tls_lift_memo;

std::optional<LiftedStatement> lift_from_memo(std::string_view query) {
  if (!tls_lift_memo) return std::nullopt;
  const LiftMemo& m = *tls_lift_memo;
  if (query.size() <= m.before.size() + m.after.size() || !query.starts_with(m.before) ||
      !query.ends_with(m.after))
    return std::nullopt;
  const std::string_view digits =
      query.substr(m.before.size(), query.size() - m.before.size() - m.after.size());
  if (!plain_decimal(digits)) return std::nullopt;
  std::int64_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  LiftedStatement out;
  out.text = m.text;
  out.params.emplace(m.name, Value::int64(number));
  out.known_read = m.known_read;
  return out;
}

// Notes that the kept lifted text reads only.
void remember_read(const std::string& text) {
  if (tls_lift_memo && tls_lift_memo->text == text) tls_lift_memo->known_read = true;
}

std::optional<LiftedStatement> lift_pattern_literals(std::string_view query) {
  if (std::optional<LiftedStatement> memo = lift_from_memo(query)) return memo;
  using cypher::TokenKind;
  if (std::any_of(query.begin(), query.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  cypher::TokenizedStatement statement;
  try {
    statement = cypher::tokenize(query);
  } catch (const EngineError&) {
    return std::nullopt;
  }
  const std::vector<cypher::Token>& tokens = statement.tokens;
  const std::vector<std::uint32_t>& positions = statement.positions;
  if (tokens.empty() || tokens[0].kind == TokenKind::Explain ||
      tokens[0].kind == TokenKind::Profile)
    return std::nullopt;
  LiftedStatement out;
  std::size_t copied = 0;
  // Where the first lifted literal stands, when it is an integer.
  std::optional<std::pair<std::size_t, std::size_t>> memo_at;
  bool in_match = false;
  absl::InlinedVector<TokenKind, 8> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenKind kind = tokens[i].kind;
    if (kind == TokenKind::Parameter) return std::nullopt;
    if (open.empty() && cypher::is_reserved_word(kind) && kind != TokenKind::Optional)
      in_match = kind == TokenKind::Match;
    switch (kind) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::LBrace: open.push_back(kind); continue;
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::RBrace:
        if (open.empty()) return std::nullopt;
        open.pop_back();
        continue;
      case TokenKind::IntLit:
      case TokenKind::FloatLit:
      case TokenKind::StringLit: break;
      default: continue;
    }
    const bool pattern_value = in_match && open.size() == 2 && open[0] == TokenKind::LParen &&
                               open[1] == TokenKind::LBrace && i >= 2 && i + 1 < tokens.size() &&
                               tokens[i - 1].kind == TokenKind::Colon &&
                               tokens[i - 2].kind == TokenKind::Identifier &&
                               (tokens[i + 1].kind == TokenKind::Comma ||
                                tokens[i + 1].kind == TokenKind::RBrace);
    if (!pattern_value) continue;
    std::string name = literal_parameter_name(out.params.size());
    Value value = kind == TokenKind::IntLit     ? Value::int64(tokens[i].int_value)
                  : kind == TokenKind::FloatLit ? Value::float64(tokens[i].float_value)
                                                : Value::string(tokens[i].text);
    out.text.append(query.substr(copied, positions[i] - copied));
    out.text += '$';
    out.text += name;
    out.text += ' ';
    copied = positions[i + 1];
    if (out.params.empty() && kind == TokenKind::IntLit)
      memo_at = {positions[i], positions[i + 1]};
    out.params.emplace(name, std::move(value));
  }
  if (out.params.empty()) return std::nullopt;
  out.text.append(query.substr(copied));
  if (out.params.size() == 1 && memo_at &&
      plain_decimal(query.substr(memo_at->first, memo_at->second - memo_at->first))) {
    tls_lift_memo = LiftMemo{std::string(query.substr(0, memo_at->first)),
                             std::string(query.substr(memo_at->second)), out.text,
                             out.params.begin()->first};
  }
  return out;
}

// The options of an op=query statement: it refuses writes, so a stale index's warning sends
// the refresh call to op=write.
StatementOptions query_request_options() {
  StatementOptions options;
  options.writable_road =
      "op=query only reads, so send that call as {\"op\":\"write\",\"query\":\"<the call>\"}";
  return options;
}

// A lifted lookup run as a read with its literals bound as parameters.
cypher::QueryResult execute_lifted_read(SessionContext& ctx, const LiftedStatement& lifted) {
  StatementOptions options = query_request_options();
  options.params = &lifted.params;
  return execute_read_statement(ctx.graph, lifted.text, options);
}

Answer run_query_request(SessionContext& ctx, const json& request) {
  const bool agent = agent_flag(request, ctx.format);
  std::string query;
  const std::optional<ResponseControls> controls = read_statement_request(ctx, request, agent, query);
  if (controls) {
    return Answer{run_agent_statement(ctx, query, true, *controls,
                                      [&](ar::StatementFlags& flags) {
                                        return execute_read_statement(ctx.graph, query,
                                                                      query_request_options(),
                                                                      false, &flags);
                                      }),
                  true};
  }
  const TextFormat format = plain_format(request, ctx.format);
  if (std::optional<LiftedStatement> lifted = lift_pattern_literals(query)) {
    try {
      if (lifted->known_read || !session::query_mutates_cached(lifted->text).mutates) {
        if (!lifted->known_read) remember_read(lifted->text);
        return rows_answer(format, execute_lifted_read(ctx, *lifted), agent);
      }
    } catch (const EngineError&) {
      // The text as written decides every failure: it runs below and answers for itself.
    }
  }
  bool mutates = false;
  try {
    mutates = session::parse_and_classify(query).mutates;
  } catch (const EngineError& e) {
    throw RequestFailure{fmt::format("Cypher parse error: {}", e.display())};
  }
  if (mutates) throw RequestFailure{"query is read-only; use op=write for mutations"};
  try {
    return rows_answer(format, execute_read_statement(ctx.graph, query, query_request_options()),
                       agent);
  } catch (const EngineError& e) {
    throw RequestFailure{e.display()};
  }
}

StatementOptions write_options(const SessionContext& ctx, const json& request) {
  StatementOptions options;
  options.write_scope = ctx.write_scope;
  if (const json* scope = member(request, "write_scope")) {
    if (auto names = json_string_list(*scope)) {
      options.write_scope = cypher::NameSet(names->begin(), names->end());
    }
  }
  options.git_sha = string_member(request, "git_sha");
  if (!options.git_sha) options.git_sha = ctx.git_sha;
  options.modified_by = string_member(request, "modified_by");
  if (!options.modified_by) options.modified_by = ctx.modified_by;
  return options;
}

Answer run_write_request(SessionContext& ctx, const json& request) {
  const bool agent = agent_flag(request, ctx.format);
  std::string query;
  const std::optional<ResponseControls> controls = read_statement_request(ctx, request, agent, query);
  const StatementOptions options = write_options(ctx, request);
  if (controls) {
    return Answer{run_agent_statement(ctx, query, false, *controls,
                                      [&](ar::StatementFlags& flags) {
                                        return execute_write_statement(ctx.graph, query, options,
                                                                       &flags);
                                      }),
                  true};
  }
  const TextFormat format = plain_format(request, ctx.format);
  try {
    return rows_answer(format, execute_write_statement(ctx.graph, query, options), agent);
  } catch (const EngineError& e) {
    throw RequestFailure{e.display()};
  }
}

// One describe axis from its request member: off, the overview, or named topics.
introspection::DescribeDetail describe_detail(const json* value) {
  using introspection::DescribeDetail;
  if (value == nullptr || value->is_null() || (value->is_boolean() && !value->get<bool>()))
    return DescribeDetail::off();
  if (value->is_boolean()) return DescribeDetail::compact();
  if (value->is_string() || value->is_array()) {
    std::optional<std::vector<std::string>> names = json_string_list(*value);
    if (!names) throw RequestFailure{"detail must be bool, string, string array, or object"};
    return DescribeDetail::named(std::move(*names));
  }
  if (!value->is_object()) throw RequestFailure{"detail must be bool, string, string array, or object"};
  if (value->empty()) return DescribeDetail::compact();
  for (const char* key : {"types", "topics", "names"}) {
    if (const json* list = member(*value, key)) {
      std::optional<std::vector<std::string>> names = json_string_list(*list);
      if (!names) throw RequestFailure{"detail topics must be string or string array"};
      return DescribeDetail::named(std::move(*names));
    }
  }
  std::string level = "overview";
  const json* given = member(*value, "detail");
  if (given == nullptr) given = member(*value, "mode");
  if (given != nullptr && given->is_string()) level = given->get<std::string>();
  if (level == "off" || level == "none" || level == "false") return DescribeDetail::off();
  if (level == "true" || level == "overview") return DescribeDetail::compact();
  if (level == "types" || level == "topics") {
    const json* list = member(*value, "value");
    if (list == nullptr) list = member(*value, "values");
    std::optional<std::vector<std::string>> names =
        list != nullptr ? json_string_list(*list) : std::nullopt;
    if (!names)
      throw RequestFailure{
          fmt::format("detail='{}' requires value as string or string array", level)};
    return DescribeDetail::named(std::move(*names));
  }
  throw RequestFailure{
      fmt::format("unknown detail {}; use off, overview, or topics", json_quoted(level))};
}

std::optional<std::uint64_t> non_negative_member(const json& request, const char* name) {
  const json* m = member(request, name);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

Answer run_describe_request(const SessionContext& ctx, const json& request) {
  introspection::DescribeOptions options;
  if (const json* types = member(request, "types")) options.types = json_string_list(*types);
  options.type_search = string_member(request, "type_search");
  options.connections = describe_detail(member(request, "connections"));
  options.cypher = describe_detail(member(request, "cypher"));
  options.fluent = describe_detail(member(request, "fluent"));
  options.max_pairs = non_negative_member(request, "max_pairs");
  options.sample_truncate = non_negative_member(request, "sample_truncate").value_or(40);
  options.surface = introspection::DescribeSurface::Cli;
  std::string text;
  try {
    text = introspection::describe(*ctx.graph, options, false);
  } catch (const EngineError& e) {
    throw RequestFailure{fmt::format("describe failed: {}", e.display())};
  }
  json answer{{"description", std::move(text)}, {"ok", true}};
  if (const auto note = introspection::types_left_out_note(options, "op=describe"))
    answer["warnings"] = json::array({*note});
  return Answer{std::move(answer)};
}

Answer run_response_expand(const json& request) {
  std::string handle;
  std::string path;
  std::uint64_t offset = 0;
  ResponseControls controls;
  std::string dir;
  try {
    const std::optional<std::string> h = string_member(request, "handle");
    if (!h) throw RequestFailure{fmt::format("missing string field {}", json_quoted("handle"))};
    handle = *h;
    path = string_member(request, "path").value_or("");
    if (const json* o = member(request, "offset")) {
      if (o->is_number_unsigned()) {
        offset = o->get<std::uint64_t>();
      } else if (o->is_number_integer() && o->get<std::int64_t>() >= 0) {
        offset = static_cast<std::uint64_t>(o->get<std::int64_t>());
      } else {
        throw RequestFailure{"offset must be a non-negative integer"};
      }
    }
    controls = parse_response_controls(member(request, "response"));
    try {
      dir = ar::resolve_cache_dir();
    } catch (const CliError& e) {
      throw RequestFailure{e.text()};
    }
  } catch (const RequestFailure& f) {
    throw AgentFailure{f.message};
  }
  try {
    return Answer{ar::expand_retained(dir, handle, path, offset, controls), true};
  } catch (const CliError& e) {
    return Answer{ar::expansion_failure_document(e.text()), true};
  }
}

json help_response() {
  static const std::pair<const char*, const char*> kOps[] = {
      {"query",
       "run a read-only Cypher query — {\"op\":\"query\",\"query\":\"MATCH …\",\"format\":\"json|"
       "table|csv|agent\"} (agent optional: \"response\":{\"max_bytes\":4096}|{\"mode\":\"full\"})"},
      {"write",
       "run a write Cypher statement — {\"op\":\"write\",\"query\":\"CREATE …\"} (optional: "
       "\"format\":\"agent\", \"response\", \"write_scope\":[\"Type\"], \"git_sha\", "
       "\"modified_by\")"},
      {"response_expand",
       "expand retained agent evidence without rerunning — {\"op\":\"response_expand\","
       "\"handle\":\"…\"} (optional: \"path\", \"offset\", \"response\":{\"max_bytes\":4096}|"
       "{\"mode\":\"full\"})"},
      {"describe",
       "describe the graph for agents — {\"op\":\"describe\"} (optional: \"types\", "
       "\"type_search\", \"connections\", \"cypher\", \"fluent\", \"max_pairs\")"},
      {"save", "save the loaded graph back to its file — {\"op\":\"save\"}"},
      {"help", "list these ops — {\"op\":\"help\"}"},
      {"exit", "end the session (alias: \"quit\") — {\"op\":\"exit\"}"},
  };
  json ops = json::array();
  for (const auto& [op, description] : kOps) {
    ops.push_back(json{{"description", description}, {"op", op}});
  }
  return json{
      {"ok", true},
      {"ops", std::move(ops)},
      {"protocol",
       "one JSON request object per line on stdin, one JSON response per line on stdout; every "
       "response echoes \"op\" and, when the request carried one, its \"id\". A response is "
       "{\"ok\":true, …} or {\"ok\":false,\"error\":\"…\"}."}};
}

std::string json_reader_message(const json::parse_error& e) {
  // The reader's text without its exception tag: "parse error at line 1, column 2: ...".
  std::string_view text = e.what();
  if (const std::size_t end = text.find("] "); text.starts_with("[json.") && end != text.npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The refusal of a request whose number no 64-bit float holds, with the number's place.
std::string lossy_number_message(std::string_view line) {
  const std::optional<ParamDecodeError> found = find_lossy_number(line, {});
  if (!found) return "invalid JSON: number is outside the finite 64-bit float range";
  return fmt::format("invalid JSON: {}: {}", found->path, param_decode_phrase(found->kind));
}

void write_response_lines(std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CliError(fmt::format("failed to write a session response: {}", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads a JSON string of printable ASCII without escapes at `at` (on its opening quote); the
// position after its closing quote, or npos when the string is of another kind.
std::size_t read_plain_string(std::string_view line, std::size_t at, std::string_view& text) {
  if (at >= line.size() || line[at] != '"') return std::string_view::npos;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    const char c = line[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      text = line.substr(at + 1, i - at - 1);
      return i + 1;
    }
    if (u < 0x20 || u >= 0x7f || c == '\\') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// A request written compactly as one flat object of distinct keys whose values are plain
// strings or short integers, read into the json the full reader would give (a non-negative
// integer unsigned, a negative one signed); absent for every other line, which the full reader
// then takes, errors included.
std::optional<json> read_flat_request(std::string_view line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  json out = json::object();
  std::size_t at = 1;
  if (line.size() == 2) return std::nullopt;
  while (true) {
    std::string_view key;
    at = read_plain_string(line, at, key);
    if (at == std::string_view::npos || at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    if (at >= line.size()) return std::nullopt;
    json value;
    if (line[at] == '"') {
      std::string_view text;
      at = read_plain_string(line, at, text);
      if (at == std::string_view::npos) return std::nullopt;
      value = std::string(text);
    } else {
      const bool negative = line[at] == '-';
      const std::size_t digits_at = at + (negative ? 1 : 0);
      std::size_t end = digits_at;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      const std::size_t digits = end - digits_at;
      // No leading zero (the reader refuses it), and few enough digits never to overflow.
      if (digits == 0 || digits > 18 || (line[digits_at] == '0' && digits > 1)) return std::nullopt;
      std::uint64_t magnitude = 0;
      for (std::size_t i = digits_at; i < end; ++i)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(line[i] - '0');
      if (negative) {
        value = -static_cast<std::int64_t>(magnitude);
      } else {
        value = magnitude;
      }
      at = end;
    }
    if (!out.emplace(std::string(key), std::move(value)).second) return std::nullopt;
    if (at >= line.size()) return std::nullopt;
    if (line[at] == '}') return at + 1 == line.size() ? std::optional<json>(std::move(out)) : std::nullopt;
    if (line[at] != ',') return std::nullopt;
    ++at;
  }
}

// Answers one request line; the rows of a plain JSON answer may be left out of `out` and handed
// back already written as its "rows" array in `rows_text`.
bool answer_session_request(SessionContext& ctx, std::string_view line, json& out,
                            std::optional<std::string>& rows_text) {
  json request;
  if (std::optional<json> flat = read_flat_request(line)) {
    request = std::move(*flat);
  } else {
    try {
      request = json::parse(line);
    } catch (const std::bad_alloc&) {
      out = session_error_response("parse", kOutOfMemoryText);
      return false;
    } catch (const json::parse_error& e) {
      out = session_error_response("parse", "invalid JSON: " + json_reader_message(e));
      return false;
    } catch (const json::out_of_range&) {
      // The reader gives up on a number beyond the double range; the raw text names it.
      out = session_error_response("parse", lossy_number_message(line));
      return false;
    }
    // The reader keeps the last value of a repeated key; which one was meant cannot be told.
    static const std::vector<std::string> kRoot;
    static const std::vector<std::string> kParams = {"params"};
    std::optional<std::string> repeated = find_repeated_key(line, kRoot);
    if (!repeated) repeated = find_repeated_key(line, kParams);
    if (repeated) {
      out = session_error_response("parse", fmt::format("duplicate field `{}`", *repeated));
      return false;
    }
  }
  const std::string op = string_member(request, "op").value_or("query");
  const json* id = member(request, "id");
  bool exit = false;
  try {
    Answer answer;
    if (op == "query") {
      answer = run_query_request(ctx, request);
    } else if (op == "write") {
      answer = run_write_request(ctx, request);
    } else if (op == "response_expand") {
      answer = run_response_expand(request);
    } else if (op == "describe") {
      answer = run_describe_request(ctx, request);
    } else if (op == "save") {
      try {
        save_loaded_graph(ctx.graph, *ctx.state);
      } catch (const CliError& e) {
        throw RequestFailure{e.text()};
      }
      answer.value = json{{"ok", true}};
    } else if (op == "help") {
      answer.value = help_response();
    } else if (op == "exit" || op == "quit") {
      answer.value = json{{"ok", true}};
      exit = true;
    } else {
      throw RequestFailure{fmt::format(
          "unknown op {}; valid ops: query, write, response_expand, describe, save, help, exit, "
          "quit — send {{\"op\":\"help\"}} for details",
          json_quoted(op))};
    }
    if (answer.agent) {
      out = ar::finish_jsonl_response(std::move(answer.value), op, id, controls_of_request(request));
      return exit;
    }
    out = std::move(answer.value);
    rows_text = std::move(answer.rows_text);
    if (!out.contains("op")) out["op"] = op;
  } catch (const AgentFailure& f) {
    out = ar::finish_jsonl_response(agent_failure_value(ctx, request, f.message), op, id,
                                    controls_of_request(request));
    return exit;
  } catch (const RequestFailure& f) {
    out = session_error_response(op, f.message);
  } catch (const InternalError&) {
    throw;
  } catch (const std::bad_alloc&) {
    // A write that ran out of memory was rolled back: the graph is as it was before the request.
    out = session_error_response(op, kOutOfMemoryText);
  } catch (const std::exception& e) {
    // No failure of one request ends the session.
    out = session_error_response(op, e.what());
  }
  if (id != nullptr && out.is_object()) out["id"] = *id;
  return exit;
}

// The query text of a line that is exactly {"op":"query","query":"..."} (either order, compact,
// both plain strings as read_plain_string takes them); absent for every other line.
std::optional<std::string_view> plain_query_line(std::string_view line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  std::optional<std::string_view> op;
  std::optional<std::string_view> query;
  std::size_t at = 1;
  for (int member = 0; member < 2; ++member) {
    std::string_view key;
    std::string_view value;
    at = read_plain_string(line, at, key);
    if (at == std::string_view::npos || at >= line.size() || line[at] != ':') return std::nullopt;
    at = read_plain_string(line, at + 1, value);
    if (at == std::string_view::npos || at >= line.size()) return std::nullopt;
    std::optional<std::string_view>& slot = key == "op" ? op : query;
    if ((key != "op" && key != "query") || slot) return std::nullopt;
    slot = value;
    if (line[at] != (member == 0 ? ',' : '}')) return std::nullopt;
    ++at;
  }
  if (at != line.size() || op != std::string_view("query")) return std::nullopt;
  return query;
}

// The answer of a plain JSON answer's parts, as the general path writes it.
std::string answer_text(const json& out, const std::optional<std::string>& rows_text) {
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  if (rows_text) {
    // The rest of the answer is {"id", "ok", "op"} at most, all of which sort before "rows".
    text.pop_back();
    text += ",\"rows\":";
    text += *rows_text;
    text += '}';
  }
  return text;
}

// A lookup the session has answered before in another spelling of its literal: a plain query
// line in a session that answers plain JSON, whose lifted text is known to read only. Answered
// straight from the result, without a json request or answer in between; the bytes are the
// ones the general path writes. Absent, before anything ran, when the request is of another
// form or the statement failed: the general path then answers it, failures included.
std::optional<std::string> answer_known_lookup(SessionContext& ctx, std::string_view line) {
  if (ctx.format != ResultFormat::of(ResultFormat::Json)) return std::nullopt;
  const std::optional<std::string_view> query = plain_query_line(line);
  if (!query) return std::nullopt;
  std::optional<LiftedStatement> lifted = lift_pattern_literals(*query);
  if (!lifted || !lifted->known_read) return std::nullopt;
  cypher::QueryResult result;
  try {
    result = execute_lifted_read(ctx, *lifted);
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    if (std::optional<std::string> rows = plain_rows_text(result)) {
      std::string text = "{\"ok\":true,\"op\":\"query\",\"rows\":";
      text += *rows;
      text += '}';
      return text;
    }
    Answer answer = rows_answer(TextFormat::Json, result, false);
    json out = std::move(answer.value);
    if (!out.contains("op")) out["op"] = "query";
    return answer_text(out, answer.rows_text);
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception& e) {
    // As the general path answers a request that failed after its statement ran.
    return answer_text(session_error_response("query", e.what()), std::nullopt);
  }
}

}  // namespace

bool handle_session_request(SessionContext& ctx, std::string_view line, std::string& text) {
  try {
    if (std::optional<std::string> known = answer_known_lookup(ctx, line)) {
      text = std::move(*known);
      return false;
    }
  } catch (const std::bad_alloc&) {
    // The general path answers it, a failure for want of memory included.
  }
  json out;
  std::optional<std::string> rows_text = std::nullopt;
  bool exit = false;
  try {
    exit = answer_session_request(ctx, line, out, rows_text);
    text = answer_text(out, rows_text);
  } catch (const std::bad_alloc&) {
    // The answer itself does not fit: the request is answered with the failure instead, under
    // its op and id when it got that far.
    const std::string op = out.is_object() ? string_member(out, "op").value_or("parse") : "parse";
    const json* id = out.is_object() ? member(out, "id") : nullptr;
    json failure = session_error_response(op, kOutOfMemoryText);
    if (id != nullptr) failure["id"] = *id;
    rows_text.reset();
    out = json();
    text = answer_text(failure, std::nullopt);
  }
  return exit;
}

namespace {

// The answer to a request line that standard input could not hold.
std::string lost_line_answer() {
  return answer_text(session_error_response("parse", kOutOfMemoryText), std::nullopt);
}

}  // namespace

void run_session(const CliCommand::Session& c) {
  SessionContext ctx;
  ctx.graph_path = c.graph;
  ctx.format = c.format;
  ctx.write_scope = parse_write_scope(c.write_scope);
  ctx.git_sha = c.git_sha;
  ctx.modified_by = c.modified_by;
  OpenedForCommand opened = open_graph_for_statements(c.graph, c.save_on_exit);
  ctx.graph = std::move(opened.graph);
  ctx.state = &opened.state;

  // Answers leave before the session waits for more input: a client that sends one request at
  // a time gets each answer before it sends the next, while the answers to requests that came
  // in together leave together, in one write rather than one per line. A long run of them is
  // passed on every kPendingAnswerBytes.
  constexpr std::size_t kPendingAnswerBytes = 1 << 16;
  std::string pending;
  const auto flush = [&pending] {
    if (pending.empty()) return;
    // Taken out first: a write that fails is not tried again with what it already wrote.
    const std::string out = std::exchange(pending, std::string());
    write_response_lines(out);
  };
  StdinLines input;
  std::string_view line;
  try {
    while (true) {
      if (pending.size() >= kPendingAnswerBytes || !input.line_ready()) flush();
      if (!input.next(line)) break;
      std::string response;
      bool exit = false;
      if (input.lost_to_memory()) {
        response = lost_line_answer();
      } else {
        line = trim_unicode_white_space(line);
        if (line.empty()) continue;
        exit = handle_session_request(ctx, line, response);
      }
      try {
        pending += response;
      } catch (const std::bad_alloc&) {
        // The answers held so far go out first, which leaves room for this one.
        flush();
        pending = std::move(response);
      }
      pending += '\n';
      if (exit) break;
    }
  } catch (...) {
    // The answers given so far still go out ahead of the failure.
    try {
      flush();
    } catch (...) {
    }
    throw;
  }
  flush();
  if (c.save_on_exit) {
    try {
      save_loaded_graph(ctx.graph, opened.state);
    } catch (const std::bad_alloc&) {
      throw CliError(fmt::format("out of memory saving {} at the end of the session: its "
                                 "changes were not saved",
                                 c.graph));
    }
  }
  leave_to_process_exit(std::move(ctx.graph));
}

}  // namespace tovlex::cli
