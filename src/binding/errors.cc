/*
 * Turns engine Status values into Python exceptions. os_error_class maps a kind to an OSError
 * subclass, and raise_with_message builds the instance from one argument and sets it. raise_native
 * sends errors that carry an errno through OSError(errno, text, filename), so Python picks the
 * subclass itself. release_db and report_lost_log serve deallocators, which cannot return an
 * exception, so a failed log flush goes to the unraisable hook and any pending exception survives.
 */
#include "binding/errors.h"

#include <cstdio>
#include <cstring>

#include "format/file_names.h"
#include "store/db.h"

namespace corvid::py {

namespace {

// Any kind without a case of its own falls back to plain OSError.
PyObject* os_error_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kPermissionDenied:
      return PyExc_PermissionError;
    case ErrorKind::kNotFound:
      return PyExc_FileNotFoundError;
    case ErrorKind::kInterrupted:
      return PyExc_InterruptedError;
    case ErrorKind::kWouldBlock:
      return PyExc_BlockingIOError;
    case ErrorKind::kAlreadyExists:
      return PyExc_FileExistsError;
    case ErrorKind::kBrokenPipe:
      return PyExc_BrokenPipeError;
    case ErrorKind::kConnectionAborted:
      return PyExc_ConnectionAbortedError;
    case ErrorKind::kConnectionReset:
      return PyExc_ConnectionResetError;
    case ErrorKind::kTimedOut:
      return PyExc_TimeoutError;
    case ErrorKind::kConnectionRefused:
      return PyExc_ConnectionRefusedError;
    default:
      return PyExc_OSError;
  }
}

}  // namespace

PyObject* raise_with_message(PyObject* cls, const std::string& message) {
  Ref exc(
      PyObject_CallFunction(cls, "(s#)", message.data(), static_cast<Py_ssize_t>(message.size())));
  // If construction fails, its own exception stays set instead; nullptr is returned either way.
  if (exc) PyErr_SetObject(cls, exc.get());
  return nullptr;
}

PyObject* raise_os_error(const Status& status) {
  return raise_with_message(os_error_class(status.kind()), status.message());
}

PyObject* raise_os_error_plain(const Status& status) {
  return raise_with_message(PyExc_OSError, status.message());
}

void report_lost_log(const std::string& directory, const Status& error) {
  PyObject *type, *value, *traceback;
  // The pending exception is set aside because raising the lost-log error would replace it;
  // PyErr_Restore puts it back afterwards.
  PyErr_Fetch(&type, &value, &traceback);
  raise_os_error(Status::Custom(error.kind(), "storage directory " + quoted_dir(directory) +
                                                  ": the log's buffered entries could not be "
                                                  "written out at release and are lost: " +
                                                  error.message()));
  // With a null object the hook reports the error just raised and clears it, leaving room for the
  // restore.
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

void release_db(Db* db) {
  if (db == nullptr) return;
  try {
    Status s = db->flush_log();
    if (!s.ok()) report_lost_log(db->directory(), s);
  } catch (ForcedUnwind&) {
    throw;
  } catch (...) {  // nothing else may escape into the interpreter; the release goes on
    // A forced unwind caught by the catch-all is rethrown; any other failure is swallowed so that
    // the delete below still runs.
    if (caught_forced_unwind()) throw;
  }
  delete db;
}

namespace {

// OSError(errno, text[, filename]), which Python makes the subclass errno selects.
PyObject* raise_errno(int code, const std::string& text, PyObject* filename) {
  Ref exc(filename != nullptr
              ? PyObject_CallFunction(PyExc_OSError, "(is#O)", code, text.data(),
                                      static_cast<Py_ssize_t>(text.size()), filename)
              : PyObject_CallFunction(PyExc_OSError, "(is#)", code, text.data(),
                                      static_cast<Py_ssize_t>(text.size())));
  // The instance's own type is raised, the errno-chosen subclass such as FileNotFoundError for
  // ENOENT, not the OSError class that was called.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* raise_native(const Status& error, const std::string& suffix, PyObject* filename) {
  // A nonzero code is an errno, so its description plus the suffix becomes the strerror text.
  if (error.code() != 0) return raise_errno(error.code(), error.description() + suffix, filename);
  // A directory held by another writer: errno as a refused lock sets it; the
  // message names the directory itself.
  if (error.kind() == ErrorKind::kWouldBlock) {
    return raise_errno(EWOULDBLOCK, error.message() + suffix, nullptr);
  }
  return raise_with_message(os_error_class(error.kind()), error.message() + suffix);
}

}  // namespace

PyObject* raise_native_error(const Status& error, PyObject* filename) {
  // A length-limit failure is a ValueError with no filename or errno.
  if (error.kind() == ErrorKind::kLengthLimit) {
    PyErr_SetString(PyExc_ValueError, error.message().c_str());
    return nullptr;
  }
  return raise_native(error, "", filename);
}

PyObject* raise_native_panic(const Status& error, const std::source_location& where,
                             PyObject* filename) {
  // Damage met by a read names the record and the way out: where the read
  // stopped says nothing more.
  if (error.kind() == ErrorKind::kDamaged && error.code() == 0) {
    return raise_native(error, "", filename);
  }
  return raise_native(
      error, std::string(" (in ") + source_path(where) + ":" + std::to_string(where.line()) + ")",
      filename);
}

}  // namespace corvid::py
