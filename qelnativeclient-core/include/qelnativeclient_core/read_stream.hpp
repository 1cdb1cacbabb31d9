// Construction of the object read stream (the stream's operations are ReadStreamApi's).
#pragma once

#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core::read_stream {

// A read stream over one object; makes no request and cannot fail. Etag, size and CRC-64 are taken
// as known only when both etag and size are given; otherwise the stream learns them with its first
// fetch (or, when read or asked before any fetch started, with a head request).
ReadStreamPtr new_read_stream(ReadStreamArgs args);

}  // namespace qelnativeclient_core::read_stream
