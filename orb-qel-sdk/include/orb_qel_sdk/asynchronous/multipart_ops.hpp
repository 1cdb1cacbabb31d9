// The multipart operations of the asynchronous client: create an upload,
// upload parts (stream, chunks, file region, server-side copy), complete,
// abort and list uploads.
#pragma once

#include <asio/awaitable.hpp>

#include "orb_qel_sdk/asynchronous/object_ops.hpp"
#include "orb_qel_sdk/multipart_records.hpp"

namespace orb_qel_sdk::asynchronous::ops {

asio::awaitable<Result<multipart::CreateMultipartUploadOutput>> create_multipart_upload(
    const QelClientImpl& client, const multipart::CreateMultipartUploadInput& input);
asio::awaitable<Result<multipart::UploadPartOutput>> upload_part(
    const QelClientImpl& client, const multipart::UploadPartInput& input);
asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_buffer(
    const QelClientImpl& client, const multipart::UploadPartFromBufferInput& input);
asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_file(
    const QelClientImpl& client, const multipart::UploadPartFromFileInput& input);
asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>> complete_multipart_upload(
    const QelClientImpl& client, const multipart::CompleteMultipartUploadInput& input);
asio::awaitable<Result<multipart::AbortMultipartUploadOutput>> abort_multipart_upload(
    const QelClientImpl& client, const multipart::AbortMultipartUploadInput& input);
// A 2xx answer whose copy result has no ETag is a server error with that status.
asio::awaitable<Result<multipart::UploadPartCopyOutput>> upload_part_copy(
    const QelClientImpl& client, const multipart::UploadPartCopyInput& input);
asio::awaitable<Result<multipart::ListMultipartUploadsOutput>> list_multipart_uploads(
    const QelClientImpl& client, const multipart::ListMultipartUploadsInput& input);

}  // namespace orb_qel_sdk::asynchronous::ops

namespace orb_qel_sdk::asynchronous::internal {

ORB_QEL_OUTPUT_PARSER(multipart::CreateMultipartUploadOutput);
ORB_QEL_OUTPUT_PARSER(multipart::UploadPartOutput);
ORB_QEL_OUTPUT_PARSER(multipart::CompleteMultipartUploadOutput);
ORB_QEL_OUTPUT_PARSER(multipart::AbortMultipartUploadOutput);
ORB_QEL_OUTPUT_PARSER(multipart::UploadPartCopyOutput);
ORB_QEL_OUTPUT_PARSER(multipart::ListMultipartUploadsOutput);

}  // namespace orb_qel_sdk::asynchronous::internal
