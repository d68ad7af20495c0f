/*
 * Wraps a query envelope in a tool-result document, fits it to a byte budget, and turns the
 * preview of an oversized one into something a shell user can act on. The preview travels as JSON
 * text inside the document's first content entry, so the steps here parse that text, change it and
 * write it back before measuring the whole document. Retaining runs in this order: build a page,
 * store the envelope on disk under a handle, put the handle and commands into the preview, shrink,
 * and retry with a smaller page if it is still too long. Expanding reads the envelope back,
 * rebuilds an in-process store entry from it, and answers the requested page from that.
 */
#include "cli/agent_response/presentation.h"

#include <fmt/format.h>

#include "cli/agent_response/cache.h"
#include "cli/agent_response/envelope.h"
#include "cli/dispatch.h"
#include "quillet/retained.h"

namespace tovlex::cli::agent_response {

namespace {

namespace rb = quillet::response_budget;

// The first content text of a document, when there is one.
template <class J>
J* first_text(J& document) {
  // Each level is checked before it is entered, so a document of another shape gives null rather
  // than an exception. The pointer refers into the document itself: shrink_preview and
  // present_retained_preview write the new preview through it.
  if (!document.is_object()) return nullptr;
  const auto content = document.find("content");
  if (content == document.end() || !content->is_array() || content->empty()) return nullptr;
  J& first = (*content)[0];
  if (!first.is_object()) return nullptr;
  const auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return nullptr;
  return &*text;
}

Json parse_or_discarded(const std::string& text) {
  // With exceptions off, text that is not JSON yields a discarded value, so callers must test
  // is_discarded() before using the result.
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::uint64_t> non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // A JSON number may be held as unsigned or as signed, so both forms are tried. A held 5 gives 5
  // either way, while -5, 3.0 and "5" give nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

const Json* member(const Json& v, const char* name) {
  // Null stands for both a missing member and a value that is not an object. The pointer refers
  // into the argument, so it must not outlive it.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// The budget of the controls in bytes.
std::uint64_t budget_of(const ResponseControls& controls) { return controls.effective_max_bytes(); }

// Appends the domain commands of one navigation list.
void add_domain_commands(const Json* list, std::string_view handle, Json& out) {
  if (list == nullptr || !list->is_array()) return;
  for (const Json& entry : *list) {
    const Json* pointer = member(entry, "json_pointer");
    // An entry without a text pointer is skipped, as no command can address it; a missing purpose
    // or offset falls back to a default instead.
    if (pointer == nullptr || !pointer->is_string()) continue;
    const Json* purpose = member(entry, "purpose");
    const std::string purpose_text = purpose != nullptr && purpose->is_string()
                                         ? purpose->get<std::string>()
                                         : std::string("inspect observed value");
    const std::uint64_t offset = non_negative(member(entry, "offset")).value_or(0);
    out.push_back(domain_target(purpose_text, pointer->get_ref<const std::string&>(), offset, handle));
  }
}

// Sets the retention report's actual_bytes to the length of the response as written, the
// number's own digits included.
void settle_actual_bytes(Json& response) {
  Json& retention = response["retention"];
  // Writing the number changes the length it reports, so the loop repeats until both agree. If the
  // response is 998 bytes with the single digit 0, storing 998 makes it 1000, storing 1000 makes
  // it 1001, and storing 1001 leaves it at 1001. The digit count never shrinks on the way, which
  // is why the loop ends.
  retention["actual_bytes"] = 0;
  while (true) {
    const std::uint64_t measured = json_byte_len(response);
    if (retention["actual_bytes"].get<std::uint64_t>() == measured) return;
    retention["actual_bytes"] = measured;
  }
}

}  // namespace

Json tool_result(const Json& envelope, bool is_error) {
  Json out = Json::object();
  // These fixed words are not JSON, so preview_result_id finds no id in a document whose text was
  // not replaced by a preview.
  out["content"] = Json::array(
      {Json{{"text", is_error ? "Cypher operation failed" : "Cypher result"}, {"type", "text"}}});
  out["isError"] = is_error;
  out["structuredContent"] = envelope;
  return out;
}

std::optional<std::string> preview_result_id(const Json& document) {
  // An id is reported only when the first text parses as JSON and carries a text
  // response_budget.result_id. retain_and_present takes a missing id to mean that the page can be
  // returned without touching the cache.
  const Json* text = first_text(document);
  if (text == nullptr) return std::nullopt;
  const Json preview = parse_or_discarded(text->get_ref<const std::string&>());
  if (preview.is_discarded()) return std::nullopt;
  const Json* budget = member(preview, "response_budget");
  const Json* id = budget != nullptr ? member(*budget, "result_id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string shell_quote(std::string_view text) {
  // An empty text starts as not plain: unquoted it would vanish from the command line, so it comes
  // out as ''.
  bool plain = !text.empty();
  for (unsigned char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!safe) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and the quoting opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string expand_command(std::string_view handle, std::string_view step_key, const Json& step) {
  const Json* arguments = member(step, "arguments");
  std::string out = "tovlex response expand " + shell_quote(handle);
  if (arguments != nullptr) {
    const Json* path = member(*arguments, "path");
    // An empty path and a zero offset get no flag, which keeps the command short; every byte here
    // counts against the budget of the preview.
    if (path != nullptr && path->is_string() && !path->get_ref<const std::string&>().empty()) {
      out += " --path " + shell_quote(path->get_ref<const std::string&>());
    }
    if (const auto offset = non_negative(member(*arguments, "offset")); offset && *offset > 0) {
      out += fmt::format(" --offset {}", *offset);
    }
    // The selected_value step gets no response flags. For other steps full mode wins over
    // max_bytes, and a step with neither gets no size flag.
    if (step_key != "selected_value") {
      const Json* response = member(*arguments, "response");
      const Json* mode = response != nullptr ? member(*response, "mode") : nullptr;
      if (mode != nullptr && mode->is_string() && mode->get<std::string>() == "full") {
        out += " --response-full";
      } else if (const auto max = non_negative(response != nullptr ? member(*response, "max_bytes")
                                                                   : nullptr)) {
        out += fmt::format(" --response-max-bytes {}", *max);
      }
    }
  }
  return out;
}

Json domain_target(std::string_view purpose, std::string_view json_pointer, std::uint64_t offset,
                   std::string_view handle) {
  // The step has the same shape as the expansions proposed in a preview, so expand_command serves
  // both. For the handle abc, the pointer /rows/19 and offset 0 it gives tovlex response expand
  // abc --path /rows/19, followed by --response-max-bytes with kTargetMaxBytes.
  const Json step = {{"arguments",
                      {{"offset", offset},
                       {"path", json_pointer},
                       {"response", {{"max_bytes", kTargetMaxBytes}, {"mode", "bounded"}}},
                       {"result_id", handle}}}};
  return Json{{"command", expand_command(handle, "domain_target", step)},
              {"json_pointer", json_pointer},
              {"offset", offset},
              {"purpose", purpose}};
}

Json present_retained_preview(Json document, std::string_view handle, const Json& envelope) {
  Json* text = first_text(document);
  if (text == nullptr) return document;
  Json preview = parse_or_discarded(text->get_ref<const std::string&>());
  // A first text that is not JSON is no preview, so the document goes back untouched.
  if (preview.is_discarded()) return document;
  if (preview.is_object() && preview.contains("response_budget")) {
    Json& budget = preview["response_budget"];
    budget["result_id"] = handle;
    if (auto next = budget.find("next"); next != budget.end() && next->is_object()) {
      // Only steps that name kExpansionName become command strings; other entries of next keep
      // their form. The key is passed on because expand_command treats selected_value differently.
      for (auto it = next->begin(); it != next->end(); ++it) {
        const Json* name = member(it.value(), "name");
        if (name != nullptr && name->is_string() && name->get<std::string>() == kExpansionName) {
          it.value() = expand_command(handle, it.key(), it.value());
        }
      }
    }
    // The order of this list is its priority, because shrink_preview drops commands from the end:
    // navigation targets come first, then the late row, and observed values are the first to go.
    Json commands = Json::array();
    const Json* navigation = member(envelope, "navigation");
    add_domain_commands(navigation != nullptr ? member(*navigation, "targets") : nullptr, handle,
                        commands);
    if (const Json* rows = member(envelope, "rows"); rows != nullptr && rows->is_array() &&
                                                     rows->size() > 16) {
      // The index stays within the array and is at most 37: 20 rows give /rows/19, and 100 rows
      // give /rows/37.
      const std::size_t late = std::min<std::size_t>(rows->size() - 1, 37);
      commands.push_back(
          domain_target("inspect a late positional row", fmt::format("/rows/{}", late), 0, handle));
    }
    add_domain_commands(navigation != nullptr ? member(*navigation, "observed_value_targets") : nullptr,
                        handle, commands);
    budget["domain_commands"] = std::move(commands);
  }
  *text = dump_compact(preview);
  return document;
}

std::uint64_t json_byte_len(const Json& value) { return rb::serialized_len(value); }

// Works as far as it can and reports nothing: the document may still be over max_bytes on return,
// so callers measure it again.
void shrink_preview(Json& document, std::uint64_t max_bytes, std::size_t minimum_domain_commands) {
  Json* text = first_text(document);
  if (text == nullptr) return;
  Json preview = parse_or_discarded(text->get_ref<const std::string&>());
  if (preview.is_discarded()) return;
  // Looked up afresh on each use, and null when the preview has no response_budget object, in
  // which case nothing can be removed.
  const auto budget = [&]() -> Json* {
    if (!preview.is_object()) return nullptr;
    const auto it = preview.find("response_budget");
    return it != preview.end() && it->is_object() ? &*it : nullptr;
  };
  static constexpr const char* kOptional[] = {"content_overview", "metadata_overview",
                                              "tail_excerpt",     "scope",
                                              "selection",        "tool",
                                              "coverage"};
  // The size is tested before each removal, so members go one at a time in the listed order and
  // only while the document is too long. The text must be written back first, since the document
  // is measured with the preview as an escaped string inside it.
  for (const char* name : kOptional) {
    *text = dump_compact(preview);
    if (json_byte_len(document) <= max_bytes) return;
    if (Json* b = budget()) b->erase(name);
  }
  *text = dump_compact(preview);
  // The last member may have been erased after the final test above, hence the fresh write before
  // this loop. From here whole commands are dropped from the end, and minimum_domain_commands of
  // them are kept even if the budget is missed.
  while (json_byte_len(document) > max_bytes) {
    Json* b = budget();
    if (b == nullptr) return;
    const auto commands = b->find("domain_commands");
    if (commands == b->end() || !commands->is_array() ||
        commands->size() <= minimum_domain_commands) {
      return;
    }
    commands->erase(commands->size() - 1);
    *text = dump_compact(preview);
  }
}

Json finish_jsonl_response(Json response, std::string_view op, const Json* id,
                           const ResponseControls& controls) {
  // op and id go in before anything is measured, because they count against the budget too.
  response["op"] = op;
  if (id != nullptr) response["id"] = *id;
  if (controls.mode == quillet::ResponseMode::Full) return response;
  const std::uint64_t budget = budget_of(controls);
  // One domain command is kept here, fewer than the kPresentedDomainCommands that
  // retain_and_present keeps, so a preview that already fitted can give up more to make room for
  // op and id.
  shrink_preview(response, budget, 1);
  if (json_byte_len(response) <= budget) return response;
  response["retention"] = Json{{"budget_exceeded", true},
                               {"complete", false},
                               {"max_bytes", budget},
                               {"warning",
                                "Mandatory JSONL op/id fields and retrieval guidance cannot fit the "
                                "requested budget; this response preserves them intact."}};
  // Must come last: any member added afterwards would make actual_bytes wrong.
  settle_actual_bytes(response);
  return response;
}

// ---- retention -----------------------------------------------------------------------------

Json bounded_result(quillet::RetainedResultStore& store, const Json& identity, Json value,
                    const ResponseControls& controls) {
  // kExpansionName given here is the name present_retained_preview looks for in the proposed
  // steps, so both must use the same constant.
  const quillet::BudgetedCall call{kCliToolName, identity, kCliOwner, controls, kExpansionName};
  return quillet::budget_tool_result(store, call, std::move(value),
                                     quillet::RetainedResultStore::Clock::now());
}

Json retain_and_present(const std::string& cache_dir, const std::string& namespace_,
                        const Json& envelope, bool is_failure, const ResponseControls& controls) {
  return retain_and_present([&] { return cache_dir; }, namespace_, envelope, is_failure, controls);
}

Json retain_and_present(const std::function<std::string()>& cache_dir,
                        const std::string& namespace_, const Json& envelope, bool is_failure,
                        const ResponseControls& controls) {
  const Json identity = {{"namespace", namespace_}};
  // The result is handed to the budget whole (a large one is not copied again): the page it
  // gives at the caller's budget is also the first page tried below once the result is kept.
  Json page;
  {
    // This store lives only for this block. Its id is used just to learn that a preview was made;
    // the on-disk handle takes its place below.
    quillet::RetainedResultStore store;
    page = bounded_result(store, identity, tool_result(envelope, is_failure), controls);
  }
  if (!preview_result_id(page)) return page;
  const std::uint64_t budget = budget_of(controls);
  std::string handle;
  try {
    CacheSettings settings;
    // The directory is asked for inside the try, so a CliError from finding it is handled like one
    // from storing the record: the whole result is returned, over budget, with a warning.
    settings.dir = cache_dir();
    handle = store_record(settings, namespace_, envelope);
  } catch (const CliError& e) {
    Json whole = tool_result(envelope, is_failure);
    whole["retention"] = Json{
        {"complete", true},
        {"max_bytes", budget},
        {"retained", false},
        {"warning", fmt::format("Result could not be retained: {}. The operation succeeded and "
                                "was not rerun.",
                                e.chain().front())}};
    return whole;
  }
  // The handle and the commands can make a page longer than the budget it was built for. The page
  // budget is therefore lowered by the excess and the page rebuilt, while the result is still
  // judged against the caller's budget.
  std::uint64_t inner = budget;
  Json final_doc;
  while (true) {
    final_doc = present_retained_preview(std::move(page), handle, envelope);
    shrink_preview(final_doc, budget, kPresentedDomainCommands);
    const std::uint64_t size = json_byte_len(final_doc);
    if (size <= budget) return final_doc;
    // A page already built at the smallest budget cannot be made smaller, so the loop ends here
    // and the excess is reported instead.
    if (inner == rb::kMinMaxBytes) break;
    const std::uint64_t over = size - budget;
    // With a page budget of 8192 and an excess of 808 the next try uses 7384. The test over >=
    // inner comes first so that the unsigned subtraction cannot wrap. As the excess is at least 1,
    // each try is smaller until the floor is reached.
    inner = over >= inner || inner - over <= rb::kMinMaxBytes ? rb::kMinMaxBytes : inner - over;
    // bounded_result needs a new and empty store, so each try gets its own. page was moved from
    // above and is assigned again before its next use.
    quillet::RetainedResultStore store;
    ResponseControls page_controls;
    page_controls.max_bytes = inner;
    page = bounded_result(store, identity, tool_result(envelope, is_failure), page_controls);
  }
  final_doc["retention"] = Json{{"budget_exceeded", true},
                                {"complete", false},
                                {"max_bytes", budget},
                                {"warning",
                                 "Executable retrieval commands cannot fit the requested budget; "
                                 "this preview is returned intact."}};
  settle_actual_bytes(final_doc);
  return final_doc;
}

// ---- expansion -----------------------------------------------------------------------------

Json expand_retained_at(const std::string& cache_dir, std::string_view handle,
                        std::string_view path, std::uint64_t offset,
                        const ResponseControls& controls, std::uint64_t now) {
  // The options and the handle are checked before the cache is locked or a record name is derived
  // from the handle.
  if (auto refusal = quillet::check_response_options(controls)) throw CliError(*refusal);
  validate_handle(handle);
  CacheSettings settings;
  settings.dir = cache_dir;
  std::optional<Record> record;
  {
    // The lock covers the sweep, the read and the removal, so they act as one step on the cache.
    // The record is kept outside the block and the page is built after the lock is released.
    const CacheLock lock = lock_cache(cache_dir);
    sweep_cache(lock, settings, now);
    const std::string name = record_name(handle);
    record = read_record(lock, name);
    // A creation time later than now counts as age 0; a plain unsigned subtraction would wrap to a
    // huge age and expire the record. A record whose age equals time_to_live is already expired.
    if (record && (now > record->created_at_unix_seconds ? now - record->created_at_unix_seconds : 0) >=
                      settings.time_to_live) {
      remove_record(lock, name);
      record.reset();
    }
  }
  if (!record) {
    throw CliError(
        "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun");
  }
  // The error flag is worked out again from the envelope, so the rebuilt document carries the
  // matching isError value.
  const Json* kind = record->envelope.is_object()
                         ? quillet::response_budget::resolve_pointer(record->envelope,
                                                                     "/representation/text_kind")
                         : nullptr;
  const bool is_error = kind != nullptr && kind->is_string() && kind->get<std::string>() == "error";
  quillet::RetainedResultStore store;
  ResponseControls smallest;
  // The smallest budget is used to make the result enter the new store; this view serves only to
  // supply the in-process id. The caller's own controls apply to the expansion below.
  smallest.max_bytes = rb::kMinMaxBytes;
  const Json view = bounded_result(store, Json{{"namespace", record->namespace_}},
                                   tool_result(record->envelope, is_error), smallest);
  const std::optional<std::string> id = preview_result_id(view);
  // Without an id or a store entry there is nothing to page through, for instance when the whole
  // result fits the smallest budget.
  if (!id || store.find(kCliOwner, *id) == nullptr) {
    throw CliError("retained result no longer requires expansion");
  }
  quillet::Expansion expansion;
  expansion.result_id = *id;
  expansion.path = std::string(path);
  expansion.offset = offset;
  expansion.response = controls;
  Json page;
  try {
    page = quillet::answer_expansion(store, expansion, kCliOwner, kExpansionName,
                                     quillet::RetainedResultStore::Clock::now());
  } catch (const quillet::InvalidParams& e) {
    // Turned into a CliError so that a bad path or offset reaches the caller as the same type as
    // the other refusals here.
    throw CliError(e.what());
  }
  // The store and its id end with this call, so the page must name the on-disk handle for
  // follow-up commands to work.
  return present_retained_preview(std::move(page), handle, record->envelope);
}

Json expand_retained(const std::string& cache_dir, std::string_view handle, std::string_view path,
                     std::uint64_t offset, const ResponseControls& controls) {
  // Both checks run before the clock is read and again in expand_retained_at, which can also be
  // called directly.
  if (auto refusal = quillet::check_response_options(controls)) throw CliError(*refusal);
  validate_handle(handle);
  return expand_retained_at(cache_dir, handle, path, offset, controls, unix_now_seconds());
}

Json expansion_failure_document(std::string_view message) {
  // The text is fixed; the cause appears only in structuredContent, as the single entry of
  // diagnostics.errors.
  return Json{{"content", Json::array({Json{{"text", "Retained response expansion failed"},
                                            {"type", "text"}}})},
              {"isError", true},
              {"structuredContent",
               {{"diagnostics", {{"errors", Json::array({Json{{"message", message}}})}}},
                {"kind", "response_error"},
                {"schema_version", 1}}}};
}

}  // namespace tovlex::cli::agent_response
