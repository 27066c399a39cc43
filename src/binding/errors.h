// Turning engine failures into Python exceptions. Each raise_* sets the
// Python error and returns nullptr, for `return raise_...(...)`.
#pragma once

#include <new>
#include <source_location>
#include <string>

#include "binding/panic_text.h"
#include "binding/py.h"
#include "format/status.h"
#include "store/mutex.h"
#include "store/panic.h"

namespace corvid {
class Db;
}

namespace corvid::py {

// `cls` constructed with exactly one argument, so an OSError's errno,
// strerror and filename stay None.
PyObject* raise_with_message(PyObject* cls, const std::string& message);
// OSError or the subclass the error's kind selects, with one str argument.
PyObject* raise_os_error(const Status& status);
// Always plain OSError, with the same message.
PyObject* raise_os_error_plain(const Status& status);
// Entries still in the log's buffer are written out at release; when that
// fails they are lost, and the interpreter's unraisable-exception hook is
// told so instead of nobody. Keeps any exception already set.
void report_lost_log(const std::string& directory, const Status& error);
// Releases an open store from a deallocator: writes out its log's buffer,
// reporting entries that could not be written as lost, then frees it.
void release_db(Db* db);
// The _corvid module's (module.cc). PanicException, after a diagnostic naming `where` on stderr.
PyObject* raise_panic(PyTypeObject* owner, const std::string& message,
                      const std::source_location& where);
// A Python object could not be made: print the pending error, then panic.
PyObject* raise_api_failed(PyTypeObject* owner,
                           std::source_location where = std::source_location::current());

// Runs an entry point's body, turning whatever it throws into a Python
// exception: nothing escapes into the interpreter but a thread's forced
// unwind, which must reach the thread's start (so neither this nor any
// caller on that path may be noexcept). `owner` is the Corvid class, whose
// module holds the PanicException.
template <class F>
PyObject* guarded(PyTypeObject* owner, F&& body) {
  try {
    return body();
  } catch (ForcedUnwind&) {
    throw;
  } catch (const Panic& p) {
    return raise_panic(owner, panic_text(p.error()), p.where());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_panic(owner, e.what(), std::source_location::current());
  } catch (...) {
    if (caught_forced_unwind()) wait_for_process_exit();
    return raise_panic(owner, "unknown failure", std::source_location::current());
  }
}

// The corvid package's rendering of an engine failure: an operating-system
// error is OSError(errno, strerror, filename), which Python turns into the
// subclass errno selects; a key or value beyond its length limit is
// ValueError; any other is the class its kind selects, with the message.
// `filename` (the storage directory) may be null.
PyObject* raise_native_error(const Status& error, PyObject* filename);
// The same for a panic, its text naming where it happened.
PyObject* raise_native_panic(const Status& error, const std::source_location& where,
                             PyObject* filename);

// A failed engine call, thrown by check() to the guard of the call.
struct Failure {
  Status status;
};

// Ends the call with `s` raised as the corvid package renders it (see
// guarded_native) when it failed.
inline void check(Status s) {
  if (!s.ok()) [[unlikely]]
    throw Failure{std::move(s)};
}

// As guarded(), for the corvid package: a panic or a check() that failed is
// a Python-native error about `filename`.
template <class F>
PyObject* guarded_native(PyObject* filename, F&& body) {
  try {
    return body();
  } catch (ForcedUnwind&) {
    throw;
  } catch (const Failure& f) {
    return raise_native_error(f.status, filename);
  } catch (const WaitGivenUp&) {
    return nullptr;  // the signal handler's exception is set
  } catch (const Panic& p) {
    return raise_native_panic(p.error(), p.where(), filename);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "corvid engine failure: %s", e.what());
    return nullptr;
  } catch (...) {
    if (caught_forced_unwind()) wait_for_process_exit();
    PyErr_SetString(PyExc_SystemError, "corvid engine failure");
    return nullptr;
  }
}

}  // namespace corvid::py
