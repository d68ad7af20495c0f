// KnowledgeGraph's embedding generation methods: embed_node_texts, embed_relationship_texts and
// the unified embed_texts.
//
// Each runs the engine's generation with the registered model (or, without one, a stand-in
// that knows the existing store and refuses to embed, so a call that finds nothing to embed
// still succeeds). The interpreter lock is held throughout except around each model call; a
// tqdm progress bar is shown when asked for and tqdm can be imported.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/algorithms/vector/embedding_generation.h"
#include "engine/algorithms/vector/relationship_embedding_generation.h"
#include "engine/datatypes/debug_quote.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/interrupt_guard.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex::py {

namespace {

// The model of a generation when none is registered: it answers for the existing store and
// refuses every embedding request with the no-model text.
class UnregisteredEmbedder final : public EmbeddingModel {
 public:
  // Takes the existing store's model name and dimension, or no name and 0 when there is no store.
  UnregisteredEmbedder(std::optional<std::string> name, std::uint64_t dimension)
      : name_(std::move(name)), dimension_(dimension) {}
  std::uint64_t dimension() const override { return dimension_ == 0 ? 1 : dimension_; }
  EmbedResult embed(const std::vector<std::string>&) override {
    return EmbedResult::failed(kNoEmbedderMessage);
  }
  std::optional<std::string> model_name() const override { return name_; }
  // A returned text means that loading failed, so load and embed refuse with the same message.
  std::optional<std::string> load() override { return std::string(kNoEmbedderMessage); }
  void unload() noexcept override {}

 private:
  std::optional<std::string> name_;
  std::uint64_t dimension_;
};

// The model to generate with: the registered one, else a stand-in for the existing store.
std::shared_ptr<EmbeddingModel> resolve_generation_model(const KnowledgeGraphHandle& handle,
                                                         EmbeddingKind kind,
                                                         const std::string& type,
                                                         const std::string& column) {
  // A registered model is used whatever the existing store holds. The returned shared_ptr keeps it
  // alive for the whole call.
  if (handle.embedder) return handle.embedder;
  const EmbeddingStore* store = kind == EmbeddingKind::Node
                                    ? node_store(*handle.graph, type, column)
                                    : relationship_store(*handle.graph, type, column);
  if (store == nullptr) return std::make_shared<UnregisteredEmbedder>(std::nullopt, 0);
  return std::make_shared<UnregisteredEmbedder>(store->model(), store->dimension());
}

// tqdm's bar class ("tqdm.auto", else "tqdm"), or null; nothing is ever raised.
PyRef find_progress_bar_class(bool show_progress) {
  // A null class makes make_progress_bar return null, and the hooks then do nothing; no caller has
  // to check the flag again.
  if (!show_progress) return {};
  PyRef importlib = PyRef::steal(PyImport_ImportModule("importlib"));
  PyRef import_module;
  if (importlib) import_module = PyRef::steal(PyObject_GetAttrString(importlib.get(), "import_module"));
  PyRef module;
  if (import_module) {
    for (const char* name : {"tqdm.auto", "tqdm"}) {
      PyRef arg = PyRef::steal(PyUnicode_FromString(name));
      if (arg) module = PyRef::steal(PyObject_CallOneArg(import_module.get(), arg.get()));
      if (module) break;
      // A failed import leaves a Python exception set. It has to be cleared before the next name
      // is tried, because calls into Python must not start with one pending.
      PyErr_Clear();
    }
  }
  PyRef cls;
  if (module) cls = PyRef::steal(PyObject_GetAttrString(module.get(), "tqdm"));
  // Covers the remaining failures: importlib, its import_module, or a module without the attribute
  // `tqdm`. In each case the generation runs without a bar.
  PyErr_Clear();
  return cls;
}

// A new bar of `total` texts, or null; nothing is ever raised.
PyRef make_progress_bar(const PyRef& cls, std::uint64_t total, const std::string& description) {
  if (!cls) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef total_obj = PyRef::steal(PyLong_FromUnsignedLongLong(total));
  // Bytes that are not valid UTF-8 show up as replacement characters in the bar instead of making
  // the decoding fail.
  PyRef desc = PyRef::steal(
      PyUnicode_DecodeUTF8(description.data(), static_cast<Py_ssize_t>(description.size()),
                           "replace"));
  PyRef unit = PyRef::steal(PyUnicode_FromString("text"));
  PyRef empty = PyRef::steal(PyTuple_New(0));
  PyRef bar;
  // The chain stops at the first null object or failed insertion, so the bar class is called only
  // with complete keyword arguments. PyDict_SetItemString takes its own references, and the PyRefs
  // still release theirs.
  if (kwargs && total_obj && desc && unit && empty &&
      PyDict_SetItemString(kwargs.get(), "total", total_obj.get()) == 0 &&
      PyDict_SetItemString(kwargs.get(), "desc", desc.get()) == 0 &&
      PyDict_SetItemString(kwargs.get(), "unit", unit.get()) == 0) {
    bar = PyRef::steal(PyObject_Call(cls.get(), empty.get(), kwargs.get()));
  }
  // An exception from the bar class itself is dropped too; the bar is then null.
  PyErr_Clear();
  return bar;
}

// One call's hooks: the model call without the interpreter lock, and the progress bar.
struct GenerationCall {
  std::shared_ptr<EmbeddingModel> model;
  // Null when progress is switched off or tqdm cannot be imported.
  PyRef bar_class;
  // Null until progress_start creates the bar, and null again after close_bar.
  PyRef bar;
  std::string description;

  // The lambdas capture `this`, so the object must neither move nor end before the last hook has
  // run. Both bodies keep it as a local declared before the options that hold the hooks.
  EmbedHooks hooks() {
    EmbedHooks h;
    h.embed = [this](const std::vector<std::string>& texts) {
      // Kept outside the released scope, whose end may end the thread at interpreter shutdown.
      decltype(model->embed(texts)) vectors;
      {
        // Other Python threads can run during the model call. A Python model still works here
        // because its adapter takes the lock itself. The caller's exclusive borrow of the graph
        // stays in force meanwhile.
        AllowThreads unlocked;
        vectors = model->embed(texts);
      }
      return vectors;
    };
    // Runs with the interpreter lock held, as progress_advance does; both call Python directly and
    // must not be moved into a released scope.
    h.progress_start = [this](std::uint64_t total) {
      bar = make_progress_bar(bar_class, total, description);
    };
    h.progress_advance = [this](std::uint64_t n) {
      if (!bar) return;
      PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(n));
      PyRef method = PyRef::steal(PyUnicode_FromString("update"));
      if (count && method)
        PyRef done = PyRef::steal(PyObject_CallMethodOneArg(bar.get(), method.get(), count.get()));
      // An error in drawing the bar is dropped, so it does not end the generation or stay pending
      // for the next Python call.
      PyErr_Clear();
    };
    return h;
  }

  // Both bodies call this right after the pass and before they look at its outcome, so a returned
  // failure is raised with the bar already closed. Resetting `bar` makes a second call do nothing.
  void close_bar() {
    if (!bar) return;
    PyRef done = PyRef::steal(PyObject_CallMethod(bar.get(), "close", nullptr));
    PyErr_Clear();
    bar = PyRef();
  }
};

bool show_progress_arg(PyObject* obj) { return is_absent(obj) ? true : arg_bool(obj, "show_progress"); }

// This fallback is the value that takes effect. The "batch_size=256" in the method table's
// signatures is only text and must be changed along with it; the same holds for show_progress.
std::uint64_t batch_size_arg(PyObject* obj) {
  return opt_u64(obj, "batch_size").value_or(256);
}

// All five parameters have the same type, so swapped arguments would compile without complaint.
// Both callers must keep this order.
PyRef generation_report(std::uint64_t embedded, std::uint64_t skipped,
                        std::uint64_t skipped_existing, std::uint64_t reembedded_changed,
                        std::uint64_t dimension) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "embedded", py_u64(embedded));
  dict_set(dict.get(), "skipped", py_u64(skipped));
  dict_set(dict.get(), "skipped_existing", py_u64(skipped_existing));
  dict_set(dict.get(), "reembedded_changed", py_u64(reembedded_changed));
  dict_set(dict.get(), "dimension", py_u64(dimension));
  return dict;
}

// Only a dimension conflict uses dimension_text, which the caller words for nodes or
// relationships; other failures carry their own message. A model failure becomes RuntimeError,
// everything else ValueError.
[[noreturn]] void raise_generation_failure(const GenerationFailure& f, const std::string& dimension_text) {
  switch (f.kind) {
    case GenerationFailure::Kind::Dimension: throw_value_error(dimension_text);
    case GenerationFailure::Kind::Model: throw_runtime_error(f.message);
    default: throw_value_error(f.message);
  }
}

// argv has a fixed layout that all callers must fill: type, column, batch_size, show_progress,
// mode, metric. The pass works on the graph read-only and returns either a failure or a prepared
// store, so a returned failure leaves the stored embeddings as they were.
PyRef embed_node_texts_body(PyObject* self, PyObject* const* argv) {
  const std::string type = arg_str(argv[0], "node_type");
  const std::string column = arg_str(argv[1], "text_column");
  const std::uint64_t batch_size = batch_size_arg(argv[2]);
  const bool show_progress = show_progress_arg(argv[3]);
  const std::optional<std::string> mode_text = opt_str(argv[4], "mode");
  const std::optional<std::string> metric = opt_str(argv[5], "metric");
  // Held until the method returns, including the times when the model call has released the
  // interpreter lock. It keeps another thread from changing this handle between two batches.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  GenerationCall call;
  call.model = resolve_generation_model(handle, EmbeddingKind::Node, type, column);
  const bool registered = static_cast<bool>(handle.embedder);
  // Without a mode only missing embeddings are made; an unknown mode raises before any text is
  // embedded.
  EmbedMode mode = EmbedMode::Missing;
  if (mode_text) {
    std::optional<EmbedMode> parsed = embed_mode_from_name(*mode_text);
    if (!parsed) {
      throw_value_error(fmt::format(
          "embed_texts(mode={}): unknown mode. Use 'missing' (default), 'changed' (re-embed "
          "nodes whose text changed), or 'all'.",
          *mode_text));
    }
    mode = *parsed;
  }
  // Refused before the pass starts, so a mistyped node type does not get as far as a model call.
  if (!handle.graph->nodes_of_type(type)) {
    throw_value_error(missing_node_type_text(*handle.graph, type, "does not exist in the graph"));
  }
  // Looked up after the checks above, so a refused call does not import tqdm.
  call.bar_class = find_progress_bar_class(show_progress);
  call.description = fmt::format("Embedding {}.{}", type, column);
  EmbedOptions options;
  options.batch_size = batch_size;
  options.hooks = call.hooks();
  options.model_registered = registered;
  // The pass reads a graph no one else can change meanwhile (the handle is held exclusively)
  // and builds the new store aside; the graph is made writable only to install it.
  auto prepared = prepare_node_embeddings(*handle.graph, type, column, mode, *call.model, options,
                                          metric);
  call.close_bar();
  if (auto* failed = std::get_if<GenerationFailure>(&prepared)) {
    // The placeholders are numbered because type and column appear twice. With a 768-wide model
    // and a 384-wide store for Doc.title the text reads "produces 768-d vectors but the existing
    // 'Doc.title_emb' store is 384-d". The three escaped bytes are a UTF-8 dash.
    raise_generation_failure(
        *failed,
        fmt::format("embed_texts(): the model produces {0}-d vectors but the existing "
                    "'{1}.{2}_emb' store is {3}-d \xe2\x80\x94 embedding the rest would mix "
                    "dimensions and corrupt search. Re-embed the whole column with mode='all' to "
                    "rebuild at the new dimension, or remove_embeddings('{1}', '{2}') first.",
                    failed->model_dimension, type, column, failed->store_dimension));
  }
  PreparedNodeEmbeddings& done = std::get<PreparedNodeEmbeddings>(prepared);
  // Without a new store the graph is not made writable at all. run_logged_write and the report
  // still follow, so a call that found nothing to embed succeeds with its counts.
  if (done.store) {
    DirGraph& graph = prepare_graph_for_write(handle.graph);
    install_prepared_node_embeddings(graph, type, column, done);
  }
  run_logged_write(handle);
  const NodeEmbedOutcome& o = done.outcome;
  return generation_report(o.embedded, o.skipped, o.skipped_existing, o.reembedded_changed,
                           o.dimension);
}

// Takes the same argv layout as the node body, but the engine works directly on the writable graph
// instead of preparing a store aside. There is accordingly no separate install step, and the pass
// can be interrupted.
PyRef embed_relationship_texts_body(PyObject* self, PyObject* const* argv) {
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  const std::uint64_t batch_size = batch_size_arg(argv[2]);
  const bool show_progress = show_progress_arg(argv[3]);
  const std::optional<std::string> mode_text = opt_str(argv[4], "mode");
  const std::optional<std::string> metric = opt_str(argv[5], "metric");
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  GenerationCall call;
  call.model = resolve_generation_model(handle, EmbeddingKind::Relationship, type, column);
  EmbedMode mode = EmbedMode::Missing;
  if (mode_text) {
    std::optional<EmbedMode> parsed = embed_mode_from_name(*mode_text);
    if (!parsed) {
      throw_value_error(fmt::format(
          "embed_relationship_texts(mode={}): unknown mode. Use 'missing' (default), 'changed' "
          "(re-embed relationships whose text changed), or 'all'.",
          debug_quote(*mode_text)));
    }
    mode = *parsed;
  }
  call.bar_class = find_progress_bar_class(show_progress);
  call.description = fmt::format("Embedding {}.{}", type, column);
  EmbedOptions options;
  options.batch_size = batch_size;
  options.hooks = call.hooks();
  // A Ctrl-C during the pass ends it before the next model batch: while the guard is entered a
  // SIGINT only raises the query interrupt flag, which the pass reads between batches (the
  // model's own Python code runs on undisturbed). The method takes no deadline.
  GenerationControl control;
  // A plain pointer; `call` owns the model and outlives the pass.
  control.model = call.model.get();
  // The same flag that a SIGINT raises under the guard and that is read again after the pass.
  control.cancel = &query_interrupt_flag();
  // Has to come before the pass, which is given this graph to write to; the node body does this
  // only after its pass.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::variant<RelationshipEmbedOutcome, GenerationFailure> outcome;
  bool interrupted = false;
  {
    // The guard covers the pass alone. Closing the bar and raising errors happen after it has
    // ended, and the outcome is declared outside so that it survives the block.
    InterruptGuard interruptible;
    outcome = relationship_embed_texts(graph, type, column, mode, control, options, metric);
    // Read while the guard is still entered. Both conditions are needed: a Ctrl-C that arrives
    // after the last batch leaves a successful outcome, which is kept and reported, while a
    // failure without the flag is an ordinary error.
    interrupted = std::holds_alternative<GenerationFailure>(outcome) &&
                  query_interrupt_flag().is_cancelled();
  }
  call.close_bar();
  // Checked before the failure below, so an interrupted pass is reported as cancelled and not with
  // the text of the failure that ended it.
  if (interrupted) throw EngineError::cancelled();
  if (auto* failed = std::get_if<GenerationFailure>(&outcome)) {
    raise_generation_failure(
        *failed,
        fmt::format("embed_relationship_texts(): the model produces {0}-d vectors but the "
                    "existing '{1}.{2}_emb' relationship store is {3}-d \xe2\x80\x94 embedding "
                    "the rest would mix dimensions and corrupt search. Re-embed with mode='all' "
                    "to rebuild at the new dimension, or remove_relationship_embeddings('{1}', "
                    "'{2}') first.",
                    failed->model_dimension, type, column, failed->store_dimension));
  }
  // Reached only on success, since both the cancellation and raise_generation_failure leave the
  // method.
  run_logged_write(handle);
  const RelationshipEmbedOutcome& o = std::get<RelationshipEmbedOutcome>(outcome);
  return generation_report(o.embedded, o.skipped, o.skipped_existing, o.reembedded_changed,
                           o.dimension);
}

// Also used by embed_texts, so the unified method calls its first parameter node_type even when
// entity is "relationship". The 2 in the descriptions below makes the type and the column
// required.
constexpr const char* kGenNodeParams[] = {"node_type", "text_column", "batch_size",
                                          "show_progress", "mode"};
// Shared by the node and relationship methods. After five ordinary parameters, metric lands in
// argv[5], where both bodies expect it.
constexpr KeywordOnlyParam kGenNodeKw[] = {{"metric", false}};
constexpr FunctionDescription kEmbedNodeTextsDesc{"KnowledgeGraph", "embed_node_texts",
                                                  kGenNodeParams, 0, 2, kGenNodeKw};

constexpr const char* kGenRelParams[] = {"relationship_type", "text_column", "batch_size",
                                         "show_progress", "mode"};
constexpr FunctionDescription kEmbedRelTextsDesc{"KnowledgeGraph", "embed_relationship_texts",
                                                 kGenRelParams, 0, 2, kGenNodeKw};

// entity stands before metric, so here they are argv[5] and argv[6]; kg_embed_texts relies on this
// order.
constexpr KeywordOnlyParam kGenUnifiedKw[] = {{"entity", false}, {"metric", false}};
constexpr FunctionDescription kEmbedTextsDesc{"KnowledgeGraph", "embed_texts", kGenNodeParams, 0,
                                              2, kGenUnifiedKw};

PyRef kg_embed_node_texts(PyObject* self, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kEmbedNodeTextsDesc, call, argv);
  return embed_node_texts_body(self, argv);
}

PyRef kg_embed_relationship_texts(PyObject* self, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kEmbedRelTextsDesc, call, argv);
  return embed_relationship_texts_body(self, argv);
}

PyRef kg_embed_texts(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kEmbedTextsDesc, call, argv);
  bool relationship = false;
  // Only an omitted entity means "node"; an explicit None is passed to arg_str like any other
  // value.
  if (argv[5] != nullptr) {
    const std::string entity = arg_str(argv[5], "entity");
    if (entity == "relationship") {
      relationship = true;
    } else if (entity != "node") {
      throw_value_error(fmt::format(
          "embed_texts(entity='{}'): entity must be 'node' (the default) or 'relationship'",
          entity));
    }
  }
  // Leaves out entity to restore the bodies' layout. For embed_texts("CITES", "note",
  // entity="relationship", metric="cosine") the array is CITES, note, three nulls and cosine, and
  // the nulls get their defaults in the body.
  PyObject* body_args[6] = {argv[0], argv[1], argv[2], argv[3], argv[4], argv[6]};
  return relationship ? embed_relationship_texts_body(self, body_args)
                      : embed_node_texts_body(self, body_args);
}

// In each docstring the part before the "--" line is the signature Python shows through inspect
// and help. It does not affect parsing, so it has to be kept in step with the descriptions above
// by hand.
const PyMethodDef kEmbeddingGenerationMethods[] = {
    method_kw<&kg_embed_node_texts>(
        "embed_node_texts",
        "embed_node_texts($self, node_type, text_column, batch_size=256, show_progress=True, "
        "mode=None, *, metric=None)\n--\n\n"
        "Embed a text column for every node of a type with the registered model."),
    method_kw<&kg_embed_relationship_texts>(
        "embed_relationship_texts",
        "embed_relationship_texts($self, relationship_type, text_column, batch_size=256, "
        "show_progress=True, mode=None, *, metric=None)\n--\n\n"
        "Embed a text column for every relationship of a type with the registered model."),
    method_kw<&kg_embed_texts>(
        "embed_texts",
        "embed_texts($self, node_type, text_column, batch_size=256, show_progress=True, "
        "mode=None, *, entity=\"node\", metric=None)\n--\n\n"
        "Embed a text column with the registered model, for a node type (default) or, with "
        "entity='relationship', a relationship type."),
};

const MethodBlock kEmbeddingGenerationBlock{kEmbeddingGenerationMethods, {}, {}};

}  // namespace

// Everything above sits in an unnamed namespace, so this registration is the one way these methods
// reach the KnowledgeGraph class.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kEmbeddingGenerationBlock,
                           block_priority(BlockOrder::KgEmbeddingGeneration))

}  // namespace tovlex::py
