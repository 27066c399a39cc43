#pragma once

#include "binding/py.h"

namespace corvid::py {

// What the _corvid module holds.
struct CorvidState {
  PyObject* corvid_type;  // the Corvid class, made from the module
  PyObject* panic;        // PanicException: raised, never exported
};

// Creates the Corvid class from its type spec, for `module`.
PyObject* create_corvid_type(PyObject* module);

}  // namespace corvid::py
