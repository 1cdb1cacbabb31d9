// Memory a request's caller lends for the bytes of its response body.
#pragma once

#include <cstdint>
#include <memory>

#include "qel_platform/bytes.hpp"

namespace qel_platform {

// The destination a request names for its response body (HttpRequest::body_lender), for a caller
// whose readers want the body's bytes in objects of their own: the bytes then go from libcurl
// straight into the lent buffer (the one copy they get anyway), and the caller hands out the
// buffer itself. Before each buffer of the body the driver asks the request's lender for one at
// the body's place in its resource (from the Content-Range of a partial answer, 0 for a whole
// one; never when that is unknown). A lent buffer is filled whole; any other bytes go to the
// client's own pool, in buffers that end at the next place the lender names, when that comes
// before the next chunk boundary. Called from the driver threads, never with a lock of the
// engine held; the request's transfer holds the lender until the body is done.
class BodyBufferLender {
 public:
  virtual ~BodyBufferLender() = default;
  // A buffer for the bytes from place `at` of the resource on, which the `left` bytes the body
  // has left hold, when the lender lends one there; null otherwise. `next` is set to the bytes
  // from `at` to the next place where such a buffer would start (0: none before the body's end).
  virtual std::unique_ptr<LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                            std::uint64_t& next) noexcept = 0;
};

using BodyLenderPtr = std::shared_ptr<BodyBufferLender>;

}  // namespace qel_platform
