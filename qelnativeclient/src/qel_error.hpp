// QelError (the Python error record), QelException and the conversion of core errors into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb_qel_sdk/error.hpp"
#include "py_support.hpp"

namespace qelnativeclient {

// The four fields a failure shows to Python; plain data, built without the interpreter lock.
struct ErrorRecord {
  std::string message;
  std::optional<std::int64_t> status_code;
  std::string ec;
  std::string request_id;
};

// A core error as the record Python will see.
ErrorRecord map_qel_error(orb_qel_sdk::QelError error);
// A message of this layer's own checks.
ErrorRecord map_string_to_error(std::string_view text);

// Raises QelException carrying a QelError made from `record`; always returns null.
PyObject* raise_error(ErrorRecord record);

// The QelException type, created on first use; a borrowed reference (null with an exception set
// on failure).
PyObject* qel_exception_type();

// The QelError class.
PyTypeObject* qel_error_type();
PyTypeObject* build_qel_error_type();

}  // namespace qelnativeclient
