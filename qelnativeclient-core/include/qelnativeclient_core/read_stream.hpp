// Construction of the object read stream (the stream's operations are ReadStreamApi's).
#pragma once

#include "qelnativeclient_core/client_factories.hpp"

namespace qelnativeclient_core::read_stream {

// A read stream over one object; makes no request and cannot fail. Etag, size and CRC-64 are taken
// as known only when both etag and size are given; otherwise the stream learns them from the answer
// to its first ranged fetch (the first read's own range; a range the service cannot serve, as the
// first range of an empty object, costs one head request then). Asked before any fetch started,
// they are learnt with a head request.
ReadStreamPtr new_read_stream(ReadStreamArgs args);

}  // namespace qelnativeclient_core::read_stream
