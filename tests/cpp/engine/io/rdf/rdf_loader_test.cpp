/*
 * Runs load_rdf on small files written to a temporary directory and checks the report, the error
 * kind and text, and the state of the graph afterwards. The order of checks is pinned down too:
 * first the graph, then the file extension, then opening the file, then reading it. Failed or
 * cancelled reads must leave the graph as it was, so the tests look at the graph as well as at the
 * returned error.
 */
#include "engine/io/rdf/loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/open_graph.h"
#include "engine/util/temp_dir.h"

namespace tovlex::rdf {
namespace {

// Truncation lets a test replace a broken file with a good one under the same path. The stream
// closes when the function returns, so the text is flushed before load_rdf opens the file.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

// Null means the load succeeded. The pointer refers into the outcome, which therefore has to be
// kept in a variable while the error is read.
const RdfLoadError* error_of(const std::variant<RdfLoadReport, RdfLoadError>& outcome) {
  return std::get_if<RdfLoadError>(&outcome);
}

constexpr const char* kTurtle =
    "@prefix ex: <http://example.org/> .\n"
    "ex:a ex:knows ex:b ; ex:n \"1\" .\n";

TEST(RdfLoader, RefusesGraphsItMayNotFill) {
  TempDir dir("rdf_loader_test_");
  const std::string path = dir.child("data.ttl");
  write_file(path, kTurtle);

  struct Case {
    const char* what;
    Arc<DirGraph> graph;
    const char* message;
  };
  // Node count alone does not decide whether a graph is fresh: the schema, alias and recording
  // graphs below have no nodes and are refused all the same.
  auto with_node = make_arc<DirGraph>();
  with_node->write_node(Value::int64(1), Value::string("x"), "Thing", {});
  auto with_schema = make_arc<DirGraph>();
  with_schema->schema_definition = SchemaDefinition{};
  auto with_alias = make_arc<DirGraph>();
  with_alias->id_field_aliases_mut().emplace("Thing", "code");
  auto recording = make_arc<DirGraph>();
  recording->backend = GraphBackend::recording(std::move(recording->backend));
  auto disk = make_arc<DirGraph>();
  // An empty optional means that disk mode was switched on without an error.
  ASSERT_EQ(disk->enable_disk_mode_scratch(), std::nullopt);
  auto disk_recording = make_arc<DirGraph>();
  ASSERT_EQ(disk_recording->enable_disk_mode_scratch(), std::nullopt);
  // Disk mode is enabled first and then wrapped by the recorder. The expected refusal is the one
  // for the backend, not the one for a graph that is not fresh, so the disk backend must be
  // recognised through the wrapper.
  disk_recording->backend = GraphBackend::recording(std::move(disk_recording->backend));

  Case cases[] = {
      {"node", with_node, kRdfFreshGraphRefusal},
      {"schema", with_schema, kRdfFreshGraphRefusal},
      {"alias", with_alias, kRdfFreshGraphRefusal},
      {"capture", recording, kRdfFreshGraphRefusal},
      {"mapped", create_graph_in_mode(StorageMode::Mapped, std::nullopt), kRdfBackendRefusal},
      {"disk", disk, kRdfBackendRefusal},
      {"captured disk", disk_recording, kRdfBackendRefusal},
  };
  for (Case& c : cases) {
    // Taken per case because the first graph already holds one node; the refusal must leave the
    // count unchanged, not at zero.
    const std::uint64_t nodes_before = c.graph->node_total();
    const auto outcome = load_rdf(*c.graph, path, RdfLoadOptions{});
    const RdfLoadError* error = error_of(outcome);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->kind, RdfLoadError::Kind::Graph) << c.what;
    EXPECT_EQ(error->message, c.message) << c.what;
    EXPECT_EQ(c.graph->node_total(), nodes_before) << c.what;
    // The graph is judged before the path: a bad extension gives the same refusal.
    const auto again = load_rdf(*c.graph, dir.child("data.rdf"), RdfLoadOptions{});
    ASSERT_NE(error_of(again), nullptr) << c.what;
    EXPECT_EQ(error_of(again)->message, c.message) << c.what;
  }
}

TEST(RdfLoader, ExtensionsAndOpenFailures) {
  struct Case {
    const char* path;
    const char* extension;
  };
  // The extension is taken from the last path component, after its last dot, in lower case. A
  // leading dot (.ttl), a trailing dot (data.) or a dot in a directory name gives an empty
  // extension. An unsupported one such as jsonld is still returned; refusing it is left to
  // load_rdf.
  const Case cases[] = {{"data.ttl", "ttl"},     {"data.TTL", "ttl"}, {"dir/x.Nq", "nq"},
                        {"a.b.trig", "trig"},    {"data", ""},        {".ttl", ""},
                        {"dir.ttl/data", ""},    {"data.", ""},       {"data.jsonld", "jsonld"}};
  for (const Case& c : cases) EXPECT_EQ(rdf_extension(c.path), c.extension) << c.path;

  TempDir dir("rdf_loader_test_");
  {
    DirGraph g;
    // The file does not exist either, yet the error is about the extension, which shows that the
    // extension is checked before the file is opened.
    const auto outcome = load_rdf(g, dir.child("missing.rdf"), RdfLoadOptions{});
    ASSERT_NE(error_of(outcome), nullptr);
    EXPECT_EQ(error_of(outcome)->kind, RdfLoadError::Kind::Extension);
    EXPECT_EQ(error_of(outcome)->message,
              "Unsupported RDF extension 'rdf': expected ttl, nt, nq, or trig");
  }
  {
    DirGraph g;
    const std::string missing = dir.child("missing.nt");
    const auto outcome = load_rdf(g, missing, RdfLoadOptions{});
    ASSERT_NE(error_of(outcome), nullptr);
    EXPECT_EQ(error_of(outcome)->kind, RdfLoadError::Kind::Open);
    EXPECT_EQ(error_of(outcome)->message,
              "Cannot open " + missing + ": No such file or directory");
  }
}

TEST(RdfLoader, ParseErrorLeavesTheGraphUntouched) {
  TempDir dir("rdf_loader_test_");
  const std::string path = dir.child("broken.ttl");
  // Two good statements before the error: none of them may reach the graph.
  write_file(path, std::string(kTurtle) + "ex:c ex:p \"unterminated .\n");
  DirGraph g;
  const auto outcome = load_rdf(g, path, RdfLoadOptions{});
  ASSERT_NE(error_of(outcome), nullptr);
  EXPECT_EQ(error_of(outcome)->kind, RdfLoadError::Kind::Parse);
  EXPECT_TRUE(error_of(outcome)->message.starts_with("Turtle parse error: " + path + ":3:"))
      << error_of(outcome)->message;
  EXPECT_EQ(g.node_bound(), 0u);
  // Names must not leak into the graph either: an interner filled by the failed read would be a
  // change even with no nodes.
  EXPECT_TRUE(g.interner.empty());
  // The graph stays fresh, so a good file loads into it afterwards.
  write_file(path, kTurtle);
  const auto retry = load_rdf(g, path, RdfLoadOptions{});
  ASSERT_TRUE(std::holds_alternative<RdfLoadReport>(retry));
  EXPECT_EQ(std::get<RdfLoadReport>(retry).nodes_created, 2u);
  EXPECT_EQ(std::get<RdfLoadReport>(retry).edges_created, 1u);
  EXPECT_EQ(std::get<RdfLoadReport>(retry).statements_read, 2u);
}

TEST(RdfLoader, CancelledReadWritesNothing) {
  TempDir dir("rdf_loader_test_");
  const std::string path = dir.child("data.nt");
  write_file(path, "<http://a/s> <http://a/p> \"x\" .\n");
  RdfLoadOptions options;
  options.cancel = CancelFlag();
  // Raised before the load starts, so the outcome does not depend on timing.
  options.cancel->cancel();
  DirGraph g;
  const auto outcome = load_rdf(g, path, options);
  ASSERT_NE(error_of(outcome), nullptr);
  EXPECT_EQ(error_of(outcome)->kind, RdfLoadError::Kind::Cancelled);
  EXPECT_EQ(error_of(outcome)->message, kRdfCancelledText);
  EXPECT_EQ(g.node_bound(), 0u);
}

// The cancel flag is read at each prefix declaration: a file of declarations alone stops at the
// first once the flag is up, instead of being read to its end.
TEST(RdfLoader, CancelIsReadAtEachPrefixDeclaration) {
  TempDir dir("rdf_loader_test_");
  const std::string path = dir.child("prefixes.ttl");
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "@prefix p" + std::to_string(i) + ": <http://example.org/ns" + std::to_string(i) + "/> .\n";
  write_file(path, text);
  // A control load without the flag: it proves that the file itself is valid, so the later error
  // can come only from the cancellation.
  DirGraph plain;
  const auto read = load_rdf(plain, path, RdfLoadOptions{});
  ASSERT_NE(std::get_if<RdfLoadReport>(&read), nullptr);
  RdfLoadOptions options;
  options.cancel = CancelFlag();
  options.cancel->cancel();
  DirGraph g;
  const auto outcome = load_rdf(g, path, options);
  ASSERT_NE(error_of(outcome), nullptr);
  EXPECT_EQ(error_of(outcome)->kind, RdfLoadError::Kind::Cancelled);
}

TEST(RdfLoader, RegistersEveryTypePairingOfAnEdgeType) {
  TempDir dir("rdf_loader_test_");
  const std::string path = dir.child("pairs.ttl");
  write_file(path,
             "@prefix ex: <http://example.org/> .\n"
             "ex:a a ex:A ; ex:r ex:b .\n"
             "ex:b a ex:B .\n"
             "ex:c a ex:C ; ex:r ex:d .\n");
  DirGraph g;
  ASSERT_TRUE(std::holds_alternative<RdfLoadReport>(load_rdf(g, path, RdfLoadOptions{})));
  const auto& meta = g.connection_type_metadata->at("ex__r");
  // The edge a to b is read before b gets its type, so the pairings must be worked out from the
  // final types, not while statements are read. Node d never gets a type and counts as Resource.
  EXPECT_EQ(meta.source_types, (std::set<std::string>{"ex__A", "ex__C"}));
  EXPECT_EQ(meta.target_types, (std::set<std::string>{"ex__B", "Resource"}));
  EXPECT_EQ(g.type_node_count("Resource"), 1u);
  // Later writes draw automatic ids above the loaded ones.
  EXPECT_GT(g.next_auto_id("Resource"), 3u);
}

}  // namespace
}  // namespace tovlex::rdf
