// corvid._engine: the extension module the corvid package is built on. Its
// types live in the module's state: a second import (after its removal from
// sys.modules) makes a module of its own, with types of its own.
#include "binding/engine_type.h"
#include "binding/errors.h"

namespace corvid::py {

namespace {

EngineState* state_of(PyObject* module) {
  return static_cast<EngineState*>(PyModule_GetState(module));
}

int exec_module(PyObject* module) {
  PyObject* done = guarded_native(nullptr, [&]() -> PyObject* {
    return add_engine_types(module, state_of(module)) < 0 ? nullptr : Py_None;
  });
  return done == nullptr ? -1 : 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  EngineState* st = state_of(module);
  Py_VISIT(st->engine_type);
  Py_VISIT(st->iterator_type);
  Py_VISIT(st->stats_type);
  return 0;
}

int clear_module(PyObject* module) {
  EngineState* st = state_of(module);
  Py_CLEAR(st->engine_type);
  Py_CLEAR(st->iterator_type);
  Py_CLEAR(st->stats_type);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corvid._engine", "The engine of the corvid package.",
    sizeof(EngineState),   nullptr,          kSlots,
    traverse_module,       clear_module,     free_module,
};

}  // namespace

}  // namespace corvid::py

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&corvid::py::kModule); }
