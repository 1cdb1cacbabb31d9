// QelAsyncClient.
#pragma once

#include "py_support.hpp"

namespace qelnativeclient {

PyTypeObject* build_qel_async_client_type();

}  // namespace qelnativeclient
