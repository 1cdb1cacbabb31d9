// The module functions (logging and profiling).
#pragma once

#include <vector>

#include "py_support.hpp"

namespace qelnativeclient {

// async_write_profile, init_tracing_log, init_tracing_logs, in this order.
std::vector<PyMethodDef> module_functions();

}  // namespace qelnativeclient
