// When the HTTP engine reads a response body straight from the socket
// instead of through libcurl (see HttpDriver::take_over_bodies). Kept apart
// so that the engine's tests can lower the threshold and see the path taken.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel_platform::http_internal {

// Bodies of plain HTTP/1.x with at least this many declared bytes still to
// come are read directly; such a connection is closed after the body
// instead of being kept, so short bodies stay on kept-alive connections.
inline std::atomic<uint64_t> direct_body_min{64u << 20};

// Bodies taken over so far (for the tests).
inline std::atomic<uint64_t> direct_bodies{0};

}  // namespace qel_platform::http_internal
