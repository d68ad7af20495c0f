// The agent envelope's navigation, the preview rewrite for a shell, the shrink order and the
// retention paths, on small hand-made values.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/agent_response/cache.h"
#include "cli/agent_response/envelope.h"
#include "cli/agent_response/presentation.h"
#include "cli/dispatch.h"
#include "engine/util/temp_dir.h"

namespace tovlex::cli::agent_response {
namespace {

namespace fs = std::filesystem;

// Keeps the order in which the targets are listed, so the comparisons below check order as well as
// content.
std::vector<std::string> target_pointers(const Json& navigation) {
  std::vector<std::string> out;
  for (const Json& t : navigation["observed_value_targets"]) out.push_back(t["json_pointer"]);
  return out;
}

TEST(Navigation, ObservedValueTargetTable) {
  // Each pointer starts with the row and column, and then goes down to the scalars. Empty lists
  // and maps add no target. In map keys "~" is written ~0 and "/" is written ~1, so a/b~c becomes
  // a~1b~0c. In the deep case the pointer has row, column and six further steps, and so ends at
  // the innermost list [1] instead of the scalar inside it.
  struct Case {
    const char* name;
    Json rows;
    std::vector<std::string> want;
  } cases[] = {
      {"scalars; a third row is never walked", Json::parse("[[1,2,3],[4],[5]]"),
       {"/rows/0/0", "/rows/0/1", "/rows/0/2", "/rows/1/0"}},
      {"nested lists; an empty list adds nothing", Json::parse("[[[1,[2,3],[]]]]"),
       {"/rows/0/0/0", "/rows/0/0/1/0", "/rows/0/0/1/1"}},
      {"map members escaped", Json::parse(R"([[{"a/b~c":1,"b":{}}]])"), {"/rows/0/0/a~1b~0c"}},
      {"seven levels deep stops at the list found at depth 6",
       Json::parse("[[" + std::string(7, '[') + "1" + std::string(7, ']') + "]]"),
       {"/rows/0/0/0/0/0/0/0/0"}},
      {"no rows", Json::array(), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> columns;
    // The row total is an argument of its own, separate from the rows. Here the two agree.
    EXPECT_EQ(target_pointers(navigation_directory(columns, c.rows, c.rows.size())), c.want)
        << c.name;
  }
  Json wide = Json::array({Json::array()});
  // Twenty scalars exceed the cap of 16 targets. The first row uses it up at index 15, so the
  // second row gets no target although it would otherwise be walked.
  for (int i = 0; i < 20; ++i) wide[0].push_back(i);
  wide.push_back(Json::array({1}));
  const auto pointers = target_pointers(navigation_directory({}, wide, 2));
  // ASSERT and not EXPECT, because calling back() on an empty vector is undefined.
  ASSERT_EQ(pointers.size(), 16u);
  EXPECT_EQ(pointers.back(), "/rows/0/15");
}

TEST(Navigation, ColumnsAreCountedAndCut) {
  std::vector<std::string> columns;
  for (int i = 0; i < 30; ++i) columns.push_back("c" + std::to_string(i));
  // The two-byte character sits past the cut, so the expected name is simply its first 128 x's.
  columns[0] = std::string(199, 'x') + "\xc3\xa9";  // 200 characters, 201 bytes
  const Json nav = navigation_directory(columns, Json::array(), 0);
  // The count stays the true total while the list is cut: 30 columns, 24 names listed, 30 - 24 = 6
  // reported as omitted.
  EXPECT_EQ(nav["available"]["column_count"], 30);
  EXPECT_EQ(nav["available"]["columns"].size(), 24u);
  EXPECT_EQ(nav["available"]["columns"][0], std::string(128, 'x'));
  EXPECT_EQ(nav["omissions"]["column_names"], 6);
  // These numbers hold with no rows at all, so the fixed targets and sections do not depend on the
  // data.
  EXPECT_EQ(nav["targets"].size(), 4u);
  EXPECT_EQ(nav["available"]["sections"].size(), 7u);
}

TEST(Navigation, FailureEnvelopeShape) {
  // The message contains colons to show that it stays one error and is not split into several.
  const Json f = failure_envelope("A: B: C", "MATCH (n) RETURN n LIMIT 3", "g.tvx");
  EXPECT_EQ(f["diagnostics"], Json::parse(R"({"errors":[{"message":"A: B: C"}]})"));
  EXPECT_EQ(f["coverage"]["literal_limit_status"], "operation_failed");
  // The limit is read from the query text, so it is reported even though the operation failed.
  EXPECT_EQ(f["coverage"]["query_literal_limits"], Json::array({3}));
  EXPECT_EQ(f["operation"]["mutation"], nullptr);
  EXPECT_EQ(f["representation"]["text_kind"], "error");
  EXPECT_EQ(f["representation"]["text_complete"], true);
  EXPECT_EQ(f["identity"]["steering"], Json::array());
  EXPECT_EQ(f["navigation"]["targets"].size(), 4u);
  // Pins the number of top-level fields, so adding or dropping one must be a deliberate change
  // here too.
  EXPECT_EQ(f.size(), 10u);
}

TEST(Presentation, ExpandCommandTable) {
  const std::string h = "tvr_" + std::string(32, 'a');
  // Builds a step in the form expand_command reads: a tool name with its arguments as JSON.
  const auto step = [](const char* args) {
    return Json{{"arguments", Json::parse(args)}, {"name", "expand_cli_response"}};
  };
  // The first two rows have identical arguments and differ only in key: the byte limit is printed
  // for full_result and left out for selected_value. An empty path and a zero offset are left out
  // as well, and full mode becomes its own flag.
  struct Case {
    const char* key;
    const char* arguments;
    std::string want;
  } cases[] = {
      {"selected_value", R"({"path":"/rows/3","response":{"mode":"bounded","max_bytes":8192}})",
       "tovlex response expand " + h + " --path /rows/3"},
      {"full_result", R"({"path":"/rows/3","response":{"mode":"bounded","max_bytes":8192}})",
       "tovlex response expand " + h + " --path /rows/3 --response-max-bytes 8192"},
      {"full_result", R"({"path":"","offset":0,"response":{"mode":"full"}})",
       "tovlex response expand " + h + " --response-full"},
      {"page", R"({"path":"/a~1b c","offset":12,"response":{"mode":"bounded"}})",
       "tovlex response expand " + h + " --path '/a~1b c' --offset 12"},
      {"page", R"({"path":"/it's"})", "tovlex response expand " + h + " --path '/it'\\''s'"},
  };
  for (const Case& c : cases) {
    // In the last case the quote in it's closes the quoted string, follows as an escaped quote,
    // and opens the string again.
    EXPECT_EQ(expand_command(h, c.key, step(c.arguments)), c.want) << c.key << " " << c.arguments;
  }
  // Slash, colon, underscore, hyphen and dot need no quotes, so common pointers stay readable. A
  // non-ASCII letter is quoted.
  EXPECT_EQ(shell_quote("/rows/0:x_y-z.w"), "/rows/0:x_y-z.w");
  EXPECT_EQ(shell_quote("\xc3\xa9"), "'\xc3\xa9'");
  EXPECT_EQ(domain_target("p", "/rows/2", 0, h)["command"],
            "tovlex response expand " + h + " --path /rows/2 --response-max-bytes 4096");
}

// Row i holds the single value i, so a selected row can be recognised by its content. The row
// count also sets the size: 3 rows fit the default response limit and 3000 do not.
Json rows_envelope(std::size_t rows) {
  Json r = Json::array();
  for (std::size_t i = 0; i < rows; ++i) r.push_back(Json::array({i}));
  return Json{{"navigation", navigation_directory({"i"}, r, rows)}, {"rows", r}};
}

// The budget is JSON serialised into the text of the first content item, so a rewrite has to parse
// that text, change it and write it back. Of the two next steps one is a tool call and the other a
// plain string.
Json preview_document() {
  const Json preview = {{"response_budget",
                         {{"result_id", "r1"},
                          {"next", {{"full_result", {{"arguments", {{"path", ""}, {"response", {{"mode", "full"}}}}},
                                                     {"name", "expand_cli_response"}}},
                                    {"inspect", "text"}}}}}};
  Json doc = tool_result(Json::object(), false);
  doc["content"][0]["text"] = preview.dump();
  return doc;
}

TEST(Presentation, LateRowCommand) {
  const std::string h = "tvr_" + std::string(32, 'b');
  struct Case {
    std::size_t rows;
    std::optional<std::string> late;
  } cases[] = {{16, std::nullopt}, {17, "/rows/16"}, {100, "/rows/37"}};
  // With 16 rows no late row is offered. With 17 it is the last one, index 16, and with 100 it is
  // index 37, so the late row is not always the last.
  for (const Case& c : cases) {
    const Json out = present_retained_preview(preview_document(), h, rows_envelope(c.rows));
    const Json budget = Json::parse(out["content"][0]["text"].get<std::string>())["response_budget"];
    // The placeholder id r1 must give way to the handle, because that is what the printed commands
    // refer to.
    EXPECT_EQ(budget["result_id"], h);
    EXPECT_EQ(budget["next"]["full_result"], "tovlex response expand " + h + " --response-full");
    // A step that is already a plain string is left as it is; only the tool call becomes a command
    // line.
    EXPECT_EQ(budget["next"]["inspect"], "text");
    // An optional makes the absence of a late row comparable with nullopt.
    std::optional<std::string> late;
    for (const Json& d : budget["domain_commands"]) {
      if (d["purpose"] == "inspect a late positional row") late = d["json_pointer"];
    }
    EXPECT_EQ(late, c.late) << c.rows;
  }
  // A result that fitted is not a preview and passes through.
  const Json plain = tool_result(Json::object(), false);
  EXPECT_EQ(present_retained_preview(plain, h, rows_envelope(3)), plain);
}

TEST(Presentation, JsonlRetentionReportMeasuresItself) {
  // Two blocks of 20000 bytes are each larger than the default limit of 16384. Dropping coverage
  // and cutting the commands from five to one still leaves keep, so the result stays over the
  // limit and has to say so.
  Json budget = {{"domain_commands", Json::array()}, {"result_id", "x"}};
  for (int i = 0; i < 5; ++i) budget["domain_commands"].push_back(std::string(1000, 'd'));
  budget["coverage"] = std::string(20000, 'c');
  budget["keep"] = std::string(20000, 'k');  // not droppable
  Json doc = {{"content", Json::array({Json{{"text", Json{{"response_budget", budget}}.dump()},
                                             {"type", "text"}}})}};
  const Json out = finish_jsonl_response(doc, "query", nullptr, ResponseControls{});
  const Json kept = Json::parse(out["content"][0]["text"].get<std::string>())["response_budget"];
  EXPECT_FALSE(kept.contains("coverage"));
  EXPECT_EQ(kept["domain_commands"].size(), 1u);
  // The reported size covers the document including the report itself, so the digits of this
  // number count towards its own value.
  EXPECT_EQ(out["retention"]["actual_bytes"], json_byte_len(out));
  EXPECT_EQ(out["retention"]["budget_exceeded"], true);
  EXPECT_EQ(out["op"], "query");

  ResponseControls full;
  full.mode = quillet::ResponseMode::Full;
  const Json id = 5;
  const Json whole = finish_jsonl_response(doc, "query", &id, full);
  // Full mode adds just op and id: nothing is dropped and no retention report is attached. The id
  // is passed by pointer, which was null in the call above.
  EXPECT_EQ(whole.size(), doc.size() + 2);
  EXPECT_EQ(whole["id"], 5);
}

TEST(Retention, FitsUnchangedOrStoredOrWarned) {
  TempDir tmp;
  const std::string dir = tmp.child("cache");
  const Json small = rows_envelope(3);
  // A result that fits is returned as it would be without a cache.
  const Json fitted = retain_and_present(dir, "ns", small, false, ResponseControls{});
  EXPECT_EQ(fitted, tool_result(small, false));
  EXPECT_FALSE(fs::exists(dir));  // nothing stored, the cache not even made

  const Json large = rows_envelope(3000);
  const Json bounded = retain_and_present(dir, "ns", large, false, ResponseControls{});
  EXPECT_LE(json_byte_len(bounded), 16384u);
  // The optional is dereferenced unchecked, which relies on the large result having been turned
  // into a preview that carries an id.
  const std::string handle = *preview_result_id(bounded);
  EXPECT_TRUE(is_valid_handle(handle));
  // The store keeps the complete envelope, not the shortened preview, so later expansions can
  // reach every row.
  EXPECT_EQ(read_record(lock_cache(dir), handle + ".json")->envelope, large);

  ResponseControls full;
  full.mode = quillet::ResponseMode::Full;
  // Asking for full mode lifts the limit, and the large result comes back unshortened.
  EXPECT_EQ(retain_and_present(dir, "ns", large, false, full), tool_result(large, false));

  const std::string open_dir = tmp.child("open");
  ::mkdir(open_dir.c_str(), 0755);
  ::chmod(open_dir.c_str(), 0755);
  // A failure to store must not lose the outcome of an operation that has already run. The whole
  // result is returned, above max_bytes, with a warning in place of a handle.
  const Json warned = retain_and_present(open_dir, "ns", large, false, ResponseControls{});
  EXPECT_EQ(warned["retention"],
            Json({{"complete", true},
                  {"max_bytes", 16384},
                  {"retained", false},
                  {"warning", "Result could not be retained: cache path is accessible by another "
                              "user: " + open_dir + ". The operation succeeded and was not rerun."}}));
  EXPECT_EQ(warned["structuredContent"], large);
}

TEST(Expansion, RefusalsAndPages) {
  TempDir tmp;
  const std::string dir = tmp.child("cache");
  const Json large = rows_envelope(3000);
  // The record's age counts from the second it was stored: retain again if a second boundary
  // fell between the clock reads, so `now` is exactly that second.
  std::string handle;
  std::uint64_t now = 0;
  // Each pass stores the result again and keeps the newest handle. Without an exact creation
  // second, the 599 and 600 second checks at the end could be off by one.
  for (;;) {
    now = unix_now_seconds();
    handle = *preview_result_id(retain_and_present(dir, "ns", large, false, {}));
    if (unix_now_seconds() == now) break;
  }
  ResponseControls full;
  full.mode = quillet::ResponseMode::Full;
  // One below the smallest accepted limit of 4096.
  ResponseControls tiny;
  tiny.max_bytes = 4095;
  ResponseControls both = full;
  both.max_bytes = 5000;
  // Returns the refusal text for one expansion. The time is a parameter so that the expiry case
  // can share it with the table.
  const auto failure = [&](std::string_view h, std::string_view path, std::uint64_t offset,
                           const ResponseControls& c, std::uint64_t at) -> std::string {
    try {
      expand_retained_at(dir, h, path, offset, c, at);
    } catch (const CliError& e) {
      return e.text();
    }
    return "<no error>";
  };
  // The handle of A's is malformed because hex digits must be lowercase, while the handle of 0's
  // is well formed but unknown, and the two get different messages. A pointer without its leading
  // slash is answered like one that finds nothing. There are 3000 rows, so 3001 is the first
  // offset refused.
  struct Case {
    std::string handle;
    std::string path;
    std::uint64_t offset;
    ResponseControls controls;
    std::string want;
  } cases[] = {
      {handle, "", 0, tiny, "max_bytes must be at least 4096"},
      {handle, "", 0, both, "full mode cannot also specify max_bytes"},
      {"tvr_" + std::string(32, 'A'), "", 0, {}, "invalid result handle"},
      {"tvr_" + std::string(32, '0'), "", 0, {},
       "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun"},
      {handle, "/nothing", 0, {}, "No value at that JSON Pointer"},
      {handle, "rows", 0, {}, "No value at that JSON Pointer"},
      {handle, "/rows", 3001, {}, "offset is beyond the selected value"},
      {handle, "/rows", 5, full, "full mode requires offset 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.handle, c.path, c.offset, c.controls, now), c.want) << c.path;
  }
  // Offset equal to the length is a page; the record survives every refusal.
  EXPECT_NO_THROW(expand_retained_at(dir, handle, "/rows", 3000, {}, now));
  // The selected row is serialised by itself, without the envelope around it.
  const Json row = expand_retained_at(dir, handle, "/rows/3", 0, full, now);
  EXPECT_EQ(row["content"][0]["text"], "[3]");
  // The empty path selects the whole envelope, so full mode gives back the same answer an
  // unlimited call would have given.
  EXPECT_EQ(expand_retained_at(dir, handle, "", 0, full, now), tool_result(large, false));
  // 599 seconds is the last age at which the record can be read; one second later it has expired.
  EXPECT_NO_THROW(expand_retained_at(dir, handle, "", 0, {}, now + 599));
  EXPECT_EQ(failure(handle, "", 0, {}, now + 600),
            "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun");
  // Expansion was the only call made at the expired time, so the file was removed by that call and
  // not by a later store.
  EXPECT_FALSE(fs::exists(dir + "/entries/" + handle + ".json"));
}

}  // namespace
}  // namespace tovlex::cli::agent_response
