#include "binding/package_args.h"

#include <exception>

#include "store/db.h"

namespace corvid::py {

namespace {

bool length_error(const Status& s) {
  PyErr_SetString(PyExc_ValueError, s.message().c_str());
  return false;
}

// A key of more characters than a key may have bytes: refused before it is
// encoded, which could take four times its length again.
bool key_too_long(PyObject* key) {
  const Py_ssize_t chars = PyUnicode_GetLength(key);
  if (chars < 0) return true;
  if (static_cast<uint64_t>(chars) <= kMaxLength) return false;
  PyErr_Format(PyExc_ValueError,
               "key is %zd characters long; the limit is 4294967295 bytes of UTF-8", chars);
  return true;
}

bool key_type_error(PyObject* key) {
  if (PyBytes_Check(key)) {
    PyErr_SetString(PyExc_TypeError,
                    "keys are str, not bytes: decode it, or use corvid.dbm for bytes keys");
  } else if (PyByteArray_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "keys are str, not bytearray: decode it");
  } else {
    PyErr_Format(PyExc_TypeError, "keys are str, not %s", type_qualname(key, kUnknownType).c_str());
  }
  return false;
}

bool value_type_error(PyObject* value) {
  const char* hint = PyUnicode_Check(value) ? ": encode it" : "";
  PyErr_Format(PyExc_TypeError, "values are bytes-like (bytes, bytearray, memoryview), not %s%s",
               type_qualname(value, kUnknownType).c_str(), hint);
  return false;
}

// Calls each(item) for every item of `iterable`, stopping at the first false.
template <class F>
bool for_each_item(PyObject* iterable, const char* what, F&& each) {
  Ref it(PyObject_GetIter(iterable));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be iterable, not %s", what,
                   type_qualname(iterable, kUnknownType).c_str());
    }
    return false;
  }
  size_t i = 0;
  return for_each_next(it.get(), [&](PyObject* item) {
    if (!each(item)) return false;
    breathe(i++);
    return true;
  });
}

// The two items of a (key, value) pair: a tuple or list of two, or any
// other iterable of exactly two items (not a str or bytes), as dict() takes.
bool pair_of(PyObject* pair, PyObject** key, PyObject** value, Ref* held) {
  if (PyTuple_Check(pair) && PyTuple_Size(pair) == 2) {
    *key = PyTuple_GetItem(pair, 0);
    *value = PyTuple_GetItem(pair, 1);
    return true;
  }
  Ref items;
  if (!PyUnicode_Check(pair) && !PyBytes_Check(pair) && !PyByteArray_Check(pair)) {
    // Held, as a list may change while the key is converted.
    items = Ref(PySequence_Tuple(pair));
    if (!items && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
  }
  if (items && PyTuple_Size(items.get()) == 2) {
    *held = std::move(items);
    *key = PyTuple_GetItem(held->get(), 0);
    *value = PyTuple_GetItem(held->get(), 1);
    return true;
  }
  if (items) {
    PyErr_Format(PyExc_ValueError, "items are (key, value) pairs, not sequences of %zd",
                 PyTuple_Size(items.get()));
  } else {
    PyErr_Format(PyExc_TypeError, "items are (key, value) pairs, not %s",
                 type_qualname(pair, kUnknownType).c_str());
  }
  return false;
}

}  // namespace

// A bytes-like value's bytes, read in place or, for objects other than
// bytes and bytearray, from a copy held in *copy. Valid while the interpreter
// lock is held.
bool value_view(PyObject* value, std::string_view* out, Ref* copy);

bool key_of(PyObject* key, std::string_view* out) {
  if (!PyUnicode_Check(key)) return key_type_error(key);
  if (key_too_long(key)) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(key, &n);
  if (p == nullptr) return false;  // a lone surrogate: UnicodeEncodeError
  if (Status s = check_put_lengths(static_cast<uint64_t>(n), 0); !s.ok()) return length_error(s);
  *out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

bool value_view(PyObject* value, std::string_view* out, Ref* copy) {
  const char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_Check(value)) {
    char* data;
    if (PyBytes_AsStringAndSize(value, &data, &n) < 0) return false;
    p = data;
  } else if (PyByteArray_Check(value)) {
    p = PyByteArray_AsString(value);
    n = PyByteArray_Size(value);
  } else {
    // Any other object with the buffer protocol, through a memoryview: the
    // only way to tell one under the limited API of the oldest interpreter.
    Ref view(PyMemoryView_FromObject(value));
    if (!view) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
      return value_type_error(value);
    }
    // Its length is checked before its bytes are copied: it may be a
    // mapping of a file far larger than memory.
    uint64_t length = 0;
    if (!buffer_length(view.get(), &length)) return false;
    if (Status s = check_put_lengths(0, length); !s.ok()) return length_error(s);
    *copy = Ref(PyObject_Bytes(view.get()));
    char* data;
    if (!*copy || PyBytes_AsStringAndSize(copy->get(), &data, &n) < 0) return false;
    p = data;
  }
  if (Status s = check_put_lengths(0, static_cast<uint64_t>(n)); !s.ok()) return length_error(s);
  *out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

bool value_of(PyObject* value, std::string* out) {
  std::string_view view;
  Ref copy;
  if (!value_view(value, &view, &copy)) return false;
  out->assign(view);
  return true;
}

bool keys_of(PyObject* iterable, std::vector<std::string>* out) {
  if (PyUnicode_Check(iterable)) {
    PyErr_SetString(PyExc_TypeError, "keys must be an iterable of str, not a str");
    return false;
  }
  return for_each_item(iterable, "keys", [&](PyObject* key) {
    std::string_view view;
    if (!key_of(key, &view)) return false;
    out->emplace_back(view);
    return true;
  });
}

namespace {

// Sizes the batch's buffers for a list or tuple of (str, bytes) pairs before
// they are filled: grown step by step, each step would copy what they hold
// into memory never touched before, twice the batch's bytes in all. Items of
// other kinds are left out of the count; the pass that fills the batch
// checks every item, and a batch too large to reserve grows as it goes. A
// key or value over the length limit reserves nothing: the filling pass
// refuses it at once.
void reserve_for(PyObject* items, PutBatch* out) {
  const bool list = PyList_Check(items);
  if (!list && !PyTuple_Check(items)) return;
  const Py_ssize_t n = list ? PyList_Size(items) : PyTuple_Size(items);
  size_t key_bytes = 0, value_bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = list ? PyList_GetItem(items, i) : PyTuple_GetItem(items, i);
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) continue;
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (PyUnicode_Check(key)) {
      if (static_cast<uint64_t>(PyUnicode_GetLength(key)) > kMaxLength) return;
      Py_ssize_t len = 0;
      if (PyUnicode_AsUTF8AndSize(key, &len) != nullptr) {
        key_bytes += static_cast<size_t>(len);
      } else {
        PyErr_Clear();  // the filling pass reports it
      }
    }
    if (PyBytes_Check(value)) {
      const auto len = static_cast<uint64_t>(PyBytes_Size(value));
      if (len > kMaxLength) return;
      value_bytes += len;
    }
  }
  try {
    out->reserve(static_cast<size_t>(n), key_bytes, value_bytes);
  } catch (const std::exception&) {  // bad_alloc, length_error
  }
}

}  // namespace

bool batch_of(PyObject* iterable, PutBatch* out) {
  reserve_for(iterable, out);
  return for_each_item(iterable, "items", [&](PyObject* pair) {
    PyObject *key, *item;
    Ref held, copy;
    std::string_view key_view, value_bytes;
    if (!pair_of(pair, &key, &item, &held) || !key_of(key, &key_view) ||
        !value_view(item, &value_bytes, &copy)) {
      return false;
    }
    out->add(key_view, value_bytes);
    return true;
  });
}

}  // namespace corvid::py
