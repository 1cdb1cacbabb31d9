// The constructor of the public-cloud back end, as the core client's factory registry holds it.
#pragma once

#include <memory>

#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// Builds the public-cloud back end (OrbinelQelClient); registered for cloud type 0 in
// default_client_factories(). An SDK build failure is returned unchanged.
QelResult<std::shared_ptr<UniClient>> new_orbinel_qel_client(OrbinelQelArgs args);

}  // namespace qelnativeclient_core
