// Differences between the Asio releases we build against (1.22 on Debian 12,
// 1.30 on Debian 13) kept in one place.
#pragma once

#include <asio.hpp>

#if ASIO_VERSION < 102800
#include <asio/experimental/as_tuple.hpp>
#endif

namespace qel_platform::compat {

#if ASIO_VERSION >= 102800
using asio::as_tuple;
using asio::as_tuple_t;
#else
using asio::experimental::as_tuple;
using asio::experimental::as_tuple_t;
#endif

// Completion token for coroutines that want (error_code, ...) tuples instead
// of exceptions: `auto [ec, n] = co_await sock.async_read_some(buf, use_tuple);`
inline constexpr auto use_tuple = as_tuple(asio::use_awaitable);

}  // namespace qel_platform::compat
