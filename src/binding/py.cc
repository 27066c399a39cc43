#include "binding/py.h"

namespace corvid::py {

// Any failure (no attribute, a non-str value, failed encoding) clears the error and yields
// `unknown`, so a caller about to set its own error finds none pending.
std::string type_qualname(PyObject* obj, const char* unknown) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  Py_ssize_t n = 0;
  const char* p =
      name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  if (p == nullptr) {
    PyErr_Clear();
    return unknown;
  }
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace corvid::py
