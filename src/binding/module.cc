// The _corvid module: one class, Corvid, listed in __all__. Its class and
// its exception live in the module's state.
#include <cstdio>

#include "binding/corvid_type.h"
#include "binding/errors.h"

namespace corvid::py {

namespace {

using State = ModuleState<CorvidState>;

// The module may be initialised once per process, a rule of its callers'
// (a second import raises): the one process-wide value here. Read and set
// with the interpreter lock held, by the module's exec.
bool initialized = false;

// Appends the class name to __all__, creating the list when it is missing,
// then sets the class as an attribute.
int add_class(PyObject* module, PyObject* cls) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref name(PyUnicode_FromString("Corvid"));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyObject_SetAttrString(module, "Corvid", cls);
}

int exec_module(PyObject* module) {
  if (initialized) {
    PyErr_SetString(PyExc_ImportError,
                    "the _corvid module may only be initialized once per interpreter process");
    return -1;
  }
  CorvidState* st = State::of(module);
  st->panic = PyErr_NewExceptionWithDoc(
      "corvid.PanicException", "Raised when an operation meets a failure it cannot recover from.",
      PyExc_BaseException, nullptr);
  if (st->panic == nullptr) return -1;
  st->corvid_type = create_corvid_type(module);
  if (st->corvid_type == nullptr) return -1;
  auto* type = reinterpret_cast<PyTypeObject*>(st->corvid_type);
  PyObject* done = guarded(type, [&]() -> PyObject* {
    return add_class(module, st->corvid_type) < 0 ? nullptr : Py_None;
  });
  if (done == nullptr) return -1;
  initialized = true;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_corvid",    "",          sizeof(CorvidState), nullptr, kSlots,
    State::traverse,       State::clear, State::free,
};

}  // namespace

PyObject* raise_panic(PyTypeObject* owner, const std::string& message,
                      const std::source_location& where) {
  std::fprintf(stderr, "corvid panicked at %s:%u:%u:\n%s\n", source_path(where),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               message.c_str());
  std::fflush(stderr);
  auto* st = static_cast<CorvidState*>(PyType_GetModuleState(owner));
  if (st == nullptr) return nullptr;
  return raise_with_message(st->panic, message);
}

PyObject* raise_api_failed(PyTypeObject* owner, std::source_location where) {
  if (PyErr_Occurred()) PyErr_Print();
  return raise_panic(owner, "Python API call failed", where);
}

}  // namespace corvid::py

PyMODINIT_FUNC PyInit__corvid(void) { return PyModuleDef_Init(&corvid::py::kModule); }
