// The file-system view methods of both client classes: lookup, mkdir, touch, delete,
// delete_folder, rename and copy. The QelClient forms block with the interpreter lock released;
// the QelAsyncClient forms return a future of the caller's running loop. Arguments are converted
// at the call, before anything is sent.
#pragma once

#include "py_support.hpp"

namespace qelnativeclient {

#define QEL_FS_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

QEL_FS_METHOD(fs_lookup);
QEL_FS_METHOD(fs_mkdir);
QEL_FS_METHOD(fs_touch);
QEL_FS_METHOD(fs_delete);
QEL_FS_METHOD(fs_delete_folder);
QEL_FS_METHOD(fs_rename);
QEL_FS_METHOD(fs_copy);

QEL_FS_METHOD(fs_async_lookup);
QEL_FS_METHOD(fs_async_mkdir);
QEL_FS_METHOD(fs_async_touch);
QEL_FS_METHOD(fs_async_delete);
QEL_FS_METHOD(fs_async_delete_folder);
QEL_FS_METHOD(fs_async_rename);
QEL_FS_METHOD(fs_async_copy);

#undef QEL_FS_METHOD

}  // namespace qelnativeclient
