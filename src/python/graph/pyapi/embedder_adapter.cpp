/*
 * Lets a Python object with a `dimension` attribute and an `embed` method serve as the engine's
 * EmbeddingModel. Its dimension and name are read once, when the adapter is built; later calls go
 * to the object itself, with the interpreter lock taken for each. The adapter hands Python
 * failures back as text, so its callers need not deal with a pending exception. embed_query_text
 * runs load, embed and unload for one text and raises such a failure text as a RuntimeError.
 * set_embedder stores an adapter on a handle, while the test hook builds one through a factory.
 */
#include "python/graph/pyapi/embedder_adapter.h"

#include <fmt/format.h>

#include <utility>

#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/float_lists.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

const char* const kNoEmbedderMessage =
    "No embedding model registered. Call g.set_embedder(model) first.\n"
    "\n"
    "Your model must implement:\n"
    "\n"
    "    class MyEmbedder:\n"
    "        dimension: int  # vector dimensionality (e.g. 384)\n"
    "\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            # Return one vector per input text\n"
    "            ...\n"
    "\n"
    "Example with sentence-transformers:\n"
    "\n"
    "    from sentence_transformers import SentenceTransformer\n"
    "\n"
    "    class Embedder:\n"
    "        def __init__(self, model_name=\"all-MiniLM-L6-v2\"):\n"
    "            self._model = SentenceTransformer(model_name)\n"
    "            self.dimension = self._model.get_sentence_embedding_dimension()\n"
    "\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            return self._model.encode(texts).tolist()\n"
    "\n"
    "    g.set_embedder(Embedder())";

// Python reads the part before "--" as the signature, so it has to keep this form and agree with
// kSetEmbedderParams; what follows is the visible docstring.
const char* const kSetEmbedderDoc =
    "set_embedder($self, model)\n--\n\n"
    "Register or unbind an embedding model on the graph.\n"
    "\n"
    "Pass a model object to register; pass ``None`` to unbind the\n"
    "currently-registered embedder.\n"
    "\n"
    "The model must have:\n"
    "- ``dimension: int`` — the embedding vector size\n"
    "- ``embed(texts: list[str]) -> list[list[float]]`` — batch embedding method\n"
    "\n"
    "After registering, ``embed_texts()`` and ``search_text()`` use the\n"
    "registered model automatically.  The model is **not** serialized —\n"
    "call ``set_embedder()`` again after ``load()``.";

namespace {

// UTF-8 of a str, or nothing when it has none (lone surrogates); never leaves an error set.
std::optional<std::string> utf8_of(PyObject* text) {
  // Copies the bytes, because callers such as name_attribute release the str before the text is
  // used.
  if (std::optional<std::string_view> view = str_utf8_or_none(text)) return std::string(*view);
  return std::nullopt;
}

// Gives the qualified name, such as "Outer.Inner". The fallback, tp_name, may carry a module
// prefix instead. The error is cleared before the fallback because a failed lookup leaves it set.
std::string type_qualname(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  if (name && PyUnicode_Check(name.get())) {
    if (auto text = utf8_of(name.get())) return *text;
  }
  PyErr_Clear();
  return type->tp_name;
}

// "<type qualname>: <str(exc)>" of the pending exception, which is cleared. The interpreter
// lock is held.
std::string take_exception_display() {
  // The exception is taken out of the interpreter first, since PyObject_Str below runs Python code
  // and must not be called with an error pending. ValueError("bad size") ends up as "ValueError:
  // bad size".
  PyRef exc = fetch_pending_exception();
  if (!exc) return "<no exception>";
  std::string text = type_qualname(Py_TYPE(exc.get())) + ": ";
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  std::optional<std::string> body;
  // The body stays empty when __str__ raised and also when its text has no UTF-8 form; both end in
  // the placeholder, so building a message cannot itself fail with a Python error.
  if (str) body = utf8_of(str.get());
  PyErr_Clear();
  text += body ? *body : "<exception str() failed>";
  return text;
}

// Consumes the pending exception, so it is called once per failure and before anything else clears
// the error. A load() that raises ValueError("x") gives "embedder.load() failed: ValueError: x".
std::string failure(const char* what) {
  return fmt::format("embedder.{}() failed: {}", what, take_exception_display());
}

// One vector: a sequence (not a str) of values with a float conversion. Leaves a Python error
// set and returns false on the first problem.
bool read_vector(PyObject* seq, std::vector<float>& out) {
  // Changes the thrown form of a Python error into a false return while the error itself stays
  // set, so embed can turn it into text. `out` is assigned only when the whole list converted.
  try {
    out = extract_f32_list(seq);
    return true;
  } catch (const PyErrAlreadySet&) {
    return false;
  }
}

// The model's answer: a sequence (not a str) of vectors.
bool read_vectors(PyObject* result, std::vector<std::vector<float>>& out) {
  // A str is itself a sequence and would pass the check below, with each character then taken for
  // a vector, so it is refused first.
  if (PyUnicode_Check(result)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be used where a sequence of vectors is expected");
    return false;
  }
  if (!PySequence_Check(result)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'Sequence'",
                 Py_TYPE(result)->tp_name);
    return false;
  }
  // The length only sizes the reservation; the iteration decides how many vectors there are. A
  // failing __len__ is therefore ignored, but its error must be cleared before the next Python
  // call.
  const Py_ssize_t hint = PySequence_Size(result);
  if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
  if (hint < 0) PyErr_Clear();
  PyRef iter = PyRef::steal(PyObject_GetIter(result));
  if (!iter) return false;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    PyRef item = PyRef::steal(raw);
    std::vector<float> vector;
    if (!read_vector(item.get(), vector)) return false;
    out.push_back(std::move(vector));
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // the two apart.
  return !PyErr_Occurred();
}

// Returns an empty PyRef with the Python error set on failure. Bytes that are not valid UTF-8
// become U+FFFD, so one damaged text does not fail the whole batch.
PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(),
                                          static_cast<Py_ssize_t>(texts[i].size()), "replace");
    // The list may be dropped half filled: PyList_New leaves its slots null, and deallocation
    // skips those.
    if (text == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);  // steals
  }
  return list;
}

// Integer-like objects such as a numpy integer are accepted, while 384.0 raises TypeError because
// a float has no __index__, and a negative value raises OverflowError.
std::uint64_t read_dimension(PyObject* model) {
  PyRef value = checked(PyObject_GetAttrString(model, "dimension"));
  // An int converts as it is (True is 1); anything else through __index__.
  PyRef index = PyLong_Check(value.get()) ? value : checked(PyNumber_Index(value.get()));
  const unsigned long long dimension = PyLong_AsUnsignedLongLong(index.get());
  // The error return equals the largest 64-bit value, which is also a valid result, so the error
  // indicator has to be asked as well.
  if (dimension == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return static_cast<std::uint64_t>(dimension);
}

// The attribute when it is a non-empty str; a missing attribute, a failing lookup or another
// value only means "no name here".
std::optional<std::string> name_attribute(PyObject* model, const char* attribute) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(model, attribute));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) return std::nullopt;
  // A str without a UTF-8 form counts as no name, and utf8_of leaves no error behind, so nothing
  // needs clearing here.
  std::optional<std::string> text = utf8_of(value.get());
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Only presence is tested; whatever the lookup raised becomes `message`.
void require_attribute(PyObject* model, const char* attribute, const char* message) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(model, attribute));
  if (value) return;
  PyErr_Clear();
  throw_error(PyExc_AttributeError, message);
}

}  // namespace

// A bad dimension throws, whereas a missing name does not. model_id wins over model_name, but only
// when it is usable: model_id="" with model_name="mini" gives "mini".
EmbedderInfo embedder_info(PyObject* model) {
  EmbedderInfo info;
  info.dimension = read_dimension(model);
  info.model_name = name_attribute(model, "model_id");
  if (!info.model_name) info.model_name = name_attribute(model, "model_name");
  return info;
}

// The Python lookups were done beforehand in embedder_info, so nothing here can raise. The adapter
// takes over the caller's reference to the model.
PyEmbedderAdapter::PyEmbedderAdapter(EmbedderInfo info, PyRef model) noexcept
    : model_name_(std::move(info.model_name)), model_(std::move(model)),
      dimension_(info.dimension) {}

// The lock guard is declared first so that it is destroyed last: the PyRefs below must drop their
// references while the lock is still held. The answer is copied into C++ floats, so it outlives
// the Python objects. Neither the number of vectors nor their width is checked here;
// embed_query_text does that for its single text.
EmbedResult PyEmbedderAdapter::embed(const std::vector<std::string>& texts) {
  GilAcquire gil;
  PyRef list = str_list(texts);
  if (!list) return EmbedResult::failed(failure("embed"));
  PyRef method = PyRef::steal(PyObject_GetAttrString(model_.get(), "embed"));
  if (!method) return EmbedResult::failed(failure("embed"));
  PyRef result = PyRef::steal(PyObject_CallOneArg(method.get(), list.get()));
  if (!result) return EmbedResult::failed(failure("embed"));
  std::vector<std::vector<float>> vectors;
  if (!read_vectors(result.get(), vectors)) return EmbedResult::failed(failure("embed"));
  return EmbedResult::success(std::move(vectors));
}

// Returns the model or, as the string alternative, the failure text; Python errors met on the way
// are consumed. Separate texts distinguish a factory that failed from one whose object could not
// be read.
std::variant<std::shared_ptr<EmbeddingModel>, std::string> PyEmbedderAdapter::from_factory(
    PyObject* factory, const std::string& config_json) {
  GilAcquire gil;
  PyRef config = PyRef::steal(PyUnicode_DecodeUTF8(
      config_json.data(), static_cast<Py_ssize_t>(config_json.size()), "replace"));
  PyRef model;
  // If the config could not be decoded, the factory is not called, and the null model leads to the
  // same report with the decoding error in it.
  if (config) model = PyRef::steal(PyObject_CallOneArg(factory, config.get()));
  if (!model) return fmt::format("embedder factory raised: {}", take_exception_display());
  try {
    EmbedderInfo info = embedder_info(model.get());
    return std::shared_ptr<EmbeddingModel>(
        std::make_shared<PyEmbedderAdapter>(std::move(info), std::move(model)));
  } catch (const PyErrAlreadySet&) {
    return fmt::format(
        "embedder factory returned an object missing the EmbeddingModel protocol (need "
        "`dimension` + `embed`): {}",
        take_exception_display());
  }
}

// No value means success; a text means the model must not be used. The method is looked up at each
// call and not kept.
std::optional<std::string> PyEmbedderAdapter::load() {
  GilAcquire gil;
  PyRef method = PyRef::steal(PyObject_GetAttrString(model_.get(), "load"));
  if (!method) {
    // A model without a load step is ready as it is.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      // The error has to go before success is reported, or it would surface in some later,
      // unrelated Python call.
      PyErr_Clear();
      return std::nullopt;
    }
    return failure("load");
  }
  PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!result) return failure("load");
  return std::nullopt;
}

// Missing methods and failing calls are treated alike, since the caller has no way to act on
// either. The call's result is released while the lock is still held.
void PyEmbedderAdapter::unload() noexcept {
  GilAcquire gil;
  PyRef method = PyRef::steal(PyObject_GetAttrString(model_.get(), "unload"));
  if (method) {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
  }
  // A failing unload must not undo a use that succeeded.
  PyErr_Clear();
}

// The order is load, embed, unload, then the checks. A failed load throws at once, but a failure
// that embed reports is raised only after unload, so a model that loaded is also unloaded then.
// Any answer other than one vector of the registered width is refused with a ValueError.
std::vector<float> embed_query_text(const std::shared_ptr<EmbeddingModel>& registered,
                                    const std::string& query) {
  if (!registered) throw_runtime_error(kNoEmbedderMessage);
  // Our own reference: an unbind on another thread meanwhile cannot release the model.
  const std::shared_ptr<EmbeddingModel> model = registered;
  const std::uint64_t dimension = model->dimension();
  if (std::optional<std::string> failed = model->load()) throw_runtime_error(*failed);
  EmbedResult answer;
  // Callers may arrive with or without the interpreter lock, and only a held lock can be released.
  // Releasing it lets other Python threads run during the embedding; the adapter takes it back for
  // its own Python calls.
  if (gil_held()) {
    AllowThreads unlocked;
    answer = model->embed({query});
  } else {
    answer = model->embed({query});
  }
  model->unload();
  if (answer.failure) throw_runtime_error(*answer.failure);
  // This check must precede the width check, which indexes vectors[0]. Two vectors for the one
  // query are refused just as none are.
  if (answer.vectors.size() != 1) {
    throw_value_error(fmt::format("search_text: model.embed() returned {} vectors for 1 texts",
                                  answer.vectors.size()));
  }
  // The width is compared with the dimension read at registration: a model registered with 384
  // that now returns 768 values raises here.
  if (answer.vectors[0].size() != dimension) {
    throw_value_error(fmt::format(
        "search_text: model.embed() returned vector width {}, expected registered model "
        "dimension {}",
        answer.vectors[0].size(), dimension));
  }
  // Only a part of a local variable is returned, which C++ does not move by itself, so without
  // std::move the vector would be copied.
  return std::move(answer.vectors[0]);
}

namespace {
constexpr const char* kSetEmbedderParams[] = {"model"};
constexpr FunctionDescription kSetEmbedderDesc{"KnowledgeGraph", "set_embedder",
                                               kSetEmbedderParams, 0, 1};
}  // namespace

PyRef kg_set_embedder(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSetEmbedderDesc, call, argv);
  PyObject* model = argv[0];
  // The replaced model is released only after the borrow ends, so a finaliser of the model
  // that uses this graph is not refused.
  std::shared_ptr<EmbeddingModel> previous;
  {
    ExclusiveBorrow borrow(self);
    KnowledgeGraphHandle& handle = handle_of(self);
    if (model == Py_None) {
      previous = std::move(handle.embedder);
      handle.embedder.reset();
    } else {
      // The checks and embedder_info all come before the exchange, so a model that is refused
      // leaves the registered one in place.
      require_attribute(model, "dimension", "model must have a 'dimension' attribute (int)");
      require_attribute(model, "embed", "model must have an 'embed' method");
      EmbedderInfo info = embedder_info(model);
      // PyRef::borrow adds a reference of the adapter's own, because the one in argv lasts only as
      // long as the call.
      previous = std::exchange(
          handle.embedder,
          std::make_shared<PyEmbedderAdapter>(std::move(info), PyRef::borrow(model)));
    }
  }
  return PyRef::borrow(Py_None);
}

namespace {
constexpr const char* kFactoryHookParams[] = {"factory", "config"};
constexpr FunctionDescription kFactoryHookDesc{nullptr, "_embedder_from_factory",
                                               kFactoryHookParams, 0, 2};

// A factory failure is returned as a str and a working model gives a list of floats, so a test can
// tell them apart by type. Failures of the probe embedding itself are raised instead.
PyRef embedder_from_factory_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[2] = {};
  extract_arguments(kFactoryHookDesc, call, a);
  const std::string config = arg_str(a[1], "config");
  auto built = PyEmbedderAdapter::from_factory(a[0], config);
  if (auto* failed = std::get_if<std::string>(&built)) {
    return checked(PyUnicode_DecodeUTF8(failed->data(), static_cast<Py_ssize_t>(failed->size()),
                                        "replace"));
  }
  std::vector<float> vector =
      embed_query_text(std::get<std::shared_ptr<EmbeddingModel>>(built), "probe");
  PyRef list = checked(PyList_New(0));
  for (float x : vector) {
    // The float is widened to Python's double unchanged, so a component of 0.1f shows up as
    // 0.10000000149011612.
    PyRef item = checked(PyFloat_FromDouble(x));
    if (PyList_Append(list.get(), item.get()) < 0) throw_pending();
  }
  return list;
}

// The function object made from this definition keeps a pointer to it, so it must have static
// storage and not be a local of add_embedder_test_hooks.
PyMethodDef embedder_from_factory_def = method_kw<&embedder_from_factory_hook>(
    "_embedder_from_factory",
    "_embedder_from_factory(factory, config)\n--\n\n"
    "Test aid: builds a model as the server's embedder factory does; the failure text, or the\n"
    "model's vector for the text 'probe'.");
}  // namespace

void add_embedder_test_hooks(PyObject* module) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  // The module is passed as the function's self and its name becomes __module__. Setting the
  // attribute takes a reference of its own, so the local one may be dropped at the end.
  PyRef hook = checked(PyCMethod_New(&embedder_from_factory_def, module, module_name.get(), nullptr));
  if (PyObject_SetAttrString(module, "_embedder_from_factory", hook.get()) < 0) throw_pending();
}

}  // namespace tovlex::py
