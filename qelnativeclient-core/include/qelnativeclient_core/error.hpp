// Constructors of the core's error value (the object-storage SDK's QelError).
#pragma once

#include <string>
#include <string_view>

#include "orb_qel_sdk/error.hpp"

namespace qelnativeclient_core {

// A client error with a copy of `message`, no cause and an empty request URL.
orb_qel_sdk::error::QelError new_qel_error(std::string_view message);
// The same, taking over `message`.
orb_qel_sdk::error::QelError new_qel_error_with_string(std::string message);

}  // namespace qelnativeclient_core
