// The body pump: the task that pulls a request body from its source into the
// transfer's bounded queue, on the caller's runtime (or executor).
#pragma once

#include <asio.hpp>
#include <memory>

#include "http_transfer.hpp"

namespace qel_platform::http_internal {

// Pulls the request body into the transfer's queue until the body ends, the
// transfer ends or the pump is cancelled. A pump that stops before the end
// of the body fails the exchange. `control` is null when the pump runs as a
// runtime task.
asio::awaitable<void> pump_body(std::shared_ptr<HttpTransfer> t,
                                std::shared_ptr<HttpBodySource> source,
                                HttpTransfer::PumpControl* control);

}  // namespace qel_platform::http_internal
