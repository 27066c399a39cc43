// corvid._engine.Engine and its iterator.
#pragma once

#include "binding/py.h"

namespace corvid::py {

// What the corvid._engine module holds.
struct EngineState {
  PyObject* engine_type;
  PyObject* iterator_type;  // each Engine keeps a reference too, for its iterators
  PyObject* stats_type;     // what _stats() returns, a struct sequence
};

// Creates both types into `state` and adds them to `module`; -1 with an
// exception set on failure.
int add_engine_types(PyObject* module, EngineState* state);

}  // namespace corvid::py
