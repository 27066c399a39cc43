// The limited C API, and an owning reference for the binding's own objects.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/forced_unwind.h"

namespace corvid::py {

// Set on a thread that the interpreter ends while it waits to take the
// interpreter lock back: at exit, 3.11 to 3.13 end daemon threads there with
// pthread_exit. The unwind that follows runs without the lock, so nothing on
// its way may touch a Python object.
// Initial-exec: every Ref's release reads it, and this way that is one load.
inline thread_local bool gil_lost_at_exit __attribute__((tls_model("initial-exec"))) = false;

// Takes the interpreter lock back, as Py_END_ALLOW_THREADS does, noting a
// thread ended on the way (see gil_lost_at_exit). The forced unwind must go
// on: nothing between here and the thread's start may swallow it.
inline void retake_gil(PyThreadState* saved) {
  try {
    PyEval_RestoreThread(saved);
  } catch (ForcedUnwind&) {
    gil_lost_at_exit = true;
    throw;
  } catch (...) {
    if (caught_forced_unwind()) gil_lost_at_exit = true;
    throw;
  }
}

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (!gil_lost_at_exit) Py_XDECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// New objects from engine bytes; nullptr with the exception set on failure.
inline PyObject* new_bytes(std::string_view value) {
  return PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
inline PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The __qualname__ of obj's type, for messages; `unknown` when it has none.
std::string type_qualname(PyObject* obj, const char* unknown);

// A new instance of the heap type `type`, its fields zeroed.
template <class T>
T* alloc_object(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return reinterpret_cast<T*>(alloc(type, 0));
}

// Frees `self` and drops its instance's reference to its heap type: the
// last step of every deallocator here.
inline void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Calls take(item) for each item the iterator `it` gives, stopping at the
// first false; false too when the iteration raised.
template <class Take>
bool for_each_next(PyObject* it, Take&& take) {
  while (Ref item{PyIter_Next(it)}) {
    if (!take(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// The state of a module made by multi-phase init, when it is a struct of
// strong references and nothing else: its GC slots for the PyModuleDef.
template <class State>
struct ModuleState {
  static_assert(std::is_standard_layout_v<State> && sizeof(State) % sizeof(PyObject*) == 0);
  static constexpr size_t kCount = sizeof(State) / sizeof(PyObject*);

  static State* of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }
  static PyObject** refs(PyObject* module) {
    return reinterpret_cast<PyObject**>(PyModule_GetState(module));
  }
  static int traverse(PyObject* module, visitproc visit, void* arg) {
    PyObject** r = refs(module);
    for (size_t i = 0; i < kCount; ++i) Py_VISIT(r[i]);
    return 0;
  }
  static int clear(PyObject* module) {
    PyObject** r = refs(module);
    for (size_t i = 0; i < kCount; ++i) Py_CLEAR(r[i]);
    return 0;
  }
  static void free(void* module) { clear(static_cast<PyObject*>(module)); }
};

// The byte length of a memoryview, read without touching its bytes.
inline bool buffer_length(PyObject* view, uint64_t* out) {
  Ref n(PyObject_GetAttrString(view, "nbytes"));
  if (!n) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

}  // namespace corvid::py
