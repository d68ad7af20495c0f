// tovlex.graphgen_to_dir: writes the synthetic organisation graph into a directory.
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/blueprint/graphgen/graphgen.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/py_ref.h"
#include "python/module_functions.h"

namespace tovlex::py {
namespace {

// The order of these names is the order of the slots in argv: out is read at index 0 and zipf_exp
// at index 5, so a new parameter needs its own index and a larger array.
constexpr const char* kGraphgenParams[] = {"out",  "persons", "knows_per",
                                           "seed", "zipf",    "zipf_exp"};
// The closing 2 makes out and persons required, which is why their slots are read without a null
// check.
constexpr FunctionDescription kGraphgenDesc{nullptr, "graphgen_to_dir", kGraphgenParams, 0, 2};

PyRef graphgen_to_dir(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kGraphgenDesc, call, argv);
  graphgen::GraphgenConfig config;
  const std::string out = arg_path(argv[0], "out");
  config.persons = arg_u64(argv[1], "persons");
  // A parameter takes its default only when absent; None is refused like any other wrong type.
  if (argv[2] != nullptr) config.knows_per = arg_u64(argv[2], "knows_per");
  if (argv[3] != nullptr) config.seed = arg_u64(argv[3], "seed");
  if (argv[4] != nullptr) config.zipf = arg_bool(argv[4], "zipf");
  if (argv[5] != nullptr) config.zipf_exp = arg_f64(argv[5], "zipf_exp");
  // Python floats include nan and inf, so both are refused here, while the lock is held and before
  // anything is written.
  if (!std::isfinite(config.zipf_exp))
    throw_error(PyExc_ValueError,
                fmt::format("graphgen: zipf_exp must be a finite number, but it is {}",
                            config.zipf_exp));

  std::optional<graphgen::Written> written;
  std::optional<std::string> failure;
  {
    // Until this scope closes no Python object may be touched, so an engine error is kept as text
    // and raised once the lock is back.
    AllowThreads nogil;
    try {
      written = graphgen::write_dir(config, out);
    } catch (const EngineError& e) {
      failure = e.message();
    }
  }
  if (failure) throw_error(PyExc_OSError, fmt::format("graphgen: {}", *failure));
  // Without a failure write_dir has returned, so written holds a value from here on.
  PyRef result = checked(PyDict_New());
  dict_set(result.get(), "nodes", py_u64(written->nodes));
  dict_set(result.get(), "edges", py_u64(written->edges));
  dict_set(result.get(), "out", make_str(written->out));
  return result;
}

// The defaults in this signature are text only; an omitted argument keeps the value GraphgenConfig
// starts with, so the two must change together.
PyMethodDef graphgen_def = method_kw<&graphgen_to_dir>(
    "graphgen_to_dir",
    "graphgen_to_dir(out, persons, knows_per=8, seed=1234, zipf=True, zipf_exp=1.6)\n"
    "--\n\n"
    "Write a reproducible synthetic organisation graph into the directory `out`: one CSV file "
    "per node type and per relationship type and a manifest.json. Returns a dict with 'nodes', "
    "'edges' and 'out'.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::GraphgenToDir, graphgen_def)

}  // namespace tovlex::py
