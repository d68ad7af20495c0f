// Holds the interpreter's cycle collector off while native code builds a large answer.
//
// Every container the interpreter allocates (a dict, a list) counts towards the next collection,
// whether or not it is ever tracked, and a collection of the older generations walks every
// tracked object of the process. An answer of many small dicts of plain values would otherwise
// start a collection every few hundred rows, each one paying for everything else the program
// holds, while the rows themselves can never form a cycle.
//
// Used with the interpreter lock held and never released inside the scope, so no other thread
// runs Python code while the collector is off. The collector's previous state is restored on
// every path; the counts it kept go on from where they are.
#pragma once

#include <Python.h>

namespace tovlex::py {

class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace tovlex::py
