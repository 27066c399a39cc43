// corvid._engine.Engine, the base the corvid package's Store is built on,
// and its iterator. The Python side validates and documents; this side
// converts, calls the engine and raises.
//
// The interpreter lock is released around engine work that may take long
// (open, persist, vacuum, close, batches, scan chunks) and around any call
// made while such work holds the store, so that other threads run; it is
// held for short calls, where a release costs more than it gives. Nothing
// Python is touched while it is released: arguments are copied out first.
#include "binding/engine_type.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "binding/errors.h"
#include "binding/package_args.h"
#include "store/db.h"

namespace corvid::py {

namespace {

// A thread inside a call, and the fork generation of the process it runs in
// plus one: a child made by fork() inherits its parent's entries, but not
// their threads.
struct User {
  unsigned long thread;
  uint64_t generation;
};

// This process's mark for a wait on another thread, never 0.
uint64_t here() { return fork_generation() + 1; }

// Every field is read and written with the interpreter lock held; the Db
// itself is shared by the threads of the calls in `users`, and guards
// itself.
struct EngineObject {
  PyObject_HEAD Db* db;  // null once closed; cleared only by close()
  // Set at creation, then never changed:
  PyObject* path;      // the directory as the caller named it (str), strong
  PyObject* iterator;  // the module's iterator type, strong
  Durability durability;
  bool read_only;
  // close() is under way in this process's generation (see below), or 0:
  // another close() waits for it.
  uint64_t closing;
  // The calls in progress that use db (see Use); close() waits until none
  // of this process is left.
  std::vector<User>* users;
};

// Guarded by the interpreter lock, like EngineObject; a fetch lets the lock
// go, and `fetching` makes other threads' next() wait for it meanwhile.
struct IteratorObject {
  PyObject_HEAD PyObject* engine;  // strong; null once cleared
  int kind;                        // 0 keys, 1 values, 2 items
  ScanCursor* cursor;              // the walk; null once it ended (counted open till then)
  ScanChunk* chunk;
  size_t pos;
  int chunks;         // fetched so far
  uint64_t fetching;  // here() while a thread fetches the next chunk without the lock, or 0
  bool finished;      // StopIteration was raised: it stays raised
  Db::ScanEnd ended;  // why RuntimeError was raised: it stays raised
};

enum Kind { kKeys = 0, kValues = 1, kItems = 2 };

EngineObject* engine_of(PyObject* self) { return reinterpret_cast<EngineObject*>(self); }

PyObject* closed_error() {
  PyErr_SetString(PyExc_ValueError, "I/O operation on a closed store");
  return nullptr;
}

// The thread state that without_gil() saved on this thread while it runs
// without the interpreter lock, for SignalCheck to take the lock back with.
// Thread-local: each thread releases and retakes its own.
thread_local PyThreadState* released_state = nullptr;

// A call's answer to a wait for the store's locks: whether a signal's
// handler raised (KeyboardInterrupt on Ctrl-C), asked with the interpreter
// lock held, taken back for the moment when the call runs without it.
class SignalCheck final : public WaitCheck {
 public:
  bool give_up() override {
    PyThreadState* saved = std::exchange(released_state, nullptr);
    if (saved != nullptr) {
      retake_gil(saved);
    } else {
      // A short call waits holding the lock: the thread it waits for (one
      // whose transaction just took the writer lock) may need it to go on.
      retake_gil(PyEval_SaveThread());
    }
    const bool raised = PyErr_CheckSignals() < 0;
    if (saved != nullptr) released_state = PyEval_SaveThread();
    return raised;
  }
};

// A call's use of the open store, from its first touch of the Db to its
// return: the call may run Python code (an iterable's items) or let the
// interpreter lock go, and close() waits for it meanwhile. Its wait for the
// store's locks ends at a signal. Made and destroyed with the lock held.
class Use {
 public:
  explicit Use(PyObject* self) : e_(engine_of(self)), outer_check_(wait_check) {
    if (e_->db == nullptr) {
      closed_error();
      return;
    }
    e_->users->push_back({PyThread_get_thread_ident(), here()});
    db_ = e_->db;
    wait_check = &check_;
  }
  ~Use() {
    wait_check = outer_check_;
    if (db_ == nullptr || gil_lost_at_exit) return;
    auto& users = *e_->users;
    const unsigned long thread = PyThread_get_thread_ident();
    auto it = std::find_if(users.rbegin(), users.rend(),
                           [&](const User& u) { return u.thread == thread; });
    users.erase(std::next(it).base());
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // The open Db; null when the store is closed, with ValueError set.
  Db* db() const { return db_; }

 private:
  EngineObject* e_;
  Db* db_ = nullptr;
  SignalCheck check_;  // this thread's wait_check (store/mutex.h) while the call runs
  WaitCheck* outer_check_ = nullptr;  // the one before: a call this one runs inside of
};

// Whether a call of a thread of this process is in progress.
bool used_here(const EngineObject& e) {
  return std::any_of(e.users->begin(), e.users->end(),
                     [](const User& u) { return u.generation == here(); });
}

// Lets other threads run until done() holds, with the interpreter lock
// released between looks; false, with the exception set, when a signal's
// handler raised meanwhile.
template <class F>
bool wait_until(F&& done) {
  while (!done()) {
    PyThreadState* saved = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    retake_gil(saved);
    if (PyErr_CheckSignals() < 0) return false;
  }
  return true;
}

// Runs f without the interpreter lock. What f throws is carried across and
// thrown again once the lock is held.
template <class F>
void without_gil(F&& f) {
  std::exception_ptr error;
  released_state = PyEval_SaveThread();
  try {
    f();
  } catch (ForcedUnwind&) {
    throw;  // the lock is not held again: see retake_gil
  } catch (...) {
    if (caught_forced_unwind()) throw;
    error = std::current_exception();
  }
  retake_gil(std::exchange(released_state, nullptr));
  if (error) std::rethrow_exception(error);
}

// A short call: with the lock held, unless long work holds the store and
// the call would wait for it.
template <class F>
void short_call(Db& db, F&& f) {
  if (db.long_call_running()) {
    without_gil(f);
  } else {
    f();
  }
}

// A batch of `n`: small ones are short calls.
template <class F>
void batch_call(Db& db, size_t n, F&& f) {
  constexpr size_t kShortBatch = 32;
  if (n < kShortBatch) {
    short_call(db, f);
  } else {
    without_gil(f);
  }
}

PyObject* path_of(PyObject* self) { return engine_of(self)->path; }

// Runs body(db) on the open Db of `self` for the length of a Use, ValueError
// when the store is closed.
template <class F>
PyObject* with_db(PyObject* self, F&& body) {
  Use use(self);
  Db* db = use.db();
  if (db == nullptr) return nullptr;
  return body(*db);
}

// Every call on an open store goes through here: the guard, the closed
// check and the Use. A failed Status that the body check()s ends the call
// with its exception, naming the store's path.
template <class F>
PyObject* call(PyObject* self, F&& body) {
  return guarded_native(path_of(self), [&]() -> PyObject* { return with_db(self, body); });
}

// As call(), for a slot that returns an int: -1 when the call raised.
template <class F>
int call_int(PyObject* self, F&& body) {
  return call(self, body) == nullptr ? -1 : 0;
}

PyObject* key_error(PyObject* key) {
  Ref args(PyTuple_Pack(1, key));
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
  return nullptr;
}

// ---- creation and release ----

extern PyMethodDef kEngineMethods[];

// The module state behind `type`: the Engine class of one module, or a
// class derived from it, whose own state is its base's.
EngineState* state_for(PyTypeObject* type) {
  for (PyTypeObject* t = type; t != nullptr;
       t = static_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
    if (PyType_GetSlot(t, Py_tp_methods) == kEngineMethods) {
      return static_cast<EngineState*>(PyType_GetModuleState(t));
    }
  }
  PyErr_SetString(PyExc_TypeError, "not a corvid._engine.Engine class");
  return nullptr;
}

// The durabilities by the names the package gives them.
constexpr std::pair<const char*, Durability> kDurabilities[] = {
    {"buffered", Durability::kBuffered},
    {"flush", Durability::kFlush},
    {"sync", Durability::kSync},
};

bool durability_of(PyObject* name, Durability* out) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &n);
  if (text == nullptr) return false;
  // By length too: a name with a NUL in it is none of them.
  const std::string_view given(text, static_cast<size_t>(n));
  for (const auto& [known, durability] : kDurabilities) {
    if (given == known) {
      *out = durability;
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError, "durability is 'buffered', 'flush' or 'sync'");
  return false;
}

const char* durability_name(Durability durability) {
  for (const auto& [name, known] : kDurabilities) {
    if (known == durability) return name;
  }
  return "?";
}

// Engine(path: bytes, cache_size: int, readonly: bool, create: bool, durability: str,
//        display_path: str, mode: int, cache_bytes: int = 64 MiB,
//        autovacuum_share: float = -1, autovacuum_bytes: int = 0,
//        autopersist_bytes: int = 0); a negative share or a persist of 0 bytes is off.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_native(nullptr, [&]() -> PyObject* {
    const char* path_bytes = nullptr;
    Py_ssize_t path_len = 0;
    unsigned long long cache_size = 0;
    unsigned long long cache_bytes = kDefaultCacheBytes;
    int readonly = 0, create = 1;
    PyObject* durability_name = nullptr;
    PyObject* display_path = nullptr;
    unsigned int mode = 0666;
    double vacuum_share = -1;
    unsigned long long vacuum_bytes = 0, persist_bytes = 0;
    if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
      PyErr_SetString(PyExc_TypeError, "Engine() takes no keyword arguments");
      return nullptr;
    }
    if (!PyArg_ParseTuple(args, "y#KppUUI|KdKK:Engine", &path_bytes, &path_len, &cache_size,
                          &readonly, &create, &durability_name, &display_path, &mode, &cache_bytes,
                          &vacuum_share, &vacuum_bytes, &persist_bytes)) {
      return nullptr;
    }
    if (mode > 07777) {
      PyErr_SetString(PyExc_ValueError, "mode is a file mode, at most 0o7777");
      return nullptr;
    }
    mode &= 0777;  // permission bits only: no store file is set-id or sticky
    Durability durability;
    if (!durability_of(durability_name, &durability)) return nullptr;
    EngineState* state = state_for(type);
    if (state == nullptr) return nullptr;
    std::string path(path_bytes, static_cast<size_t>(path_len));
    Ref self(reinterpret_cast<PyObject*>(alloc_object<EngineObject>(type)));
    if (!self) return nullptr;
    EngineObject* e = engine_of(self.get());
    e->db = nullptr;
    e->path = Py_NewRef(display_path);
    e->iterator = Py_NewRef(state->iterator_type);
    e->durability = durability;
    e->read_only = readonly != 0;
    e->closing = 0;
    e->users = new std::vector<User>();
    std::unique_ptr<Db> db;
    Status s;
    // A writer's open may wait for another process's transaction: Ctrl-C
    // ends the wait, opening nothing.
    SignalCheck check;
    struct Restore {
      WaitCheck* outer;
      ~Restore() { wait_check = outer; }
    } restore{std::exchange(wait_check, &check)};
    without_gil([&] {
      if (readonly) {
        s = Db::open_read_only(std::move(path), cache_size, &db, /*salvage=*/false, cache_bytes);
        return;
      }
      StorePaths existing;
      if (!create) s = open_store_directory(path, &existing);
      // The package's policy: among others, two writers of one directory
      // must not both append, in one process either.
      OpenOptions options{cache_size, durability, static_cast<mode_t>(mode),
                          WriterPolicy::package(), cache_bytes};
      options.automatic = {.vacuum = vacuum_share >= 0,
                           .vacuum_share = vacuum_share,
                           .vacuum_bytes = vacuum_bytes,
                           .persist = persist_bytes > 0,
                           .persist_bytes = persist_bytes};
      if (s.ok()) s = Db::open(std::move(path), options, &db);
    });
    if (!s.ok()) return raise_native_error(s, display_path);
    e->db = db.release();
    return self.release();
  });
}

void engine_dealloc(PyObject* self) {
  release_db(engine_of(self)->db);
  Py_XDECREF(engine_of(self)->path);
  Py_XDECREF(engine_of(self)->iterator);
  delete engine_of(self)->users;
  free_object(self);
}

PyObject* engine_close(PyObject* self, PyObject*) {
  return guarded_native(path_of(self), [&]() -> PyObject* {
    EngineObject* e = engine_of(self);
    while (e->db == nullptr) {
      // A close under way in another thread finishes before this one
      // returns; one under way in a parent's thread at a fork never does.
      if (!wait_until([&] { return e->closing != here(); })) return nullptr;
      // One interrupted meanwhile left the store open: this close does it.
      if (e->db == nullptr) return Py_NewRef(Py_None);
    }
    const auto& users = *e->users;
    const unsigned long thread = PyThread_get_thread_ident();
    if (std::any_of(users.begin(), users.end(),
                    [&](const User& u) { return u.thread == thread; })) {
      PyErr_SetString(PyExc_RuntimeError,
                      "a store cannot be closed by code that runs inside one of its own calls");
      return nullptr;
    }
    if (e->db->in_transaction()) {
      PyErr_SetString(PyExc_RuntimeError,
                      "a store cannot be closed inside one of its transactions: close it after "
                      "the with block");
      return nullptr;
    }
    // No call starts from here on; those under way in other threads of this
    // process finish first. In a child made by fork() the parent's calls
    // never will, and its release of the inherited writer writes nothing.
    std::unique_ptr<Db> owned(e->db);
    e->db = nullptr;
    e->closing = here();
    if (!wait_until([&] { return !used_here(*e); })) {
      // Interrupted: the store stays open, as it was.
      e->db = owned.release();
      e->closing = 0;
      return nullptr;
    }
    Status s;
    // Its wait for another process's transaction ends at Ctrl-C, which
    // leaves the store open, as it was.
    SignalCheck signals;
    struct Restore {
      WaitCheck* outer;
      ~Restore() { wait_check = outer; }
    } restore{std::exchange(wait_check, &signals)};
    try {
      without_gil([&] {
        s = owned->close();
        // Released even when the persist failed: the log holds every change.
        owned.reset();
      });
    } catch (const WaitGivenUp&) {
      e->db = owned.release();
      e->closing = 0;
      throw;
    } catch (...) {
      // A thread ended at exit leaves the instance to the process's end:
      // another thread may still be inside it.
      if (gil_lost_at_exit) (void)owned.release();
      e->closing = 0;
      throw;
    }
    e->closing = 0;
    check(s);
    return Py_NewRef(Py_None);
  });
}

// ---- the mapping protocol ----

Py_ssize_t engine_length(PyObject* self) {
  uint64_t len = 0;
  const int ok = call_int(self, [&](Db& db) -> PyObject* {
    Status s;
    short_call(db, [&] { s = db.len(&len); });
    check(s);
    return Py_None;
  });
  return ok < 0 ? -1 : static_cast<Py_ssize_t>(len);
}

// The value of `key` as bytes, nullptr with nothing set when it has none,
// nullptr with an exception set on failure.
PyObject* lookup(Db& db, PyObject* key) {
  std::string_view k;
  if (!key_of(key, &k)) return nullptr;
  PyObject* result = nullptr;
  Status s;
  if (!db.long_call_running()) {
    s = db.get(k, [&](const std::string* v) {
      if (v != nullptr) result = new_bytes(*v);
    });
  } else {
    std::optional<std::string> copy;
    without_gil([&] {
      s = db.get(k, [&](const std::string* v) {
        if (v != nullptr) copy = *v;
      });
    });
    if (s.ok() && copy) result = new_bytes(*copy);
  }
  if (!s.ok()) Py_XDECREF(result);
  check(s);
  return result;
}

PyObject* engine_subscript(PyObject* self, PyObject* key) {
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* value = lookup(db, key);
    if (value == nullptr && !PyErr_Occurred()) return key_error(key);
    return value;
  });
}

int engine_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return call_int(self, [&](Db& db) -> PyObject* {
    std::string_view k;
    if (!key_of(key, &k)) return nullptr;
    Status s;
    if (value == nullptr) {
      uint64_t deleted = 0;
      short_call(db, [&] { s = db.delete_many(std::span(&k, 1), &deleted); });
      check(s);
      return deleted == 1 ? Py_None : key_error(key);
    }
    std::string v;
    if (!value_of(value, &v)) return nullptr;
    if (db.in_transaction()) {
      // The put only joins this thread's transaction: nothing it could wait
      // for, so the interpreter lock stays held.
      s = db.set_bytes(k, std::move(v));
    } else {
      short_call(db, [&] { s = db.set_bytes(k, std::move(v)); });
    }
    check(s);
    return Py_None;
  });
}

int engine_contains(PyObject* self, PyObject* key) {
  bool found = false;
  const int ok = call_int(self, [&](Db& db) -> PyObject* {
    std::string_view k;
    if (!key_of(key, &k)) return nullptr;
    Status s;
    short_call(db, [&] { s = db.contains(k, &found); });
    check(s);
    return Py_None;
  });
  return ok < 0 ? -1 : found;
}

// ---- methods ----

// TypeError for a call with `nargs` positional arguments outside [lo, hi].
bool arity(const char* name, Py_ssize_t nargs, Py_ssize_t lo, Py_ssize_t hi) {
  if (nargs >= lo && nargs <= hi) return true;
  if (lo == hi) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, lo, nargs);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd or %zd arguments (%zd given)", name, lo, hi,
                 nargs);
  }
  return false;
}

PyObject* engine_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("get", nargs, 1, 2)) return nullptr;
  return call(self, [&](Db& db) -> PyObject* {
    PyObject* value = lookup(db, args[0]);
    if (value != nullptr || PyErr_Occurred()) return value;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
  });
}

PyObject* engine_get_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("get_many", nargs, 1, 2)) return nullptr;
  return call(self, [&](Db& db) -> PyObject* {
    std::vector<std::string> keys;
    if (!keys_of(args[0], &keys)) return nullptr;
    std::vector<std::optional<std::string>> values(keys.size());
    Status s;
    batch_call(db, keys.size(), [&] {
      s = db.get_many(keys, [&](size_t i, const std::string* v) {
        if (v != nullptr) values[i] = *v;
      });
    });
    check(s);
    PyObject* absent = nargs == 2 ? args[1] : Py_None;
    Ref list(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
      PyObject* item = values[i] ? new_bytes(*values[i]) : Py_NewRef(absent);
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
      breathe(i);
    }
    return list.release();
  });
}

PyObject* engine_put_many(PyObject* self, PyObject* items) {
  return call(self, [&](Db& db) -> PyObject* {
    PutBatch batch;
    if (!batch_of(items, &batch)) return nullptr;
    Status s;
    batch_call(db, batch.size(), [&] { s = db.put_many(batch); });
    check(s);
    return Py_NewRef(Py_None);
  });
}

PyObject* engine_delete_many(PyObject* self, PyObject* keys) {
  return call(self, [&](Db& db) -> PyObject* {
    std::vector<std::string> owned;
    if (!keys_of(keys, &owned)) return nullptr;
    std::vector<std::string_view> views(owned.begin(), owned.end());
    uint64_t deleted = 0;
    Status s;
    batch_call(db, views.size(), [&] { s = db.delete_many(views, &deleted); });
    check(s);
    return PyLong_FromUnsignedLongLong(deleted);
  });
}

PyObject* engine_take(PyObject* self, PyObject* key) {
  return call(self, [&](Db& db) -> PyObject* {
    std::string_view k;
    if (!key_of(key, &k)) return nullptr;
    std::string value;
    bool found = false;
    Status s;
    short_call(db, [&] { s = db.take(k, &value, &found); });
    check(s);
    return found ? new_bytes(value) : key_error(key);
  });
}

PyObject* engine_set_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("_set_default", nargs, 2, 2)) return nullptr;
  return call(self, [&](Db& db) -> PyObject* {
    std::string_view k;
    std::string value, current;
    if (!key_of(args[0], &k) || !value_of(args[1], &value)) return nullptr;
    Status s;
    short_call(db, [&] { s = db.set_default(k, std::move(value), &current); });
    check(s);
    return new_bytes(current);
  });
}

PyObject* engine_pop_last(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    std::string key, value;
    bool found = false;
    Status s;
    short_call(db, [&] { s = db.pop_last(&key, &value, &found); });
    check(s);
    if (!found) {
      PyErr_SetString(PyExc_KeyError, "popitem(): store is empty");
      return nullptr;
    }
    Ref k(new_str(key)), v(new_bytes(value));
    if (!k || !v) return nullptr;
    return PyTuple_Pack(2, k.get(), v.get());
  });
}

PyObject* engine_clear(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    uint64_t removed = 0;
    Status s;
    without_gil([&] { s = db.clear(&removed); });
    check(s);
    return PyLong_FromUnsignedLongLong(removed);
  });
}

// A transaction's start, and its end: committed when `commit` is true.
// Either may wait for another process's writer, so without the lock.
PyObject* engine_begin_transaction(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    Status s;
    without_gil([&] { s = db.begin_transaction(); });
    check(s);
    return Py_NewRef(Py_None);
  });
}

PyObject* engine_finish_transaction(PyObject* self, PyObject* commit) {
  const int yes = PyObject_IsTrue(commit);
  if (yes < 0) return nullptr;
  return call(self, [&](Db& db) -> PyObject* {
    Status s;
    without_gil([&] { s = db.finish_transaction(yes != 0); });
    check(s);
    return Py_NewRef(Py_None);
  });
}

// The processes attached to the store: (pid, writer) pairs.
PyObject* engine_attached(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    const std::vector<Attached> attached = db.attached();
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const Attached& a : attached) {
      PyObject* item = Py_BuildValue("(lO)", a.pid, a.writer ? Py_True : Py_False);
      if (item == nullptr || PyList_Append(list, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  });
}

// persist(), vacuum() and flush(): long calls without arguments or result.
template <Status (Db::*Call)()>
PyObject* engine_long_call(PyObject* self, PyObject*) {
  return call(self, [&](Db& db) -> PyObject* {
    Status s;
    without_gil([&] { s = (db.*Call)(); });
    check(s);
    return Py_NewRef(Py_None);
  });
}

// backup(dest): dest is the directory's path as bytes.
PyObject* engine_backup(PyObject* self, PyObject* dest) {
  char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (!PyBytes_Check(dest) || PyBytes_AsStringAndSize(dest, &bytes, &n) < 0) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "_backup() takes the destination as bytes");
    }
    return nullptr;
  }
  // A NUL would cut the path short.
  if (std::string_view(bytes, static_cast<size_t>(n)).find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  std::string path(bytes, static_cast<size_t>(n));
  return call(self, [&](Db& db) -> PyObject* {
    Status s;
    without_gil([&] { s = db.backup(path); });
    check(s);
    return Py_NewRef(Py_None);
  });
}

// The fields of _stats(), named as the package's StoreStats names them.
PyStructSequence_Field kStatsFields[] = {
    {"live_records", nullptr},
    {"dead_records", nullptr},
    {"live_bytes", nullptr},
    {"garbage_bytes", nullptr},
    {"garbage_share", nullptr},
    {"keys_file_bytes", nullptr},
    {"values_file_bytes", nullptr},
    {"table_file_bytes", nullptr},
    {"log_file_bytes", nullptr},
    {"cache_entries", nullptr},
    {"cache_capacity", nullptr},
    {"cache_bytes", nullptr},
    {"cache_bytes_capacity", nullptr},
    // The automatic passes: for each of vacuum and persist, how many ran and
    // the last one's start (epoch seconds, or None), duration and bytes given
    // back; the work under way; the last error and when.
    {"autovacuum_runs", nullptr},
    {"autovacuum_at", nullptr},
    {"autovacuum_seconds", nullptr},
    {"autovacuum_freed", nullptr},
    {"autopersist_runs", nullptr},
    {"autopersist_at", nullptr},
    {"autopersist_seconds", nullptr},
    {"autopersist_freed", nullptr},
    {"auto_running", nullptr},
    {"auto_error", nullptr},
    {"auto_error_at", nullptr},
    // The iterations open, which hold an automatic vacuum off.
    {"iterations_open", nullptr},
    {nullptr, nullptr},
};

PyStructSequence_Desc kStatsDesc = {
    "corvid._engine.Stats",
    "What a store holds, and what a vacuum would give back.",
    kStatsFields,
    25,
};

// A Stats value of `st`, of the type of the module that defined the class.
PyObject* new_stats(PyTypeObject* defining_class, const StoreStats& st, const AutoStats& a) {
  auto* state = static_cast<EngineState*>(PyType_GetModuleState(defining_class));
  if (state == nullptr) return nullptr;
  Ref out(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(state->stats_type)));
  if (!out) return nullptr;
  const uint64_t counts[] = {st.records.live, st.records.dead, st.live_bytes, garbage_bytes(st)};
  const uint64_t sizes[] = {st.keys_file_bytes, st.vals_file_bytes,     st.table_file_bytes,
                            st.log_file_bytes,  st.cache_entries,       st.cache_capacity,
                            st.cache_bytes,     st.cache_bytes_capacity};
  Py_ssize_t at = 0;
  auto put = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyStructSequence_SetItem(out.get(), at++, item);
    return true;
  };
  for (uint64_t n : counts) {
    if (!put(PyLong_FromUnsignedLongLong(n))) return nullptr;
  }
  if (!put(PyFloat_FromDouble(garbage_share(st)))) return nullptr;
  for (uint64_t n : sizes) {
    if (!put(PyLong_FromUnsignedLongLong(n))) return nullptr;
  }
  auto seconds = [](int64_t ns) {
    return ns == 0 ? Py_NewRef(Py_None) : PyFloat_FromDouble(static_cast<double>(ns) / 1e9);
  };
  for (const AutoRun* run : {&a.vacuum, &a.persist}) {
    if (!put(PyLong_FromUnsignedLongLong(run->runs)) || !put(seconds(run->last_at_ns)) ||
        !put(PyFloat_FromDouble(static_cast<double>(run->last_ns) / 1e9)) ||
        !put(PyLong_FromUnsignedLongLong(run->last_freed))) {
      return nullptr;
    }
  }
  const char* running = (a.running & kAutoVacuum)    ? "vacuum"
                        : (a.running & kAutoPersist) ? "persist"
                                                     : nullptr;
  if (!put(running != nullptr ? PyUnicode_FromString(running) : Py_NewRef(Py_None))) return nullptr;
  if (!put(a.last_error.empty() ? Py_NewRef(Py_None) : new_str(a.last_error))) return nullptr;
  if (!put(seconds(a.last_error_at_ns))) return nullptr;
  if (!put(PyLong_FromUnsignedLongLong(a.iterations_open))) return nullptr;
  return out.release();
}

PyObject* engine_stats(PyObject* self, PyTypeObject* defining_class, PyObject* const*,
                       Py_ssize_t nargs, PyObject* kwnames) {
  // The messages the interpreter gives a method call of the other methods
  // here that take no arguments.
  if (kwnames != nullptr && PyTuple_Size(kwnames) != 0) {
    PyErr_SetString(PyExc_TypeError, "Engine._stats() takes no keyword arguments");
    return nullptr;
  }
  if (nargs != 0) {
    PyErr_Format(PyExc_TypeError, "Engine._stats() takes no arguments (%zd given)", nargs);
    return nullptr;
  }
  return call(self, [&](Db& db) -> PyObject* {
    StoreStats st;
    Status s;
    without_gil([&] { s = db.stats(&st); });
    check(s);
    return new_stats(defining_class, st, db.auto_stats());
  });
}

PyObject* new_iterator(PyObject* self, Db& db, int kind) {
  auto cursor = std::make_unique<ScanCursor>();
  auto* i =
      alloc_object<IteratorObject>(reinterpret_cast<PyTypeObject*>(engine_of(self)->iterator));
  if (i == nullptr) return nullptr;
  Ref owned(reinterpret_cast<PyObject*>(i));
  i->engine = nullptr;
  i->cursor = nullptr;
  i->chunk = nullptr;
  // It walks the store as it stands once other processes' writes are in.
  Status s;
  short_call(db, [&] { s = db.begin_scan(cursor.get()); });
  check(s);
  i->cursor = cursor.release();
  i->engine = Py_NewRef(self);
  i->kind = kind;
  i->pos = 0;
  i->chunks = 0;
  i->fetching = 0;
  i->finished = false;
  i->ended = Db::ScanEnd::kNone;
  return owned.release();
}

PyObject* engine_iter(PyObject* self) {
  return call(self, [&](Db& db) { return new_iterator(self, db, kKeys); });
}

PyObject* engine_scan(PyObject* self, PyObject* kind) {
  long k = PyLong_AsLong(kind);
  if (k == -1 && PyErr_Occurred()) return nullptr;
  if (k < kKeys || k > kItems) {
    PyErr_SetString(PyExc_ValueError, "kind is 0 (keys), 1 (values) or 2 (items)");
    return nullptr;
  }
  return call(self, [&](Db& db) { return new_iterator(self, db, static_cast<int>(k)); });
}

PyObject* engine_get_closed(PyObject* self, void*) {
  return PyBool_FromLong(engine_of(self)->db == nullptr);
}

PyObject* engine_get_readonly(PyObject* self, void*) {
  return PyBool_FromLong(engine_of(self)->read_only);
}

PyObject* engine_get_path(PyObject* self, void*) { return Py_NewRef(engine_of(self)->path); }

PyObject* engine_get_durability(PyObject* self, void*) {
  return PyUnicode_FromString(durability_name(engine_of(self)->durability));
}

PyObject* engine_get_changes(PyObject* self, void*) {
  return call(self, [](Db& db) { return PyLong_FromUnsignedLongLong(db.changes()); });
}

PyObject* engine_get_iterations_open(PyObject* self, void*) {
  return call(self, [](Db& db) { return PyLong_FromUnsignedLongLong(db.iterations_open()); });
}

// ---- the iterator ----

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_VISIT(reinterpret_cast<IteratorObject*>(self)->engine);
  return 0;
}

// Ends the walk: it no longer counts as open (a store closed since counts
// nothing), and its memory goes.
void end_iteration(IteratorObject* i) {
  if (i->cursor == nullptr) return;
  if (i->engine != nullptr && engine_of(i->engine)->db != nullptr) {
    engine_of(i->engine)->db->end_scan();
  }
  delete i->cursor;
  i->cursor = nullptr;
  delete i->chunk;
  i->chunk = nullptr;
}

int iterator_clear(PyObject* self) {
  auto* i = reinterpret_cast<IteratorObject*>(self);
  end_iteration(i);
  Py_CLEAR(i->engine);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  iterator_clear(self);
  free_object(self);
}

// As a dict's iteration: it stays ended, and says so at every step.
PyObject* iteration_ended(IteratorObject* i, Db::ScanEnd why) {
  end_iteration(i);
  i->ended = why;
  PyErr_SetString(PyExc_RuntimeError, why == Db::ScanEnd::kRenumbered
                                          ? "store was vacuumed during iteration"
                                          : "store changed size during iteration");
  return nullptr;
}

// The next chunk of records into i->chunk; false with an exception set, or
// with i->finished set when there are none.
bool fetch_chunk(IteratorObject* i, Db& db) {
  const uint32_t from = i->chunk == nullptr ? 0 : i->chunk->next;
  // Chunks start small, so that a loop that takes only the first few
  // records does not read thousands, and grow to amortise the calls.
  ScanLimits limits;
  limits.values = i->kind != kKeys;
  limits.max_records =
      std::min<size_t>(size_t{32} << std::min(i->chunks, 8), limits.values ? 1024 : 4096);
  auto next = std::make_unique<ScanChunk>();
  Db::ScanEnd end = Db::ScanEnd::kNone;
  Status s;
  // Other threads that call next() on this iterator meanwhile wait for it.
  i->fetching = here();
  try {
    without_gil([&] { s = db.scan(*i->cursor, from, limits, next.get(), &end); });
  } catch (...) {
    i->fetching = 0;
    throw;
  }
  i->fetching = 0;
  check(s);
  if (end != Db::ScanEnd::kNone) {
    iteration_ended(i, end);
    return false;
  }
  ++i->chunks;
  delete i->chunk;
  i->chunk = next.release();
  i->pos = 0;
  i->finished = i->chunk->keys.empty();
  if (i->finished) end_iteration(i);
  return !i->finished;
}

PyObject* iterator_next(PyObject* self) {
  auto* i = reinterpret_cast<IteratorObject*>(self);
  if (i->finished || i->engine == nullptr) return nullptr;
  return guarded_native(path_of(i->engine), [&]() -> PyObject* {
    if (!wait_until([&] { return i->fetching != here(); })) return nullptr;
    if (i->finished || i->engine == nullptr) return nullptr;
    if (i->ended != Db::ScanEnd::kNone) return iteration_ended(i, i->ended);
    return with_db(i->engine, [&](Db& db) -> PyObject* {
      // As a dict's: a key added or removed shows at the next step, even
      // past the last item; once StopIteration was raised, it stays raised.
      // Other processes' changes show once a call of this process took
      // them up: the steps themselves do not, so that a walk of a store
      // others keep writing can end. The walk starts at the first step:
      // `list(db.items())` asks len() in between, which may take some up.
      Status s;
      if (i->chunk == nullptr && db.changes() != i->cursor->changes) {
        short_call(db, [&] { db.restart_scan(i->cursor); });
      }
      if (Db::ScanEnd end = db.scan_ends(*i->cursor); end != Db::ScanEnd::kNone) {
        return iteration_ended(i, end);
      }
      if (i->chunk == nullptr || i->pos == i->chunk->keys.size()) {
        if (i->chunk != nullptr && i->chunk->done) {
          i->finished = true;
          end_iteration(i);
          return nullptr;
        }
        if (!fetch_chunk(i, db)) return nullptr;
      }
      const size_t at = i->pos++;
      ScanChunk& chunk = *i->chunk;
      if (i->kind == kKeys) return new_str(chunk.keys[at]);
      // A value read with the chunk may have been overwritten since.
      if (db.changes() != chunk.changes) {
        bool found = true;
        short_call(
            db, [&] { s = db.refresh(chunk.keys[at], chunk.ids[at], &chunk.values[at], &found); });
        check(s);
        if (!found) return iteration_ended(i, Db::ScanEnd::kSizeChanged);
      }
      if (i->kind == kValues) return new_bytes(chunk.values[at]);
      Ref k(new_str(chunk.keys[at])), v(new_bytes(chunk.values[at]));
      if (!k || !v) return nullptr;
      return PyTuple_Pack(2, k.get(), v.get());
    });
  });
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

// ---- the types ----

PyMethodDef kEngineMethods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_get)), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\nThe value of key, or default when it has none."},
    {"get_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_get_many)),
     METH_FASTCALL,
     "get_many($self, keys, default=None, /)\n--\n\n"
     "The values of keys, in order, with default for those that have none."},
    {"_put_many", engine_put_many, METH_O, "_put_many($self, pairs, /)\n--\n\n"},
    {"_delete_many", engine_delete_many, METH_O, "_delete_many($self, keys, /)\n--\n\n"},
    {"_pop_last", engine_pop_last, METH_NOARGS, "_pop_last($self, /)\n--\n\n"},
    {"_take", engine_take, METH_O, "_take($self, key, /)\n--\n\n"},
    {"_set_default",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_set_default)), METH_FASTCALL,
     "_set_default($self, key, value, /)\n--\n\n"},
    {"_clear", engine_clear, METH_NOARGS, "_clear($self, /)\n--\n\n"},
    {"_scan", engine_scan, METH_O, "_scan($self, kind, /)\n--\n\n"},
    {"_stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_stats)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "_stats($self, /)\n--\n\n"},
    {"_persist", engine_long_call<&Db::persist>, METH_NOARGS, "_persist($self, /)\n--\n\n"},
    {"_vacuum", engine_long_call<&Db::vacuum>, METH_NOARGS, "_vacuum($self, /)\n--\n\n"},
    {"_flush", engine_long_call<&Db::flush>, METH_NOARGS, "_flush($self, /)\n--\n\n"},
    {"_backup", engine_backup, METH_O, "_backup($self, dest, /)\n--\n\n"},
    {"_close", engine_close, METH_NOARGS, "_close($self, /)\n--\n\n"},
    {"_begin_transaction", engine_begin_transaction, METH_NOARGS,
     "_begin_transaction($self, /)\n--\n\n"},
    {"_finish_transaction", engine_finish_transaction, METH_O,
     "_finish_transaction($self, commit, /)\n--\n\n"},
    {"_attached", engine_attached, METH_NOARGS, "_attached($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kEngineGetSet[] = {
    {"closed", engine_get_closed, nullptr, "Whether the store has been closed.", nullptr},
    {"readonly", engine_get_readonly, nullptr, "Whether the store was opened read-only.", nullptr},
    {"path", engine_get_path, nullptr, "The storage directory, as an absolute path.", nullptr},
    {"_durability", engine_get_durability, nullptr, nullptr, nullptr},
    {"_changes", engine_get_changes, nullptr, nullptr, nullptr},
    {"_iterations_open", engine_get_iterations_open, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEngineSlots[] = {
    {Py_tp_doc, const_cast<char*>("The engine of one open store.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, kEngineMethods},
    {Py_tp_getset, kEngineGetSet},
    {Py_tp_iter, reinterpret_cast<void*>(engine_iter)},
    {Py_mp_length, reinterpret_cast<void*>(engine_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(engine_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(engine_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(engine_contains)},
    {0, nullptr},
};

PyType_Spec kEngineSpec = {
    "corvid._engine.Engine",
    sizeof(EngineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kEngineSlots,
};

PyType_Slot kIteratorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

// Made only by the store's iteration calls.
PyType_Spec kIteratorSpec = {
    "corvid._engine.Iterator",
    sizeof(IteratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kIteratorSlots,
};

}  // namespace

int add_engine_types(PyObject* module, EngineState* state) {
  state->iterator_type = PyType_FromModuleAndSpec(module, &kIteratorSpec, nullptr);
  if (state->iterator_type == nullptr) return -1;
  state->engine_type = PyType_FromModuleAndSpec(module, &kEngineSpec, nullptr);
  if (state->engine_type == nullptr) return -1;
  state->stats_type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kStatsDesc));
  if (state->stats_type == nullptr) return -1;
  if (PyModule_AddObject(module, "Iterator", Py_NewRef(state->iterator_type)) < 0) {
    Py_DECREF(state->iterator_type);
    return -1;
  }
  if (PyModule_AddObject(module, "Engine", Py_NewRef(state->engine_type)) < 0) {
    Py_DECREF(state->engine_type);
    return -1;
  }
  if (PyModule_AddObject(module, "Stats", Py_NewRef(state->stats_type)) < 0) {
    Py_DECREF(state->stats_type);
    return -1;
  }
  return 0;
}

}  // namespace corvid::py
