// Constructors of the core's error value (the object-storage SDK's QelError).
#pragma once

#include <string>
#include <string_view>

#include "morv_qel_sdk/error.hpp"
#include "orb_pav_sdk/error.hpp"
#include "orb_qel_sdk/error.hpp"

namespace qelnativeclient_core {

// A client error with a copy of `message`, no cause and an empty request URL.
orb_qel_sdk::error::QelError new_qel_error(std::string_view message);
// The same, taking over `message`.
orb_qel_sdk::error::QelError new_qel_error_with_string(std::string message);

// A file-service error as the core's error: the service's answer becomes a server error, any other
// kind a client error carrying the error's display text.
orb_qel_sdk::error::QelError trans_pav_error(orb_pav_sdk::Error error);

// An internal-SDK error as the core's error, kind for kind and field by field.
orb_qel_sdk::error::QelError trans_morv_qel_error(morv_qel_sdk::QelError error);

}  // namespace qelnativeclient_core
