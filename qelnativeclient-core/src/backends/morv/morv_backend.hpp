// The constructor of the internal back end, as the core client's factory registry holds it.
#pragma once

#include <memory>

#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// Builds the internal back end (MorvQelClient); registered for cloud type 2 in
// default_client_factories(). Never fails: SDK clients are built on first use.
QelResult<std::shared_ptr<UniClient>> new_morv_qel_client(MorvQelArgs args);

}  // namespace qelnativeclient_core
