// Multipart uploads: start, part copy, completion and abort.
#include "ops_support.hpp"
#include "orb_pav_sdk/path.hpp"
#include "orb_pav_sdk/recognize_content_type.hpp"

namespace orb_pav_sdk {

using detail::body_of;
using detail::header_value_ok;

// ---------------------------------------------------------------- multipart

Result<InitiateMultipartUploadOutput> Client::initiate_multipart_upload(
    InitiateMultipartUploadInput in) const {
  // Guessing happens when the caller gave no type and the config allows it. "docs/a.PNG" becomes
  // image/png; when nothing is recognized the field stays unset and to_json leaves ContentType out
  // of the body.
  if (!in.content_type && inner_->config.auto_content_type)
    in.content_type = recognize_content_type(in.file_path);
  // A dot segment in any of the three names ends the call here, before a body is built or a
  // request made.
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":initiateMultipart");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await do_request_json<InitiateMultipartUploadOutput>(
      HttpMethod::Post, std::move(*path), std::nullopt, std::move(*body), true);
}

Result<UploadPartCopyOutput> Client::upload_part_copy(UploadPartCopyInput in) const {
  HeaderMap headers;
  if (in.copy_source_if_match) {
    // The check must come before set, so that a line break in the caller's value fails the call
    // instead of becoming header text.
    if (auto ok = header_value_ok(*in.copy_source_if_match, "copy-source-if-match"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    headers.set("x-pav-copy-source-if-match", *in.copy_source_if_match);
  }
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":uploadPartCopy");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The upload id and part number go in the query, because to_json for this input writes just the
  // source path and range.
  QueryPairs q{{"uploadId", in.upload_id}, {"partNumber", std::to_string(in.part_number)}};
  co_return co_await do_request_json_with_headers<UploadPartCopyOutput>(
      HttpMethod::Put, std::move(*path), std::move(q), std::move(*body), std::move(headers));
}

Result<CompleteMultipartUploadOutput> Client::complete_multipart_upload(
    CompleteMultipartUploadInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":completeMultipart");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Here the upload id travels in the body, next to the part list, so the request has no query.
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await do_request_json<CompleteMultipartUploadOutput>(
      HttpMethod::Post, std::move(*path), std::nullopt, std::move(*body), true);
}

Result<AbortMultipartUploadOutput> Client::abort_multipart_upload(
    AbortMultipartUploadInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":abortMultipart");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Abort sends no body, so the query is what names the upload to drop.
  QueryPairs q{{"uploadId", in.upload_id}};
  co_return co_await do_request_json<AbortMultipartUploadOutput>(
      HttpMethod::Delete, std::move(*path), std::move(q), std::nullopt, true);
}

}  // namespace orb_pav_sdk
