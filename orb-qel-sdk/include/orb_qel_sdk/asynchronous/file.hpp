// Local files as request bodies, and the translation of the inputs whose
// body is a local file (put, append, modify, part upload) into requests.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orb_qel_sdk/body_reader.hpp"
#include "orb_qel_sdk/multipart_records.hpp"
#include "orb_qel_sdk/object_records.hpp"

namespace orb_qel_sdk::asynchronous::file {

using orb_qel_sdk::internal::Request;
using orb_qel_sdk::internal::Result;

// Chunks of a file body are at most this long.
inline constexpr std::size_t FILE_CHUNK_SIZE = 65536;

// A local file (whole, or from an offset to its end) as a body stream. File
// calls run on the blocking pool of the runtime that pulls the reader.
//
// Two kinds: the blocking kind (`mode` true) never reads past the length the
// file had when it was opened; the streaming kind (`mode` false) reads until
// the file ends. Both fail with "premature end, expected {}, actual {}" when
// the file ends before that length. Cutting the body at a declared request
// length is the body reader's job.
class FileReader final : public orb_qel_sdk::reader::BodySource {
 public:
  // (reader, size of the whole file when its metadata could be read)
  using Opened = std::pair<std::shared_ptr<FileReader>, std::optional<std::uint64_t>>;

  static asio::awaitable<Result<Opened>> new_with_mode(std::string path, bool mode);
  // Starts at `offset`; refuses a negative offset ("invalid offset for file
  // stream") and one past the end ("offset exceeds file size").
  static asio::awaitable<Result<Opened>> new_with_offset_and_mode(std::string path,
                                                                  std::int64_t offset, bool mode);

  asio::awaitable<orb_qel_sdk::reader::ReadResult> next() override;

  std::optional<std::uint64_t> expected_length() const { return expected_; }
  std::uint64_t delivered() const { return delivered_; }

  struct File;
  FileReader(std::shared_ptr<File> file, std::optional<std::uint64_t> expected, bool blocking)
      : file_(std::move(file)), expected_(expected), blocking_(blocking) {}

 private:
  std::shared_ptr<File> file_;  // null once the file is done
  std::optional<std::uint64_t> expected_;
  std::uint64_t delivered_ = 0;
  bool blocking_;
};

// Fresh requests of the file-body inputs; every call opens the file anew.
asio::awaitable<Result<Request>> async_trans(const object::PutObjectFromFileInput& input,
                                             const config::ConfigHolder& config);
asio::awaitable<Result<Request>> async_trans(const object::AppendObjectFromFileInput& input,
                                             const config::ConfigHolder& config);
asio::awaitable<Result<Request>> async_trans(const object::ModifyObjectFromFileInput& input,
                                             const config::ConfigHolder& config);
asio::awaitable<Result<Request>> async_trans(const multipart::UploadPartFromFileInput& input,
                                             const config::ConfigHolder& config);

}  // namespace orb_qel_sdk::asynchronous::file
