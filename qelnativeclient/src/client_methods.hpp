// The methods QelClient and QelAsyncClient share, in their order on the classes.
#pragma once

#include <vector>

#include "qel_client.hpp"

namespace qelnativeclient {

// The method table of QelClient (`async` false: blocking methods) or QelAsyncClient (awaitable
// methods), ending with `close` (the class's own) and `__getnewargs__`.
std::vector<PyMethodDef> client_methods(bool async, PyCFunction close);

}  // namespace qelnativeclient
