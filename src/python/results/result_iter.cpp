/*
 * Implements the Python iterator over a ResultView: `iter()` gives back the object itself, and
 * each step builds one row's dict from the view, which the iterator keeps alive.
 */
#include "python/results/result_iter.h"

#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/classes.h"
#include "python/results/result_view.h"

namespace tovlex::py {

TOVLEX_CLASS_CONTENT(result_iter_class, ResultIter)

PyRef make_result_iter(PyObject* view) {
  return make_instance<ResultIter>(result_iter_class, ResultIter{PyRef::borrow(view), 0});
}

namespace {

PyRef iter_self(PyObject* self) { return PyRef::borrow(self); }

PyRef next_row(PyObject* self) {
  ExclusiveBorrow borrow(self);
  ResultIter& it = content<ResultIter>(self);
  const ResultView& view = content<ResultView>(it.view.get());
  // An empty reference with no error pending is how a tp_iternext slot reports the end. With 2
  // rows, positions 0 and 1 give dicts and position 2 stops here.
  if (it.position >= view.row_count()) return PyRef();
  PyRef row = view.row_to_dict(it.position);
  ++it.position;
  return row;
}

const PyType_Slot kResultIterSlots[] = {
    slot_unary<&iter_self>(Py_tp_iter),
    slot_unary<&next_row>(Py_tp_iternext),
};

const MethodBlock kResultIterBlock{{}, {}, kResultIterSlots};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(result_iter_class, kResultIterBlock,
                           block_priority(BlockOrder::ResultIter))

}  // namespace tovlex::py
