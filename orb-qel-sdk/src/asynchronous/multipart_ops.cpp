/*
 * Turns the responses of multipart upload calls into typed outputs and offers one entry function
 * for each call. The entry functions hand client and input to do_request_common, naming the output
 * type they want. The parse specialisations combine up to three sources: response headers, the
 * JSON body, and the request as it was sent. They share an order: headers are taken before the
 * response is moved to the body reader, and the request info is moved into the output last.
 */
#include "orb_qel_sdk/asynchronous/multipart_ops.hpp"

#include <utility>

#include "ops_support.hpp"

namespace orb_qel_sdk::asynchronous::internal {

namespace support = ops::support;
using orb_qel_sdk::common::RequestInfo;
using orb_qel_sdk::internal::get_header_value;
using orb_qel_sdk::internal::get_header_value_from_str;
using orb_qel_sdk::internal::get_map_value_from_str;

namespace {

// "partNumber" of the request as sent, read back.
Result<std::int64_t> part_number_of(const Request& request) {
  // A missing or malformed number shows up as an error in the Result, which callers must check
  // before they build their output.
  return get_map_value_from_str(request.query, "partNumber", 1);
}

}  // namespace

asio::awaitable<Result<multipart::CreateMultipartUploadOutput>>
OutputParser<multipart::CreateMultipartUploadOutput>::parse(Request, HttpResponse response,
                                                            RequestInfo info, UserMeta) {
  // Must come before the call below, which moves the response away.
  const auto headers = support::headers_of(response);
  auto out =
      co_await support::read_json_body<multipart::CreateMultipartUploadOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // The parsed document is the output object itself, so the header values are written into it
  // afterwards; set earlier, they would have had no object to live in.
  out->ssec_algorithm =
      get_header_value(headers, "x-qel-server-side-encryption-customer-algorithm");
  out->ssec_key_md5 = get_header_value(headers, "x-qel-server-side-encryption-customer-key-md5");
  out->server_side_encryption = get_header_value(headers, "x-qel-server-side-encryption");
  out->server_side_encryption_key_id =
      get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<multipart::UploadPartOutput>>
OutputParser<multipart::UploadPartOutput>::parse(Request request, HttpResponse response,
                                                 RequestInfo info, UserMeta) {
  const auto headers = support::headers_of(response);
  // The check needs both sides, the headers of the answer and the request that was sent. Its error
  // fails the call before any output is built, so a returned part has passed it.
  auto crc = support::checked_upload_crc64(headers, request);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  // The number is taken from the request's query rather than from the answer: a part sent with
  // partNumber=7 is reported as part 7.
  auto part_number = part_number_of(request);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  multipart::UploadPartOutput out;
  out.part_number = *part_number;
  out.etag = get_header_value(headers, "ETag");
  out.hash_crc64ecma = *crc;
  out.ssec_algorithm = get_header_value(headers, "x-qel-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = get_header_value(headers, "x-qel-server-side-encryption-customer-key-md5");
  out.server_side_encryption = get_header_value(headers, "x-qel-server-side-encryption");
  out.server_side_encryption_key_id =
      get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>>
OutputParser<multipart::CompleteMultipartUploadOutput>::parse(Request request,
                                                              HttpResponse response,
                                                              RequestInfo info, UserMeta) {
  const auto headers = support::headers_of(response);
  // Version id, checksum and encryption values are held in locals because the branch without a
  // callback replaces `out` as a whole. Written straight into `out`, they would be lost there.
  std::string version_id = get_header_value(headers, "x-qel-version-id");
  auto crc = get_header_value_from_str(headers, "x-qel-hash-crc64ecma", std::uint64_t{0});
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  std::string sse = get_header_value(headers, "x-qel-server-side-encryption");
  std::string sse_key_id = get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  multipart::CompleteMultipartUploadOutput out;
  // The request decides how the body is read. With a callback header the body holds the callback's
  // result instead of the usual document, so ETag and Location come from the headers, and bucket
  // and key from the request.
  if (!orb_qel_sdk::internal::get_map_value_str(request.header, "x-qel-callback").empty()) {
    out.etag = get_header_value(headers, "ETag");
    out.location = get_header_value(headers, "Location");
    auto body = co_await read_response(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // `info` is passed here while still intact; it is moved into the output only at the end.
    auto text = support::callback_result(std::move(*body), info);
    if (!text) co_return std::unexpected(std::move(text.error()));
    out.callback_result = std::move(*text);
    out.bucket = request.bucket;
    out.key = request.key;
  } else {
    auto doc = co_await support::read_json_body<multipart::CompleteMultipartUploadOutput>(
        std::move(response));
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // Overwrites every field of `out`, so whatever does not come from the document has to be set
    // after this line.
    out = std::move(*doc);
  }
  // From here both branches are alike: the values saved above are added to whichever output was
  // built.
  out.version_id = std::move(version_id);
  out.hash_crc64ecma = *crc;
  out.server_side_encryption = std::move(sse);
  out.server_side_encryption_key_id = std::move(sse_key_id);
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<multipart::AbortMultipartUploadOutput>>
OutputParser<multipart::AbortMultipartUploadOutput>::parse(Request, HttpResponse, RequestInfo info,
                                                           UserMeta) {
  // Neither request nor response is looked at; the output consists of the request info alone.
  co_return multipart::AbortMultipartUploadOutput{std::move(info)};
}

asio::awaitable<Result<multipart::UploadPartCopyOutput>>
OutputParser<multipart::UploadPartCopyOutput>::parse(Request request, HttpResponse response,
                                                     RequestInfo info, UserMeta) {
  // Unlike the plain part upload, the ETag and the date come from the body here, while the headers
  // give the source version and the encryption values.
  const auto headers = support::headers_of(response);
  multipart::UploadPartCopyOutput out;
  out.copy_source_version_id = get_header_value(headers, "x-qel-copy-source-version-id");
  out.ssec_algorithm = get_header_value(headers, "x-qel-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = get_header_value(headers, "x-qel-server-side-encryption-customer-key-md5");
  out.server_side_encryption = get_header_value(headers, "x-qel-server-side-encryption");
  out.server_side_encryption_key_id =
      get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  // Read into a temporary type that can hold either outcome, a finished copy or an error
  // description; the ETag tells them apart.
  auto doc =
      co_await support::read_json_body<orb_qel_sdk::common::TempCopyResult>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // A success status whose document names no part is a failed copy.
  if (doc->etag.empty()) co_return std::unexpected(support::server_error_of(*doc, std::move(info)));
  auto part_number = part_number_of(request);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  // The date arrives as text. One that cannot be parsed fails the call, even though the document
  // names a copied part.
  auto date = orb_qel_sdk::internal::parse_date_time_iso8601(doc->last_modified);
  if (!date) co_return std::unexpected(std::move(date.error()));
  out.part_number = *part_number;
  out.etag = std::move(doc->etag);
  out.last_modified = *date;
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<multipart::ListMultipartUploadsOutput>>
OutputParser<multipart::ListMultipartUploadsOutput>::parse(Request, HttpResponse response,
                                                           RequestInfo info, UserMeta) {
  auto out =
      co_await support::read_json_body<multipart::ListMultipartUploadsOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // The document carries each start time as text, and the loop fills in the parsed value beside
  // it, by reference so that the list itself changes. One unreadable date fails the whole listing;
  // an empty list passes straight through.
  for (auto& upload : out->uploads) {
    auto date = support::iso_date(upload.initiated_text);
    if (!date) co_return std::unexpected(std::move(date.error()));
    upload.initiated = *date;
  }
  out->request_info = std::move(info);
  co_return out;
}

}  // namespace orb_qel_sdk::asynchronous::internal

namespace orb_qel_sdk::asynchronous::ops {

using qel::do_request_common;

// Like the functions below, this is a coroutine that takes client and input by reference, so both
// must stay alive until the awaited call has finished. Errors come back in the Result.
asio::awaitable<Result<multipart::CreateMultipartUploadOutput>> create_multipart_upload(
    const QelClientImpl& client, const multipart::CreateMultipartUploadInput& input) {
  co_return co_await do_request_common<multipart::CreateMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<multipart::UploadPartOutput>> upload_part(
    const QelClientImpl& client, const multipart::UploadPartInput& input) {
  co_return co_await do_request_common<multipart::UploadPartOutput>(client, input);
}

// The three ways to upload a part differ only in their input type. All ask for UploadPartOutput,
// so a change to its parser affects each of them.
asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_buffer(
    const QelClientImpl& client, const multipart::UploadPartFromBufferInput& input) {
  co_return co_await do_request_common<multipart::UploadPartOutput>(client, input);
}

asio::awaitable<Result<multipart::UploadPartOutput>> upload_part_from_file(
    const QelClientImpl& client, const multipart::UploadPartFromFileInput& input) {
  co_return co_await do_request_common<multipart::UploadPartOutput>(client, input);
}

// Whether the caller gets a callback result or the parsed document depends on the callback header
// of the request, as the parser above decides.
asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>> complete_multipart_upload(
    const QelClientImpl& client, const multipart::CompleteMultipartUploadInput& input) {
  co_return co_await do_request_common<multipart::CompleteMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<multipart::AbortMultipartUploadOutput>> abort_multipart_upload(
    const QelClientImpl& client, const multipart::AbortMultipartUploadInput& input) {
  co_return co_await do_request_common<multipart::AbortMultipartUploadOutput>(client, input);
}

// Success here means more than a good status: the parser also demands an ETag in the body, so
// callers need not test for an empty one.
asio::awaitable<Result<multipart::UploadPartCopyOutput>> upload_part_copy(
    const QelClientImpl& client, const multipart::UploadPartCopyInput& input) {
  co_return co_await do_request_common<multipart::UploadPartCopyOutput>(client, input);
}

asio::awaitable<Result<multipart::ListMultipartUploadsOutput>> list_multipart_uploads(
    const QelClientImpl& client, const multipart::ListMultipartUploadsInput& input) {
  co_return co_await do_request_common<multipart::ListMultipartUploadsOutput>(client, input);
}

}  // namespace orb_qel_sdk::asynchronous::ops
