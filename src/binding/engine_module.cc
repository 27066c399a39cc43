// corvid._engine: the extension module the corvid package is built on. Its
// types live in the module's state: a second import (after its removal from
// sys.modules) makes a module of its own, with types of its own.
#include "binding/engine_type.h"
#include "binding/errors.h"

namespace corvid::py {

namespace {

using State = ModuleState<EngineState>;

int exec_module(PyObject* module) {
  PyObject* done = guarded_native(nullptr, [&]() -> PyObject* {
    return add_engine_types(module, State::of(module)) < 0 ? nullptr : Py_None;
  });
  return done == nullptr ? -1 : 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corvid._engine", "The engine of the corvid package.",
    sizeof(EngineState),   nullptr,          kSlots,
    State::traverse,       State::clear,     State::free,
};

}  // namespace

}  // namespace corvid::py

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&corvid::py::kModule); }
