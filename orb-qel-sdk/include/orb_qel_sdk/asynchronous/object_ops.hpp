// The object operations of the asynchronous client: read (with a counted,
// CRC-64-checked body stream), head, delete, rename, put (stream, chunks,
// file), metadata, append and modify by the bucket's namespace kind, copy,
// file status, listings, tagging and batch delete.
//
// Every operation borrows the client and its input until it completes and
// yields its output record or one QelError. The output readers are the
// `internal::OutputParser` specialisations below, so the pipeline's
// `qel::do_request_common<Out>(client, input)` reads each record the same way.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "orb_qel_sdk/asynchronous/internal.hpp"
#include "orb_qel_sdk/asynchronous/qel.hpp"
#include "orb_qel_sdk/body_reader.hpp"
#include "orb_qel_sdk/copy_records.hpp"
#include "orb_qel_sdk/listing_records.hpp"
#include "orb_qel_sdk/object_records.hpp"
#include "orb_qel_sdk/tagging_records.hpp"
#include "orb_qel_sdk/version_records.hpp"

namespace orb_qel_sdk::asynchronous::ops {

using orb_qel_sdk::internal::Result;
using qel::QelClientImpl;

// The answer of a GET: the object's metadata and its body as a stream.
struct GetObjectOutput {
  object::HeadObjectOutput head_output;
  std::string content_range;  // "Content-Range", empty when absent
  // The response body, counted against its declared length and, for
  // whole-object reads with CRC-64 checking on, checked at its end.
  std::shared_ptr<reader::MultifunctionalReader> content;
  // Receives the CRC-64 of the delivered bytes once the body is complete;
  // null when no digest is kept.
  reader::MultifunctionalReader::CrcCell crc64_cell;

  // The next chunk, the end (std::nullopt), or an I/O error text
  // ("premature end, expected {}, actual {}", "expect crc64 {}, actual crc64 {}").
  asio::awaitable<reader::ReadResult> next();
};

asio::awaitable<Result<GetObjectOutput>> get_object(const QelClientImpl& client,
                                                    const object::GetObjectInput& input);
asio::awaitable<Result<object::HeadObjectOutput>> head_object(const QelClientImpl& client,
                                                              const object::HeadObjectInput& input);
asio::awaitable<Result<object::DeleteObjectOutput>> delete_object(
    const QelClientImpl& client, const object::DeleteObjectInput& input);
asio::awaitable<Result<object::RenameObjectOutput>> rename_object(
    const QelClientImpl& client, const object::RenameObjectInput& input);

asio::awaitable<Result<object::PutObjectOutput>> put_object(const QelClientImpl& client,
                                                            const object::PutObjectInput& input);
asio::awaitable<Result<object::PutObjectOutput>> put_object_from_buffer(
    const QelClientImpl& client, const object::PutObjectFromBufferInput& input);
asio::awaitable<Result<object::PutObjectOutput>> put_object_from_file(
    const QelClientImpl& client, const object::PutObjectFromFileInput& input);
asio::awaitable<Result<object::SetObjectMetaOutput>> set_object_meta(
    const QelClientImpl& client, const object::SetObjectMetaInput& input);

// Flat buckets: one AppendObject request. Hierarchical buckets: a write at
// the offset (ModifyObject), preceded at offset 0 with a known length by a
// HEAD probe that puts an absent object and refuses one holding data.
asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_buffer(
    const QelClientImpl& client, const object::AppendObjectFromBufferInput& input);
asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_file(
    const QelClientImpl& client, const object::AppendObjectFromFileInput& input);

asio::awaitable<Result<object::CopyObjectOutput>> copy_object(const QelClientImpl& client,
                                                              const object::CopyObjectInput& input);
// A HEAD on hierarchical buckets, the "stat" request elsewhere.
asio::awaitable<Result<object::GetFileStatusOutput>> get_file_status(
    const QelClientImpl& client, const object::GetFileStatusInput& input);

// One page, or (without the single-request flag) pages merged until the
// page size is reached or the listing is complete.
asio::awaitable<Result<object::ListObjectsType2Output>> list_objects_type2(
    const QelClientImpl& client, const object::ListObjectsType2Input& input);
// The same with the single-request flag given explicitly.
asio::awaitable<Result<object::ListObjectsType2Output>> list_objects_type2(
    const QelClientImpl& client, const object::ListObjectsType2Input& input, bool list_only_once);
asio::awaitable<Result<object::ListObjectVersionsOutput>> list_object_versions(
    const QelClientImpl& client, const object::ListObjectVersionsInput& input);

asio::awaitable<Result<object::GetObjectTaggingOutput>> get_object_tagging(
    const QelClientImpl& client, const object::GetObjectTaggingInput& input);
asio::awaitable<Result<object::PutObjectTaggingOutput>> put_object_tagging(
    const QelClientImpl& client, const object::PutObjectTaggingInput& input);
asio::awaitable<Result<object::DeleteObjectTaggingOutput>> delete_object_tagging(
    const QelClientImpl& client, const object::DeleteObjectTaggingInput& input);

// Per-object failures are data of the result, not an error.
asio::awaitable<Result<object::DeleteMultiObjectsOutput>> delete_multi_objects(
    const QelClientImpl& client, const object::DeleteMultiObjectsInput& input);

}  // namespace orb_qel_sdk::asynchronous::ops

namespace orb_qel_sdk::asynchronous::internal {

#define ORB_QEL_OUTPUT_PARSER(Out)                                                    \
  template <>                                                                         \
  struct OutputParser<Out> {                                                          \
    static asio::awaitable<Result<Out>> parse(Request request, HttpResponse response, \
                                              orb_qel_sdk::common::RequestInfo info,  \
                                              UserMeta meta);                         \
  }

ORB_QEL_OUTPUT_PARSER(ops::GetObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::HeadObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::DeleteObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::RenameObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::PutObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::SetObjectMetaOutput);
ORB_QEL_OUTPUT_PARSER(object::AppendObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::ModifyObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::CopyObjectOutput);
ORB_QEL_OUTPUT_PARSER(object::GetFileStatusOutput);
ORB_QEL_OUTPUT_PARSER(object::ListObjectsType2Output);
ORB_QEL_OUTPUT_PARSER(object::ListObjectVersionsOutput);
ORB_QEL_OUTPUT_PARSER(object::GetObjectTaggingOutput);
ORB_QEL_OUTPUT_PARSER(object::PutObjectTaggingOutput);
ORB_QEL_OUTPUT_PARSER(object::DeleteObjectTaggingOutput);
ORB_QEL_OUTPUT_PARSER(object::DeleteMultiObjectsOutput);

}  // namespace orb_qel_sdk::asynchronous::internal
