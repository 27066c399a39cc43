/*
 * Turns the arguments of a Python call into C++ values for the binding. bind_arguments (tuple and
 * dict) and bind_fast (vectorcall) both reduce to bind_core, which fills one slot per Signature
 * parameter. The to_* functions then convert bound objects into string views, owned byte strings,
 * lists of UTF-8 strings or 64-bit unsigned integers. The public functions return false with a
 * Python exception pending. A conversion's TypeError is rewritten to name the parameter, and byte
 * values are checked against the write's length limit before any copy.
 */
#include "binding/args.h"

#include <algorithm>

#include "store/db.h"

namespace corvid::py {

namespace {

void set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// On failure the pending error is cleared and "?" stands in, so a message under construction can
// still be raised.
std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<size_t>(n));
}

void set_downcast_error(PyObject* obj, const char* target) {
  std::string message = "'";
  message += type_qualname(obj, "?");
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  set_type_error(message);
}

// Replaces a pending TypeError by one that names the parameter, keeping the
// original's cause. Other exceptions pass unchanged.
void prefix_type_error(const char* param) {
  // PyErr_Fetch hands over the three references. The identity test means a subclass of TypeError
  // also passes through unprefixed.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalizing makes `value` an exception instance, so str() gives its message and
  // PyException_GetCause can read it. The Refs then release the fetched originals.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  // For param "key" and an original "'int' object cannot be converted to 'PyString'", the new
  // message is "argument 'key': 'int' object cannot be converted to 'PyString'".
  std::string message = "argument '" + std::string(param) + "': ";
  if (value != nullptr) {
    Ref text(PyObject_Str(value));
    if (text) {
      message += utf8_of(text.get());
    } else {
      PyErr_Clear();
    }
  }
  // If the new TypeError cannot be built, that failure stays pending in place of the original.
  Ref replacement(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
  if (!replacement) return;
  // GetCause returns a new reference and SetCause steals one, so the cause moves across without a
  // count change. Only the cause is carried over, not the traceback.
  PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
  if (cause != nullptr) PyException_SetCause(replacement.get(), cause);
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::string plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

namespace {

// The binding rules, over positional values and keyword (name, value) pairs.
bool bind_core(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* const* kw_names, PyObject* const* kw_values, Py_ssize_t nkw,
               PyObject** out) {
  // Unbound parameters must read as null: callers test an optional slot against nullptr.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  // With count 2 and required 1, three positionals give "Corvid.__new__() takes from 1 to 2
  // positional arguments but 3 were given".
  if (nargs > sig.count) {
    std::string takes = sig.required == sig.count ? std::to_string(sig.count)
                                                  : "from " + std::to_string(sig.required) +
                                                        " to " + std::to_string(sig.count);
    set_type_error(std::string(sig.full_name) + " takes " + takes + " positional arguments but " +
                   std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = kw_names[k];
    int match = -1;
    // A keyword name that is not a str matches nothing and is reported as unexpected.
    for (int i = 0; i < sig.count && PyUnicode_Check(name); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
        match = i;
        break;
      }
    }
    if (match < 0) {
      Ref text(PyObject_Str(name));
      // If str() of the name fails, that exception is left to stand.
      if (!text) return false;
      set_type_error(std::string(sig.full_name) + " got an unexpected keyword argument '" +
                     utf8_of(text.get()) + "'");
      return false;
    }
    // The slot may already hold a positional value or an earlier keyword with the same name.
    if (out[match] != nullptr) {
      set_type_error(std::string(sig.full_name) + " got multiple values for argument '" +
                     sig.names[match] + "'");
      return false;
    }
    out[match] = kw_values[k];
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are checked, so required parameters must come first in
  // `names`.
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return true;
  std::string names;
  // One name gives 'a', two give 'a' and 'b', and three give 'a', 'b', and 'c'.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else {
        names += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    names += "'" + std::string(missing[i]) + "'";
  }
  set_type_error(std::string(sig.full_name) + " missing " +
                 plural(static_cast<long>(missing.size()), "required positional argument",
                        "required positional arguments") +
                 ": " + names);
  return false;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // A negative size means `args` was not a tuple, and an exception is already set.
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return false;
  std::vector<PyObject*> positional(static_cast<size_t>(nargs));
  // Items are borrowed and copied into arrays, giving bind_core the same shape the vectorcall
  // convention passes.
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[i] = PyTuple_GetItem(args, i);
  std::vector<PyObject*> names, values;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      names.push_back(name);
      values.push_back(value);
    }
  }
  return bind_core(sig, positional.data(), nargs, names.data(), values.data(),
                   static_cast<Py_ssize_t>(names.size()), out);
}

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  // An exact positional count with no keywords cannot fail any rule, so bind_core is skipped.
  if (nkw == 0 && nargs == sig.count) {  // the common call: all positional
    for (int i = 0; i < sig.count; ++i) out[i] = args[i];
    return true;
  }
  std::vector<PyObject*> names(static_cast<size_t>(nkw));
  for (Py_ssize_t k = 0; k < nkw; ++k) names[k] = PyTuple_GetItem(kwnames, k);
  // In vectorcall the keyword values follow the positional ones in `args`.
  return bind_core(sig, args, nargs, names.data(), args + nargs, nkw, out);
}

bool to_utf8_view(PyObject* obj, const char* param, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    set_downcast_error(obj, "PyString");
    prefix_type_error(param);
    return false;
  }
  Py_ssize_t n = 0;
  // The view points into the str's own UTF-8 buffer. On failure, such as a lone surrogate, the
  // raised UnicodeEncodeError is not a TypeError and passes the prefixing unchanged.
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (p == nullptr) {
    prefix_type_error(param);
    return false;
  }
  *out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

namespace {

// The checks shared by both sequence parameters: a str is refused, and the
// object must pass the sequence check. Returns its length when it has one.
bool check_sequence(PyObject* obj, Py_ssize_t* length) {
  // A str passes PySequence_Check and would otherwise be iterated one character at a time.
  if (PyUnicode_Check(obj)) {
    set_type_error("Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    set_downcast_error(obj, "Sequence");
    return false;
  }
  *length = PySequence_Size(obj);
  // The length only sizes the reservation, so an error here is cleared and treated as zero.
  if (*length < 0) {
    PyErr_Clear();
    *length = 0;
  }
  return true;
}

// A sequence's reported length sizes the output only up to this many items:
// a length of 2**40 must not reserve memory before a single item arrives.
constexpr size_t kMaxReserve = 1 << 16;

// Takes the items of a checked sequence from its iterator, after sizing the
// output by the sequence's length.
template <class Reserve, class Take>
bool each_item(PyObject* obj, Reserve reserve, Take take) {
  Py_ssize_t length;
  if (!check_sequence(obj, &length)) return false;
  reserve(std::min(static_cast<size_t>(length), kMaxReserve));
  Ref it(PyObject_GetIter(obj));
  return it && for_each_next(it.get(), take);
}

// A value longer than a row can describe, refused as the write would refuse
// it, but before a byte of it is copied.
bool value_too_long(uint64_t n) {
  // The key length is given as 0, so only the value's length can fail the check.
  Status s = check_put_lengths(0, n);
  if (s.ok()) return false;
  PyErr_SetString(PyExc_OverflowError, s.message().c_str());
  return true;
}

// Whether `view` is a memoryview whose items are its bytes (one dimension of
// format 'B'): its bytes then are what iterating it would give.
bool plain_byte_view(PyObject* view, bool* plain) {
  Ref format(PyObject_GetAttrString(view, "format"));
  Ref ndim(PyObject_GetAttrString(view, "ndim"));
  if (!format || !ndim) return false;
  *plain = PyUnicode_Check(format.get()) &&
           PyUnicode_CompareWithASCIIString(format.get(), "B") == 0 &&
           PyLong_AsLong(ndim.get()) == 1;
  // PyLong_AsLong sets an error for a non-int ndim, which this return reports.
  return !PyErr_Occurred();
}

bool byte_items(PyObject* obj, std::string* out) {
  // Only exact bytes and bytearray are copied whole. Their subclasses take the item path below.
  if (PyBytes_CheckExact(obj)) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return false;
    if (value_too_long(static_cast<uint64_t>(n))) return false;
    out->assign(p, static_cast<size_t>(n));
    return true;
  }
  if (PyByteArray_CheckExact(obj)) {
    if (value_too_long(static_cast<uint64_t>(PyByteArray_Size(obj)))) return false;
    out->assign(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
    return true;
  }
  if (PyMemoryView_Check(obj)) {
    bool plain = false;
    uint64_t n = 0;
    if (!plain_byte_view(obj, &plain)) return false;
    if (plain) {
      // Its length first: a view of a file's mapping may be far larger
      // than memory.
      if (!buffer_length(obj, &n) || value_too_long(n)) return false;
      Ref bytes(PyObject_Bytes(obj));
      char* p;
      Py_ssize_t len;
      // The length comes from the copied bytes object, not from the earlier buffer_length.
      if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &p, &len) < 0) return false;
      out->assign(p, static_cast<size_t>(len));
      return true;
    }
  }
  // A memoryview of another format falls through to here and is read item by item. For example, a
  // format 'H' item of 300 fails the range check.
  out->clear();
  return each_item(
      obj, [&](size_t n) { out->reserve(n); },
      [&](PyObject* item) {
        // A non-int item makes this raise TypeError, which to_byte_string then prefixes with the
        // parameter name.
        long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < 0 || v > 255) {
          PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
          return false;
        }
        // A sequence that never ends must not take all memory.
        if (out->size() == kMaxLength) {
          PyErr_SetString(
              PyExc_OverflowError,
              "value is more than 4294967295 bytes long; the limit is 4294967295 bytes");
          return false;
        }
        out->push_back(static_cast<char>(v));
        return true;
      });
}

bool str_items(PyObject* obj, std::vector<std::string>* out) {
  out->clear();
  return each_item(
      obj, [&](size_t n) { out->reserve(n); },
      [&](PyObject* item) {
        if (!PyUnicode_Check(item)) {
          set_downcast_error(item, "PyString");
          return false;
        }
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(item, &n);
        if (p == nullptr) return false;
        // Each item's UTF-8 is copied, so the list outlives the str objects, unlike to_utf8_view.
        out->emplace_back(p, static_cast<size_t>(n));
        return true;
      });
}

}  // namespace

bool to_byte_string(PyObject* obj, const char* param, std::string* out) {
  if (byte_items(obj, out)) return true;
  prefix_type_error(param);
  return false;
}

bool to_utf8_list(PyObject* obj, const char* param, std::vector<std::string>* out) {
  if (str_items(obj, out)) return true;
  prefix_type_error(param);
  return false;
}

bool to_u64(PyObject* obj, const char* param, uint64_t* out) {
  Ref index;
  if (!PyLong_Check(obj)) {
    // Non-int objects go through __index__, so a float fails with a TypeError. `index` keeps the
    // converted object alive while it is read.
    index = Ref(PyNumber_Index(obj));
    if (!index) {
      prefix_type_error(param);
      return false;
    }
    obj = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // A negative value raises OverflowError, which is not a TypeError and so passes unprefixed:
  // cache_size=-1 reports no parameter name.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(param);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace corvid::py
