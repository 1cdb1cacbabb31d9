// The body pump: the task that pulls a request body from its source into the
// transfer's bounded queue, on the caller's runtime (or executor).
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "http_transfer.hpp"

namespace qel_platform::http_internal {

// Queues the body's first chunk from the caller, before the transfer is
// handed to its driver: a body that is one chunk at hand (an in-memory body)
// then needs no pump. Answers the bytes queued, or none when the body is
// complete (ended, failed, or its declared length queued).
asio::awaitable<std::optional<uint64_t>> queue_first_chunk(HttpTransfer& t, HttpBodySource& source);

// Pulls the rest of the request body (`queued` bytes of it are in the queue
// already) into the transfer's queue until the body ends, the transfer ends
// or the pump is cancelled. A pump that stops before the end of the body
// fails the exchange. `control` is null when the pump runs as a runtime task.
asio::awaitable<void> pump_body(std::shared_ptr<HttpTransfer> t,
                                std::shared_ptr<HttpBodySource> source,
                                HttpTransfer::PumpControl* control, uint64_t queued);

}  // namespace qel_platform::http_internal
