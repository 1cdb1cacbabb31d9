// The constructors of the file-service back end, as the core client's factory registry holds them.
#pragma once

#include <cstdint>
#include <memory>

#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// Builds the file-service back end (OrbinelPavClient); registered for cloud type 1 in
// default_client_factories(). An SDK failure becomes a client error with its display text.
QelResult<std::shared_ptr<UniClient>> new_orbinel_pav_client(OrbinelPavArgs args);

// The file-service SDK's upload limiter from (rate, burst): a bucket of `burst` bytes (raised to
// `rate`) refilled at `rate` bytes per second.
std::shared_ptr<orb_pav_sdk::RateLimiter> new_pav_rate_limiter(std::int64_t rate,
                                                               std::int64_t burst);

}  // namespace qelnativeclient_core
