// Reading a bounded prefix of a body stream into memory.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>

#include "orb_qel_sdk/body_reader.hpp"

namespace orb_qel_sdk::asynchronous::reader {

using orb_qel_sdk::reader::BodySource;
using orb_qel_sdk::reader::Chunk;
using orb_qel_sdk::reader::InternalReader;
using orb_qel_sdk::reader::MultiBytes;
using orb_qel_sdk::reader::MultifunctionalReader;
using orb_qel_sdk::reader::ReadResult;
using orb_qel_sdk::reader::StreamVec;
// The HTTP response body as a chunk source.
using StreamAdapter = orb_qel_sdk::reader::ResponseBodySource;

// Appends the reader's chunks to `buffer` until the body ends or `max` bytes
// were appended; a chunk crossing the bound is cut and the reader is not
// pulled again. Gives the number of bytes appended, or the reader's error.
// With `max` 0 the reader is not pulled at all.
asio::awaitable<std::expected<std::size_t, std::string>> read_at_most(BodySource& reader,
                                                                      std::string& buffer,
                                                                      std::size_t max);

}  // namespace orb_qel_sdk::asynchronous::reader
