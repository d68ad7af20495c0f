/*
 * Turns each decoded JSON-RPC request into an Outcome and reacts to two notifications. A request
 * passes the _meta checks, is dispatched by method name, and its result is then fitted to the
 * client's protocol version on the way out. Tool and prompt tables are immutable snapshots behind
 * shared pointers: a registration copies the table, edits the copy and swaps it in under
 * state_mutex_, so a running call keeps the table it started with. A tool call needs a session,
 * taken from the peer's record or from the request's _meta, and that session's key ties together
 * skill records, the thread's current session and the retained results. Exceptions thrown while a
 * request is dispatched are converted into error objects before they reach the caller.
 */
#include "quillet/server/mcp_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/util/error.h"
#include "quillet/server/line_codec.h"
#include "quillet/server/logging.h"
#include "quillet/server/response_options.h"

namespace tovlex::quillet {
namespace {

using jsonrpc::kInternalError;
using jsonrpc::kInvalidParams;
using jsonrpc::kInvalidRequest;
using jsonrpc::kMethodNotFound;

// Serves both as the text clients read and as the mark call_registered looks for: an
// invalid-params error starting with it becomes a tool result instead of a protocol error.
constexpr std::string_view kDeserializePrefix = "failed to deserialize parameters:";

// Points at a string owned by the caller's session record, so it is valid just while a
// SessionScope is alive. Null means no tool is running on this thread.
thread_local const std::string* t_current_session = nullptr;

// Sets the current session for the duration of a tool's run on this thread.
class SessionScope {
 public:
  // Keeps the earlier pointer so that a nested tool run on the same thread gives the outer session
  // back when it ends, also when the handler throws. The string must outlive the scope.
  explicit SessionScope(const std::string& session) : previous_(t_current_session) {
    t_current_session = &session;
  }
  ~SessionScope() { t_current_session = previous_; }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  const std::string* previous_;
};

ErrorObject error_of(std::int64_t code, std::string message, std::optional<Json> data = {}) {
  return ErrorObject{code, std::move(message), std::move(data)};
}

// Exact match against the table: "2025-06-18" is known, "2025-06-19" is not, and neither is a
// value that isn't a string.
bool known_version(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), s) !=
         std::end(kProtocolVersions);
}

Json supported_versions() {
  Json out = Json::array();
  for (std::string_view v : kProtocolVersions) out.push_back(v);
  return out;
}

// Null stands for both "not an object" and "no such key", whereas a key holding a JSON null gives
// a non-null pointer. The pointer leads into `object` and must not be used after that entry is
// erased or moved.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The checks every request but initialize passes before its method runs: a protocol version
// named in _meta must be known, and discovery and current-protocol requests must name both the
// version and the client's capabilities there.
std::optional<ErrorObject> check_request_meta(std::string_view method, const Json& meta) {
  const Json* version = member(meta, kMetaProtocolVersion);
  // A version that is present but not a string, JSON null included, is refused here as well. That
  // makes the unchecked get_ref below valid, since a version that gets past this line is a known
  // string.
  if (version != nullptr && !known_version(*version)) {
    return error_of(jsonrpc::kUnsupportedProtocolVersion, "Unsupported protocol version",
                    Json{{"requested", *version}, {"supported", supported_versions()}});
  }
  // ISO dates sort by time when compared as text, so >= means "this version or newer".
  // "2025-11-25" is below "2026-07-28" and asks for no further keys, while server/discover needs
  // both whatever the version.
  const bool needs_keys =
      method == "server/discover" ||
      (version != nullptr && version->get_ref<const std::string&>() >= kCurrentProtocolVersion);
  if (!needs_keys) return std::nullopt;
  // Both keys are examined before answering, so the client learns of everything that is missing in
  // one error. Capabilities that aren't an object count as missing.
  std::vector<std::string_view> missing;
  if (version == nullptr) missing.push_back(kMetaProtocolVersion);
  const Json* caps = member(meta, kMetaClientCapabilities);
  if (caps == nullptr || !caps->is_object()) missing.push_back(kMetaClientCapabilities);
  if (missing.empty()) return std::nullopt;
  return error_of(kInvalidParams, fmt::format("request _meta is missing or has malformed required "
                                              "fields: {}",
                                              fmt::join(missing, ", ")));
}

// The version a request is judged by: the one in its _meta, else the one the client asked for
// in initialize.
std::optional<std::string> effective_version(const Json& meta, const Peer* peer) {
  // The request's own version wins over the one recorded at initialize, so a single connection can
  // carry requests judged by different versions.
  if (const Json* v = member(meta, kMetaProtocolVersion); v != nullptr && v->is_string()) {
    return v->get<std::string>();
  }
  if (peer == nullptr) return std::nullopt;
  const auto record = peer->client_info();
  if (!record) return std::nullopt;
  return record->protocol_version;
}

// Looks at the request's _meta alone, unlike is_current_protocol, which falls back on the peer's
// record. call_tool uses it to decide whether a session may be made without initialize.
bool negotiates_per_request(const Json& meta) {
  const Json* v = member(meta, kMetaProtocolVersion);
  const Json* caps = member(meta, kMetaClientCapabilities);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() >= kCurrentProtocolVersion &&
         caps != nullptr && caps->is_object();
}

// Without any version to go by, the request is treated as coming from an older client.
bool is_current_protocol(const Json& meta, const Peer* peer) {
  const auto v = effective_version(meta, peer);
  return v && *v >= kCurrentProtocolVersion;
}

// Older clients see plain results: no result type, and no result that asks them for input.
Outcome check_result(Outcome out, bool current) {
  // Errors and results that aren't objects pass through unchanged for every client.
  if (!out.ok()) return out;
  Json& r = out.result();
  if (!r.is_object()) return out;
  const auto type = r.find(kResultTypeKey);
  if (current) {
    // A type the handler has set, such as input_required, is kept; the default fills in just an
    // absent one.
    if (type == r.end()) r[std::string(kResultTypeKey)] = "complete";
    return out;
  }
  if (type != r.end() && *type == kInputRequiredResultType) {
    return error_of(kInvalidRequest,
                    "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer");
  }
  // An older client loses the "complete" mark, the one value that says nothing beyond a plain
  // result. A type other than this and input_required is left in place.
  if (type != r.end() && *type == "complete") r.erase(type);
  return out;
}

// Listings and discovery are cacheable results: a current-protocol client requires both caching
// directives on them. The server promises nothing beyond the listing's own scope: a time to live
// of 0 (stale at once), and a private scope unless the listing chose one.
bool cacheable(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list" || method == "server/discover";
}

void add_cache_directives(Outcome& out) {
  // Values already present win. For tools/list, which sets a "public" scope itself, this adds
  // ttlMs 0 and leaves the scope; for prompts/list it adds both, with scope "private".
  if (!out.ok() || !out.result().is_object()) return;
  Json& r = out.result();
  if (!r.contains("ttlMs")) r["ttlMs"] = 0;
  if (!r.contains("cacheScope")) r["cacheScope"] = "private";
}

// Reader messages for the request parameters of tools/call and prompts/get.
std::optional<ErrorObject> read_name(const Json& params, std::string_view expected_struct,
                                     std::string& name) {
  // dispatch replaces absent params by an empty object, so a request without params is answered
  // "missing field `name`", while params of [1] get the "invalid type" message. `name` is written
  // on success alone.
  if (!params.is_object()) {
    return error_of(kInvalidParams,
                    fmt::format("invalid type: {}, expected {}", describe_found(params), expected_struct));
  }
  const Json* n = member(params, "name");
  if (n == nullptr) return error_of(kInvalidParams, "missing field `name`");
  if (!n->is_string()) {
    return error_of(kInvalidParams, fmt::format("invalid type: {}, expected a string", describe_found(*n)));
  }
  name = n->get<std::string>();
  return std::nullopt;
}

// Call this from inside a catch block: the bare `throw` rethrows the exception being handled, and
// with none active it would end the process through std::terminate.
ErrorObject error_from_exception() {
  try {
    // The first matching handler wins, so the specific types stand before std::exception. With
    // std::bad_alloc below its base class, running out of memory would be reported with what()
    // rather than the fixed text.
    throw;
  } catch (const jsonrpc::McpError& e) {
    return e.error();
  } catch (const InvalidParams& e) {
    return error_of(kInvalidParams, e.what());
  } catch (const std::bad_alloc&) {
    return error_of(kInternalError, std::string(line_codec::kOutOfMemoryText));
  } catch (const std::exception& e) {
    return error_of(kInternalError, e.what());
  } catch (...) {
    return error_of(kInternalError, "unknown failure");
  }
}

// The library form of a tool result: an object whose "content" is an array of blocks, with an
// "isError" that is a boolean when present.
std::optional<std::string> tool_result_shape_error(const Json& r) {
  // Checks run from the outside in and the first mismatch is the one reported. The blocks inside
  // "content" are not inspected, and an "isError" of null counts as absent.
  if (!r.is_object()) {
    return fmt::format("invalid type: {}, expected struct CallToolResult", describe_found(r));
  }
  const Json* content = member(r, "content");
  if (content == nullptr) return std::string("missing field `content`");
  if (!content->is_array()) {
    return fmt::format("invalid type: {}, expected a sequence", describe_found(*content));
  }
  if (const Json* e = member(r, "isError"); e != nullptr && !e->is_boolean() && !e->is_null()) {
    return fmt::format("invalid type: {}, expected a boolean", describe_found(*e));
  }
  return std::nullopt;
}

std::string first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr takes the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

void log_warn(std::string message, std::initializer_list<log::Field> fields = {}) {
  log::event(log::Level::Warn, log::kServerTarget, message, fields);
}

}  // namespace

// A reader message "missing field `path`" becomes "failed to deserialize parameters: missing field
// `path`". Handlers should raise argument errors through this text, since call_registered
// recognises them by the prefix.
ErrorObject deserialize_failure(std::string_view reader_message) {
  return error_of(kInvalidParams, fmt::format("{} {}", kDeserializePrefix, reader_message));
}

std::optional<std::string> current_session() {
  // Returns a copy, so the caller may keep the key after the tool's run has ended.
  if (t_current_session == nullptr) return std::nullopt;
  return *t_current_session;
}

// ---- session skill records ------------------------------------------------------------------

void SessionSkillRecords::upkeep_locked(Clock::time_point now) {
  // The caller must hold mutex_, which isn't recursive, so taking it here would lock up. The limit
  // is inclusive: with the default 600 seconds, a record last used exactly 600 seconds ago goes.
  std::erase_if(records_, [&](const Record& r) { return now - r.last_use >= idle_limit_; });
  // Runs after the idle records have gone, so a live record is pushed out just when more than
  // kMaxRecords live ones remain.
  while (records_.size() > kMaxRecords) {
    const auto oldest = std::min_element(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
      return a.last_use < b.last_use;
    });
    records_.erase(oldest);
  }
}

void SessionSkillRecords::touch(std::string_view session, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Upkeep comes before the refresh, so a record that has passed its idle limit is dropped rather
  // than revived by the call that arrives late.
  upkeep_locked(now);
  for (Record& r : records_) {
    if (r.session == session) r.last_use = now;
  }
}

void SessionSkillRecords::mark_loaded(std::string_view session, std::string_view skill,
                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An expired record goes first, so a session that returns after the limit starts with the new
  // skill alone instead of its old set.
  upkeep_locked(now);
  for (Record& r : records_) {
    if (r.session == session) {
      r.loaded.emplace(skill);
      r.last_use = now;
      return;
    }
  }
  records_.push_back(Record{std::string(session), {std::string(skill)}, now});
  // The new record may be the 33rd. This second pass brings the count back to 32 at once by
  // dropping the least recently used, so the cap holds whenever the mutex is free.
  upkeep_locked(now);
}

std::set<std::string> SessionSkillRecords::loaded(std::string_view session) const {
  // No upkeep happens in this reader, so an idle record still answers until the next touch or
  // mark_loaded. The set is copied while the lock is held.
  std::lock_guard lock(mutex_);
  for (const Record& r : records_) {
    if (r.session == session) return r.loaded;
  }
  return {};
}

std::size_t SessionSkillRecords::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// ---- registration ---------------------------------------------------------------------------

McpServer::McpServer(McpServerOptions options)
    : options_(std::move(options)),
      tools_(std::make_shared<ToolTable>()),
      prompts_(std::make_shared<PromptTable>()),
      clock_([] { return RetainedResultStore::Clock::now(); }) {}

void McpServer::insert_tool(RegisteredTool tool) {
  TOVLEX_CHECK(tool.definition.is_object() && tool.definition.contains("name") &&
                   tool.definition["name"].is_string(),
               "a tool definition needs a name");
  // Copied out before the tool is moved into the table, and before the lock, which then covers
  // just the table change.
  std::string name = tool.definition["name"].get<std::string>();
  // Clients hold every tool's input schema to be an object schema (some refuse the whole list
  // otherwise), so each one says so at its root.
  Json& schema = tool.definition["inputSchema"];
  // operator[] above creates a null "inputSchema" when the definition has none; this turns it, or
  // any other value that isn't an object, into an empty object. A "type" that is already there is
  // left as it is.
  if (!schema.is_object()) schema = Json::object();
  if (!schema.contains("type")) schema["type"] = "object";
  std::unique_lock lock(state_mutex_);
  // A published table is not changed in place, because readers use it after releasing the lock.
  // The copy is edited and swapped in; calls that hold the old pointer finish on the old table.
  auto table = std::make_shared<ToolTable>(*tools_);
  // Replacing a route doesn't touch the disabled names, so a tool that was hidden stays hidden
  // after it is registered again.
  table->tools.insert_or_assign(std::move(name), std::move(tool));
  tools_ = std::move(table);
}

bool McpServer::wrap_tool_handler(std::string_view name,
                                  const std::function<ToolHandler(ToolHandler)>& wrap) {
  std::unique_lock lock(state_mutex_);
  // Looked up in the published table first, so an unknown name costs no copy.
  const auto it = tools_->tools.find(name);
  if (it == tools_->tools.end()) return false;
  auto table = std::make_shared<ToolTable>(*tools_);
  RegisteredTool& tool = table->tools.find(name)->second;
  // `wrap` runs with the write lock held and must not call back into methods that take
  // state_mutex_, or the thread blocks itself. The handler moved from belongs to the copy, so
  // calls on the old table keep theirs, and a throw leaves tools_ as it was.
  tool.handler = wrap(std::move(tool.handler));
  tools_ = std::move(table);
  return true;
}

void McpServer::remove_tool(std::string_view name) {
  std::unique_lock lock(state_mutex_);
  auto table = std::make_shared<ToolTable>(*tools_);
  // An unknown name is harmless: an equal table is swapped in. A name that was disabled stays in
  // that set, and a call already running keeps the removed tool alive through its snapshot.
  if (const auto it = table->tools.find(name); it != table->tools.end()) table->tools.erase(it);
  tools_ = std::move(table);
}

void McpServer::set_tool_disabled(std::string_view name, bool disabled) {
  std::unique_lock lock(state_mutex_);
  auto table = std::make_shared<ToolTable>(*tools_);
  // The name need not be registered. One disabled in advance hides the tool from the moment it is
  // inserted.
  if (disabled) {
    table->disabled.emplace(name);
  } else if (const auto it = table->disabled.find(name); it != table->disabled.end()) {
    table->disabled.erase(it);
  }
  tools_ = std::move(table);
}

void McpServer::edit_tools(const std::function<void(ToolRoutes& routes, HiddenTools& hidden)>& edit) {
  std::unique_lock lock(state_mutex_);
  auto table = std::make_shared<ToolTable>(*tools_);
  // `edit` runs under the write lock, so it has to work through its two arguments and not through
  // methods of this server that lock state_mutex_.
  edit(table->tools, table->disabled);
  tools_ = std::move(table);
}

void McpServer::insert_prompt(RegisteredPrompt prompt) {
  TOVLEX_CHECK(prompt.definition.is_object() && prompt.definition.contains("name") &&
                   prompt.definition["name"].is_string(),
               "a prompt definition needs a name");
  std::string name = prompt.definition["name"].get<std::string>();
  std::unique_lock lock(state_mutex_);
  auto table = std::make_shared<PromptTable>(*prompts_);
  table->insert_or_assign(std::move(name), std::move(prompt));
  prompts_ = std::move(table);
}

void McpServer::set_skill_loader_name(std::optional<std::string> name) {
  std::unique_lock lock(state_mutex_);
  skill_loader_name_ = std::move(name);
}

std::shared_ptr<const McpServer::ToolTable> McpServer::tool_table() const {
  // The lock covers just the copy of the pointer. What it points to doesn't change afterwards, so
  // callers read it without a lock for as long as they hold the pointer.
  std::shared_lock lock(state_mutex_);
  return tools_;
}

std::shared_ptr<const McpServer::PromptTable> McpServer::prompt_table() const {
  std::shared_lock lock(state_mutex_);
  return prompts_;
}

std::optional<std::string> McpServer::skill_loader() const {
  std::shared_lock lock(state_mutex_);
  return skill_loader_name_;
}

std::string McpServer::expansion_tool_name() const {
  const auto table = tool_table();
  // Disabled tools count as registered here, so hiding or showing a tool doesn't alter the answers
  // the name is chosen by.
  return expand_response_name(
      [&](std::string_view name) { return table->tools.find(name) != table->tools.end(); });
}

// ---- dispatch -------------------------------------------------------------------------------

Json McpServer::server_info() const {
  Json caps = {{"tools", {{"listChanged", true}}}};
  // Prompts are announced just when at least one is registered at the time of asking, so a client
  // that connects earlier may see no prompt capability.
  if (!prompt_table()->empty()) caps["prompts"] = {{"listChanged", true}};
  Json out = Json::object();
  out["capabilities"] = std::move(caps);
  // The default stands unless initialize overwrites it with a known version the client asked for.
  out["protocolVersion"] = kDefaultProtocolVersion;
  out["serverInfo"] = {{"name", options_.name.value_or("MCP Server")}, {"version", kServerVersion}};
  if (options_.instructions) out["instructions"] = *options_.instructions;
  return out;
}

Outcome McpServer::handle_request(const jsonrpc::Request& request, RequestContext& ctx) {
  // A _meta the caller has already filled in is kept. One in the params that isn't an object is
  // ignored, and ctx.meta stays null, which the checks below read as absent.
  if (ctx.meta.is_null() && request.params) {
    if (const Json* meta = member(*request.params, "_meta"); meta != nullptr && meta->is_object()) {
      ctx.meta = *meta;
    }
  }
  const bool is_initialize = request.method == "initialize";
  if (!is_initialize) {
    // initialize is exempt because it negotiates by its own protocolVersion param and falls back
    // to the default instead of being refused.
    if (auto refusal = check_request_meta(request.method, ctx.meta)) return std::move(*refusal);
  }
  bool current = is_current_protocol(ctx.meta, ctx.peer.get());
  Outcome out = [&]() -> Outcome {
    try {
      return dispatch(request, ctx, current);
    } catch (...) {
      return error_from_exception();
    }
  }();
  // initialize has just recorded the version the client asked for.
  if (is_initialize) current = is_current_protocol(ctx.meta, ctx.peer.get());
  if (current && cacheable(request.method)) add_cache_directives(out);
  return check_result(std::move(out), current);
}

bool McpServer::answers_at_once(const jsonrpc::Request& request) const {
  // A further method that runs registered handlers has to be named here too, since whatever isn't
  // listed is reported as answering at once.
  return request.method != "tools/call" && request.method != "prompts/get";
}

Outcome McpServer::dispatch(const jsonrpc::Request& request, RequestContext& ctx, bool current) {
  const std::string& m = request.method;
  // Static, so the reference bound below stays valid for requests without params.
  static const Json kNoParams = Json::object();
  const Json& params = request.params ? *request.params : kNoParams;
  if (m == "initialize") return initialize(params, ctx);
  if (m == "ping") {
    // A current-protocol client gets the same answer as for an unknown method; the others get an
    // empty object.
    if (current) return error_of(kMethodNotFound, m);
    return Json::object();
  }
  if (m == "server/discover") {
    const Json info = server_info();
    Json out = Json::object();
    out["supportedVersions"] = supported_versions();
    out["capabilities"] = info["capabilities"];
    out["serverInfo"] = info["serverInfo"];
    if (info.contains("instructions")) out["instructions"] = info["instructions"];
    return out;
  }
  if (m == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  if (m == "prompts/get") return get_prompt(params, ctx);
  if (m == "prompts/list") return list_prompts();
  if (m == "resources/list") return Json{{"resources", Json::array()}};
  if (m == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (m == "tools/call") return call_tool(params, ctx);
  if (m == "tools/list") return list_tools(current);
  return error_of(kMethodNotFound, m);
}

Outcome McpServer::initialize(const Json& params, RequestContext& ctx) {
  if (!params.is_object()) {
    return error_of(kInvalidParams, fmt::format("invalid type: {}, expected struct InitializeRequestParams",
                                                describe_found(params)));
  }
  const Json* requested = member(params, "protocolVersion");
  // Recorded before the version is judged, so a client asking for an unknown version is recorded
  // too. A context without a peer is still answered, but leaves no session behind for later calls.
  if (ctx.peer) ctx.peer->record_initialize(params);
  Json out = server_info();
  // A known version is echoed: "2025-06-18" comes back as such. For "2023-01-01", or with none
  // given, the answer keeps "2024-11-05" and a warning is logged; the client isn't refused.
  if (requested != nullptr && known_version(*requested)) {
    out["protocolVersion"] = *requested;
  } else {
    log_warn("client requested unsupported protocol version; falling back to server default",
             {{"requested", requested == nullptr     ? std::string("(none)")
                            : requested->is_string() ? requested->get<std::string>()
                                                     : requested->dump()},
              {"default", std::string(kDefaultProtocolVersion)}});
  }
  return out;
}

Outcome McpServer::list_tools(bool current) const {
  const std::optional<std::string> loader = skill_loader();
  const auto table = tool_table();
  Json tools = Json::array();
  // The table is a map by name, so its order is the byte order of the names.
  for (const auto& [name, tool] : table->tools) {
    if (table->disabled.contains(name)) continue;
    // The loader's definition goes out as registered. The others are decorated at listing time, so
    // the stored definitions stay undecorated.
    tools.push_back(loader && *loader == name ? tool.definition : decorate_listed_tool(tool.definition));
  }
  // Asks the snapshot the listing was built from. expansion_tool_name() would fetch the table
  // again and could see a registration made in between.
  const std::string expansion = expand_response_name(
      [&](std::string_view name) { return table->tools.find(name) != table->tools.end(); });
  tools.push_back(expand_response_definition(expansion));
  Json out = Json::object();
  out["tools"] = std::move(tools);
  // Set before handle_request adds the cache directives, which then leave it alone instead of
  // writing "private".
  if (current) out["cacheScope"] = "public";
  return out;
}

Outcome McpServer::list_prompts() const {
  const auto table = prompt_table();
  Json prompts = Json::array();
  for (const auto& [name, prompt] : *table) prompts.push_back(prompt.definition);
  return Json{{"prompts", std::move(prompts)}};
}

Outcome McpServer::get_prompt(const Json& params, RequestContext& ctx) {
  std::string name;
  if (auto refusal = read_name(params, "struct GetPromptRequestParams", name)) return std::move(*refusal);
  // The local pointer keeps the handler alive while it runs, even if the prompt is replaced
  // meanwhile. No lock is held during the run.
  const auto table = prompt_table();
  const auto it = table->find(name);
  if (it == table->end()) {
    Json names = Json::array();
    for (const auto& [n, p] : *table) names.push_back(n);
    return error_of(kInvalidParams, fmt::format("prompt '{}' not found", name),
                    Json{{"available_prompts", std::move(names)}});
  }
  const Json* arguments = member(params, "arguments");
  static const Json kNull;
  try {
    // A handler can't tell absent arguments from an explicit null: both arrive as a JSON null.
    return it->second.handler(arguments == nullptr ? kNull : *arguments, ctx);
  } catch (...) {
    return error_from_exception();
  }
}

// ---- tools/call -----------------------------------------------------------------------------

Outcome McpServer::call_tool(const Json& params, RequestContext& ctx) {
  std::string name;
  if (auto refusal = read_name(params, "struct CallToolRequestParams", name)) return std::move(*refusal);
  std::optional<Json> arguments;
  // An explicit null counts as absent. The arguments are copied because call_registered later
  // takes the response option out of them, and `params` is const.
  if (const Json* a = member(params, "arguments"); a != nullptr && !a->is_null()) arguments = *a;

  const std::string expansion = expansion_tool_name();
  // Holding the shared pointer keeps the session key alive until the call returns; SessionScope
  // and the budgeting step refer to it.
  std::shared_ptr<const ClientInitRecord> session = ctx.peer ? ctx.peer->client_info() : nullptr;
  // A client of the current protocol negotiates in every request's _meta (checked before the
  // method ran) and never sends initialize; its calls belong to one session per connection.
  if (!session && ctx.peer && negotiates_per_request(ctx.meta)) {
    session = ctx.peer->per_request_session(ctx.meta);
  }
  if (!session) return error_of(kInvalidRequest, "initialize is required");
  // Comes before the tool runs, so a session whose skills have expired is seen as having loaded
  // none during this very call.
  session_records_.touch(session->session_key, SessionSkillRecords::Clock::now());

  // A JSON reader keeps the last of a repeated key's values; the text shows both, and which one
  // was meant cannot be told, so such a call is refused.
  const auto* repeated = ctx.extensions ? ctx.extensions->get<line_codec::RepeatedArguments>() : nullptr;
  // The expansion tool has no entry in the table, so it must be handled before the lookup, which
  // would answer "Unknown tool". Its arguments also skip the map check below and go to
  // read_expansion as they are.
  if (name == expansion) {
    if (repeated && (repeated->argument || repeated->nested || repeated->response)) {
      const std::string& key = repeated->argument   ? *repeated->argument
                               : repeated->response ? *repeated->response
                                                    : *repeated->nested;
      return error_of(kInvalidParams, fmt::format("duplicate field `{}`", key));
    }
    return call_expansion(arguments, *session, expansion);
  }
  if (arguments && !arguments->is_object()) {
    return error_of(kInvalidParams,
                    fmt::format("invalid type: {}, expected a map", describe_found(*arguments)));
  }
  const auto table = tool_table();
  ToolCall call{std::move(name), std::move(arguments), std::nullopt};
  if (const auto it = table->tools.find(call.name);
      repeated && it != table->tools.end() && !table->disabled.contains(call.name)) {
    const Json* schema = member(it->second.definition, "inputSchema");
    const std::string key = response_option_key(schema == nullptr ? Json::object() : *schema);
    // A repeated "_response" is a protocol error just when that is the key this tool's schema
    // gives to the response options.
    if (repeated->response && key == "_response") {
      return error_of(kInvalidParams, fmt::format("duplicate field `{}`", *repeated->response));
    }
    // A tool that words its own refusal gets the call with repeated_argument set. For the others,
    // a repeated `path` yields an error result reading "failed to deserialize parameters:
    // duplicate field `path`", and the handler doesn't run.
    const bool own_words = it->second.refuses_repeated_arguments && repeated->argument;
    if (!own_words && (repeated->argument || repeated->nested)) {
      const std::string& field = repeated->argument ? *repeated->argument : *repeated->nested;
      return text_tool_result_json(
          deserialize_failure(fmt::format("duplicate field `{}`", field)).message, true);
    }
    call.repeated_argument = repeated->argument;
  }
  // `table` stays alive in this frame, so the references call_registered takes into it hold even
  // when the tool is removed during the run.
  return call_registered(*table, std::move(call), *session, ctx);
}

Outcome McpServer::call_registered(const ToolTable& table, ToolCall call,
                                   const ClientInitRecord& session, RequestContext& ctx) {
  const auto it = table.tools.find(call.name);
  // A disabled tool is answered exactly like one that was not registered.
  if (it == table.tools.end() || table.disabled.contains(call.name)) {
    return error_of(kInvalidParams, "Unknown tool");
  }
  const RegisteredTool& tool = it->second;
  const Json* schema = member(tool.definition, "inputSchema");
  const std::string key = response_option_key(schema == nullptr ? Json::object() : *schema);
  ResponseOptions options;
  if (call.arguments) {
    if (const auto opt = call.arguments->find(key); opt != call.arguments->end()) {
      // Moved out before the erase, which destroys the entry. From here on the handler, the
      // post-process hook and the budgeting step see the arguments without the option.
      const Json value = std::move(*opt);
      call.arguments->erase(opt);
      try {
        options = read_response_options(value);
      } catch (const InvalidParams& e) {
        // Bad response options are answered with a protocol error, and the handler has not run
        // yet.
        return error_of(kInvalidParams, e.what());
      }
      if (auto refusal = check_response_options(options)) return error_of(kInvalidParams, *refusal);
    }
  }
  // The handler sees the call as const, so its arguments are still there afterwards; no copy
  // is taken. A call that fails for want of memory must not need more to free them.
  Json no_arguments;
  const Json& arguments_json = call.arguments ? *call.arguments : no_arguments;
  const jsonrpc::ReleasedOnExit release_arguments{call.arguments ? *call.arguments : no_arguments};

  ToolResult result;
  std::optional<ErrorObject> failure;
  {
    // The scope closes right after the handler, so the post-process hook and the budgeting step
    // below no longer see this call's session through current_session().
    SessionScope scope(session.session_key);
    try {
      ctx.response = options;
      result = tool.handler(call, ctx);
    } catch (...) {
      failure = error_from_exception();
    }
  }
  if (failure) {
    // Both conditions count. Invalid params with the prefix become an error result and go on
    // through the hook and budgeting below; the same code with other words, or another code with
    // the prefix, is returned as a protocol error.
    if (failure->code != kInvalidParams || !failure->message.starts_with(kDeserializePrefix)) {
      return std::move(*failure);
    }
    result = ToolResult{text_tool_result_json(failure->message, true), true};
  }
  // A result of another kind skips the shape check, the hook and the budget. check_result still
  // sees it later and refuses input_required for an older client.
  if (!result.ordinary) return std::move(result.value);
  if (auto shape = tool_result_shape_error(result.value)) return error_of(kInternalError, *shape);

  try {
    if (options_.post_process) {
      // The preview is made before "_meta" is touched, so the hook sees the result as the tool
      // left it.
      Json preview = options_.post_process(call.name, arguments_json, result.value);
      Json& meta = result.value["_meta"];
      // Covers the null that operator[] creates for a missing "_meta" as well as a value that
      // isn't an object; the latter is replaced. Other members of an existing object are kept.
      if (!meta.is_object()) meta = Json::object();
      meta[std::string(response_budget::kPreviewMetaKey)] = std::move(preview);
    }
    const std::optional<std::string> loader = skill_loader();
    // The loader's result leaves here after receiving its preview but before the store is locked,
    // so it is neither cut nor retained.
    if (loader && *loader == call.name) return std::move(result.value);
    const std::string expansion = expand_response_name(
        [&](std::string_view n) { return table.tools.find(n) != table.tools.end(); });
    // Taken after skill_loader() has released the registry lock, so the two are not held together.
    // The mutex covers the whole budgeting step, including the clock reading.
    std::lock_guard lock(retained_.mutex());
    return budget_tool_result(
        retained_,
        BudgetedCall{call.name, arguments_json, session.session_key, options, expansion},
        std::move(result.value), clock_());
  } catch (...) {
    return error_from_exception();
  }
}

Outcome McpServer::call_expansion(const std::optional<Json>& arguments,
                                  const ClientInitRecord& session, std::string_view expansion_name) {
  try {
    // Absent arguments are read as an empty object, which leaves it to the reader to accept or
    // refuse them. Reading happens before the lock, so malformed arguments don't hold up the
    // store.
    const Expansion expansion = read_expansion(arguments ? *arguments : Json::object());
    std::lock_guard lock(retained_.mutex());
    return answer_expansion(retained_, expansion, session.session_key, expansion_name, clock_());
  } catch (...) {
    return error_from_exception();
  }
}

// ---- notifications and client roots ---------------------------------------------------------

void McpServer::handle_notification(const jsonrpc::Notification& notification, RequestContext& ctx) {
  const auto& workspace = options_.workspace;
  const auto record = ctx.peer ? ctx.peer->client_info() : nullptr;
  // Without a record the client counts as not asking for the current protocol, and the checks on
  // its declared roots decide.
  const bool asks_current = record && record->protocol_version == kCurrentProtocolVersion;
  if (notification.method == "notifications/initialized") {
    log::event(log::Level::Info, log::kServerTarget, "client initialized");
    if (!workspace || !workspace->adopts_client_roots()) return;
    // At this point roots are fetched just for a workspace with no root yet, so one set by the
    // operator or adopted earlier is left alone.
    if (workspace->root_origin() != RootOrigin::None || asks_current) return;
    if (!ctx.peer || !ctx.peer->client_declares_roots()) return;
    fetch_client_roots("initialized", ctx);
    return;
  }
  if (notification.method == "notifications/roots/list_changed") {
    if (!workspace || !workspace->adopts_client_roots()) return;
    // Looser than the rule above: just an operator's root blocks the refresh, so a root adopted
    // from the client earlier may give way to the changed list.
    if (workspace->root_origin() == RootOrigin::Operator || asks_current) return;
    if (ctx.peer && ctx.peer->client_declares_roots() && ctx.peer->client_roots_list_changed()) {
      fetch_client_roots("roots/list_changed", ctx);
      return;
    }
    log_warn("ignoring roots/list_changed from a client that did not advertise roots.listChanged");
  }
}

void McpServer::fetch_client_roots(std::string_view trigger, RequestContext& ctx) {
  const std::string t(trigger);
  if (!ctx.peer) return;
  // Used for the log text alone and cut to whole seconds: 5000 ms reads "5s", 1500 ms reads "1s".
  // The request itself waits for the full value.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.roots_timeout).count();
  // Blocks this thread until the client answers or the timeout passes. No server lock is held
  // meanwhile, so other calls go on.
  PeerReply reply = ctx.peer->request("roots/list", std::nullopt, options_.roots_timeout);
  if (reply.status == PeerReply::Status::TimedOut) {
    log_warn(fmt::format("roots/list ({}) timed out after {}s; continuing without a "
                         "client-advertised root",
                         t, seconds),
             {{"trigger", t}});
    return;
  }
  const auto failed = [&](const std::string& why) {
    log_warn(fmt::format("roots/list ({}) failed: {}; continuing without a client-advertised root",
                         t, why),
             {{"trigger", t}});
  };
  if (reply.status == PeerReply::Status::Failed) return failed(reply.failure);
  if (reply.status == PeerReply::Status::Error) {
    return failed(fmt::format("the client answered error {}: {}", reply.error.code, reply.error.message));
  }
  const Json* roots = member(reply.result, "roots");
  if (roots == nullptr || !roots->is_array()) {
    return failed("the answer holds no list of roots");
  }
  if (roots->empty()) {
    log_warn(fmt::format("client advertised roots but returned none ({})", t), {{"trigger", t}});
    return;
  }
  const auto& workspace = options_.workspace;
  for (const Json& root : *roots) {
    const Json* uri_value = member(root, "uri");
    // A missing "uri", or one that isn't a string, becomes an empty string and takes the same path
    // through root_uri_to_path as the others.
    const std::string uri = uri_value != nullptr && uri_value->is_string() ? uri_value->get<std::string>()
                                                                           : std::string();
    const RootResult parsed = root_uri_to_path(uri);
    if (!parsed.ok) {
      log_warn(fmt::format("skipping client root {}: {}", uri, parsed.text), {{"trigger", t}});
      continue;
    }
    // `text` has two meanings: the path when `ok` is set, the reason for the refusal when it
    // isn't. It is read as a path only after the check above.
    const std::string& path = parsed.text;
    struct stat st {};
    // Has to precede stat, which reads up to the first NUL. A path "/srv/a", NUL, "b" would
    // otherwise be tested as "/srv/a", a different place from the one named.
    if (path.find('\0') != std::string::npos) {
      log_warn(fmt::format("skipping client root {}: cannot resolve {}: {}", uri, path,
                           "the path holds a NUL byte"),
               {{"trigger", t}});
      continue;
    }
    // stat follows symbolic links, so a link to a directory passes the test below, while a
    // dangling link ends here. One bad root doesn't stop the search.
    if (::stat(path.c_str(), &st) != 0) {
      log_warn(fmt::format("skipping client root {}: cannot resolve {}: {}", uri, path,
                           std::strerror(errno)),
               {{"trigger", t}});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      log_warn(fmt::format("skipping client root {}: {} is not a directory", uri, path), {{"trigger", t}});
      continue;
    }
    // Without a workspace no root can be adopted, so the loop ends and the closing warning is
    // logged.
    if (!workspace) break;
    const RootResult adopted = workspace->adopt_client_root(path);
    if (!adopted.ok) {
      log_warn(fmt::format("rejected client root {}: {}", path, adopted.text), {{"trigger", t}});
      continue;
    }
    log::event(log::Level::Info, log::kServerTarget,
               fmt::format("adopted client root {} ({}): {}", path, t, first_line(adopted.text)),
               {{"trigger", t}});
    // The first root the workspace accepts ends the search, so the order of the client's list
    // decides and later entries aren't examined.
    return;
  }
  // Reached when every root was skipped or rejected, or when there is no workspace to offer them
  // to.
  log_warn(fmt::format("no client-advertised root could be adopted ({}); the workspace is unchanged", t),
           {{"trigger", t}});
}

}  // namespace tovlex::quillet
