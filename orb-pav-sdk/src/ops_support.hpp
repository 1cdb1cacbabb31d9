// Helpers shared by the operation files.
#pragma once

#include <fmt/format.h>

#include "orb_pav_sdk/client.hpp"

namespace orb_pav_sdk::detail {

// A value for an extra header: a control byte other than tab refuses the call.
inline std::expected<void, Error> header_value_ok(std::string_view v, std::string_view what) {
  if (has_control_byte(v))
    return std::unexpected(
        Error::client(fmt::format("invalid {} header: failed to parse header value", what)));
  return {};
}

// The JSON body of a request record.
template <class In>
inline std::expected<std::optional<std::string>, Error> body_of(const In& in) {
  auto b = to_json(in);
  if (!b) return std::unexpected(Error::json(b.error().message));
  return std::optional<std::string>(std::move(*b));
}

}  // namespace orb_pav_sdk::detail
