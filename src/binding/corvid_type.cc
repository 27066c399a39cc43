// The Corvid class: a heap type with a constructor, a deallocator and ten
// methods. Arguments are bound and converted before any lock is taken.
#include "binding/corvid_type.h"

#include <memory>

#include "binding/args.h"
#include "binding/errors.h"
#include "store/db.h"

namespace corvid::py {

namespace {

// The instance layout. `db` is owned by the object and handed to release_db when it is
// deallocated.
struct CorvidObject {
  PyObject_HEAD Db* db;
};

PyTypeObject* owner_of(PyObject* self) { return Py_TYPE(self); }

// Runs a method's body on the object's Db inside the guard: every method
// goes through here. The class cannot be subclassed, so the object's type is
// the module's Corvid class.
template <class F>
PyObject* call(PyObject* self, F&& body) {
  // The cast holds because every method's self is an instance of this class, and the body receives
  // the Db by reference.
  return guarded(owner_of(self),
                 [&]() -> PyObject* { return body(*reinterpret_cast<CorvidObject*>(self)->db); });
}

// Raises a failed Status from a write as the exception its kind calls for.
PyObject* raise_write_error(const Status& status) {
  // OverflowError matches what value_too_long raises, so an oversized value gets the same
  // exception whether it is refused while converting or by the write.
  if (status.kind() == ErrorKind::kLengthLimit) {
    PyErr_SetString(PyExc_OverflowError, status.message().c_str());
    return nullptr;
  }
  return raise_os_error(status);
}

// A result object, or a panic when the interpreter could not make it.
PyObject* made(PyObject* self, PyObject* object,
               std::source_location where = std::source_location::current()) {
  // A non-null object passes through unchanged. Null is reported by raise_api_failed with the
  // caller's source location.
  return object != nullptr ? object : raise_api_failed(owner_of(self), where);
}

// ---- constructor and deallocator ----

const char* const kNewNames[] = {"storage_path", "cache_size"};
// storage_path is required and cache_size is optional, which corvid_new relies on when it tests
// bound[1] against null.
const Signature kNewSig = {"Corvid.__new__()", kNewNames, 2, 1};
// Used when cache_size is not passed.
constexpr uint64_t kDefaultCacheSize = 10000;

PyObject* corvid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The Db is opened before the object is allocated. If allocation fails, the unique_ptr destroys
  // the Db on return.
  return guarded(type, [&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_arguments(kNewSig, args, kwargs, bound)) return nullptr;
    std::string path;
    if (!to_utf8(bound[0], "storage_path", &path)) return nullptr;
    uint64_t cache_size = kDefaultCacheSize;
    if (bound[1] != nullptr && !to_u64(bound[1], "cache_size", &cache_size)) return nullptr;

    std::unique_ptr<Db> db;
    Status s = Db::open(std::move(path),
                        {.cache_size = cache_size, .policy = WriterPolicy::contract_module()}, &db);
    if (!s.ok()) return raise_os_error(s);
    auto* self = alloc_object<CorvidObject>(type);
    if (self == nullptr) {
      // A null return must carry an exception, so a SystemError is set when allocation left none.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      return nullptr;
    }
    // Ownership moves to the object only after allocation has succeeded.
    self->db = db.release();
    return reinterpret_cast<PyObject*>(self);
  });
}

void corvid_dealloc(PyObject* self) {
  release_db(reinterpret_cast<CorvidObject*>(self)->db);
  free_object(self);
}

// ---- methods with arguments ----

const char* const kKeyName[] = {"key"};
const char* const kSetNames[] = {"key", "val"};
const char* const kKeysName[] = {"keys"};
const Signature kSetSig = {"Corvid.set_bytes()", kSetNames, 2, 2};
const Signature kGetSig = {"Corvid.get_bytes()", kKeyName, 1, 1};
const Signature kDeleteSig = {"Corvid.delete()", kKeyName, 1, 1};
const Signature kGetManySig = {"Corvid.get_many()", kKeysName, 1, 1};

PyObject* set_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* bound[2];
    if (!bind_fast(kSetSig, args, nargs, kwnames, bound)) return nullptr;
    // The view stays valid: the str is immutable and the caller holds it.
    std::string_view key;
    std::string value;
    // The key stays a view because it is only needed during the call, while the value is copied
    // into an owned string.
    if (!to_utf8_view(bound[0], "key", &key) || !to_byte_string(bound[1], "val", &value)) {
      return nullptr;
    }
    Status s = db.set_bytes(key, std::move(value));
    if (!s.ok()) return raise_write_error(s);
    return Py_NewRef(Py_None);
  });
}

PyObject* get_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kGetSig, args, nargs, kwnames, bound)) return nullptr;
    std::string_view key;
    if (!to_utf8_view(bound[0], "key", &key)) return nullptr;
    PyObject* result = nullptr;
    // The pointer is only read inside the callback, where a bytes copy is made. Null means the key
    // is absent, and the result is None.
    Status s = db.get(key, [&](const std::string* value) {
      result = value == nullptr ? Py_NewRef(Py_None) : made(self, new_bytes(*value));
    });
    if (!s.ok()) return raise_os_error(s);
    return result;
  });
}

PyObject* delete_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kDeleteSig, args, nargs, kwnames, bound)) return nullptr;
    std::string_view key;
    if (!to_utf8_view(bound[0], "key", &key)) return nullptr;
    bool found = false;
    Status s = db.delete_key(key, &found);
    if (!s.ok()) return raise_os_error(s);
    // True only when a key was found to delete.
    return PyBool_FromLong(found);
  });
}

PyObject* get_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kGetManySig, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::string> keys;
    if (!to_utf8_list(bound[0], "keys", &keys)) return nullptr;
    std::vector<Ref> values(keys.size());
    bool failed = false;
    // Each value becomes a bytes object before the next lookup can evict it.
    Status s = db.get_many(keys, [&](size_t i, const std::string* value) {
      // After one bytes allocation fails, the remaining callbacks are skipped and its exception
      // stays pending for made() below.
      if (failed || value == nullptr) return;
      values[i] = Ref(new_bytes(*value));
      failed = !values[i];
    });
    if (!s.ok()) return raise_os_error(s);
    if (failed) return made(self, nullptr);
    // The result is a list of (key, value) tuples in the order the keys were given.
    Ref list(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!list) return made(self, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      Ref key(made(self, new_str(keys[i])));
      if (!key) return nullptr;
      // PyTuple_Pack takes its own references, so ours to the value, or to None for a missing key,
      // is dropped right after.
      PyObject* value = values[i] ? values[i].release() : Py_NewRef(Py_None);
      PyObject* pair = PyTuple_Pack(2, key.get(), value);
      Py_DECREF(value);
      if (pair == nullptr) return made(self, nullptr);
      // PyList_SetItem steals `pair`. On an early return, the Ref frees the partly filled list.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

// ---- methods without arguments ----

PyObject* persist(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    Status s = db.persist();
    if (!s.ok()) return raise_os_error(s);
    return Py_NewRef(Py_None);
  });
}

PyObject* vacuum(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    Status s = db.vacuum();
    if (!s.ok()) return raise_os_error_plain(s);
    return Py_NewRef(Py_None);
  });
}

PyObject* len(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    uint64_t n = 0;
    Status s = db.len(&n);
    if (!s.ok()) return raise_os_error(s);
    return made(self, PyLong_FromUnsignedLongLong(n));
  });
}

PyObject* keys(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    std::vector<std::string> keys;
    Status s = db.keys(&keys);
    if (!s.ok()) return raise_os_error(s);
    Ref list(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!list) return made(self, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      PyObject* key = made(self, new_str(keys[i]));
      if (key == nullptr) return nullptr;
      // The list takes over the key's reference.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), key);
    }
    return list.release();
  });
}

PyObject* cache_stats(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    uint64_t entries = 0, capacity = 0;
    Status s = db.cache_stats(&entries, &capacity);
    if (!s.ok()) return raise_os_error(s);
    // Both are Refs, so a failure in one still releases the other, and PyTuple_Pack adds
    // references of its own.
    Ref a(made(self, PyLong_FromUnsignedLongLong(entries)));
    Ref b(made(self, PyLong_FromUnsignedLongLong(capacity)));
    if (!a || !b) return nullptr;
    PyObject* pair = PyTuple_Pack(2, a.get(), b.get());
    return made(self, pair);
  });
}

PyObject* clear_cache(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    Status s = db.clear_cache();
    if (!s.ok()) return raise_os_error(s);
    return Py_NewRef(Py_None);
  });
}

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Methods with parameters take the fast calling convention: no argument
// tuple is built for a call.
template <FastWithKeywords F>
PyCFunction with_keywords() {
  // Going through void(*)() lets the compiler accept the mismatched function type. The
  // METH_FASTCALL | METH_KEYWORDS flags tell the interpreter the real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The Python name "delete" maps to delete_key. Each docstring's "name(...)\n--\n\n" head becomes
// the method's text signature, and the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"set_bytes", with_keywords<set_bytes>(), METH_FASTCALL | METH_KEYWORDS,
     "set_bytes($self, key, val)\n--\n\n"},
    {"get_bytes", with_keywords<get_bytes>(), METH_FASTCALL | METH_KEYWORDS,
     "get_bytes($self, key)\n--\n\n"},
    {"delete", with_keywords<delete_key>(), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, key)\n--\n\n"},
    {"persist", persist, METH_NOARGS, "persist($self)\n--\n\n"},
    {"vacuum", vacuum, METH_NOARGS, "vacuum($self)\n--\n\n"},
    {"len", len, METH_NOARGS, "len($self)\n--\n\n"},
    {"keys", keys, METH_NOARGS, "keys($self)\n--\n\n"},
    {"cache_stats", cache_stats, METH_NOARGS, "cache_stats($self)\n--\n\n"},
    {"clear_cache", clear_cache, METH_NOARGS, "clear_cache($self)\n--\n\n"},
    {"get_many", with_keywords<get_many>(), METH_FASTCALL | METH_KEYWORDS,
     "get_many($self, keys)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Corvid(storage_path, cache_size=...)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(corvid_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(corvid_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE makes the class impossible to subclass, which
// call() depends on.
PyType_Spec kSpec = {
    "builtins.Corvid", sizeof(CorvidObject), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

PyObject* create_corvid_type(PyObject* module) {
  // Ties the new type to `module`, returning a new reference or null with an exception set.
  return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

}  // namespace corvid::py
