#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

orb_qel_sdk::error::QelError new_qel_error(std::string_view message) {
  return orb_qel_sdk::error::QelClientError{std::string(message), std::nullopt, {}};
}

orb_qel_sdk::error::QelError new_qel_error_with_string(std::string message) {
  return orb_qel_sdk::error::QelClientError{std::move(message), std::nullopt, {}};
}

}  // namespace qelnativeclient_core
