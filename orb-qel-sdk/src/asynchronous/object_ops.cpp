/*
 * Sends object requests to the storage service and turns the answers into typed results. Most
 * operations pass the client and input to do_request_common with an output type, and the
 * OutputParser specializations build that output from headers, body and request info; get_object
 * passes its own parser instead. Where a parser needs both headers and body, it takes the headers
 * first, because reading the body consumes the response. Appends and file status look up the
 * bucket type before anything else, since a hierarchical bucket is served by different requests.
 * Failures travel as std::unexpected values, and a step that fails ends the operation with that
 * error.
 */
#include "orb_qel_sdk/asynchronous/object_ops.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "ops_support.hpp"
#include "orb_qel_sdk/asynchronous/bucket_ops.hpp"

// ------------------------------------------------------------ shared helpers

namespace orb_qel_sdk::asynchronous::ops::support {

using error::QelError;

// Every pair goes to append in the order of the response, so a repeated name is passed on each
// time and not dropped here.
http::ResponseHeaders headers_of(const HttpResponse& response) {
  http::ResponseHeaders headers;
  for (const auto& [name, value] : response.headers()) headers.append(name, value);
  return headers;
}

// An empty result means there is nothing to compare, which is the case for a request that has no
// context. checked_upload_crc64 then skips its comparison and does not treat the checksum as 0.
std::optional<std::uint64_t> local_crc64(const Request& request) {
  if (!request.request_context) return std::nullopt;
  return request.request_context->crc64;
}

// Gives the server's CRC-64 of an upload after comparing it with the one computed while sending,
// if there is one. A header that cannot be read as a number is an error even when no local value
// exists. The put, append and modify parsers call this before they build their output, so a
// mismatch never yields a partly filled success.
Result<std::uint64_t> checked_upload_crc64(const http::ResponseHeaders& headers,
                                           const Request& request) {
  auto server = orb_qel_sdk::internal::get_header_value_from_str(headers, "x-qel-hash-crc64ecma",
                                                                 std::uint64_t{0});
  if (!server) return std::unexpected(std::move(server.error()));
  if (auto local = local_crc64(request); local && *local != *server) {
    // The server's value is printed as the expected one: a server value of 9 against a local 7
    // reads "expect crc64 9, actual crc64 7". It is a client error, because the mismatch is found
    // here and not reported by the service.
    return std::unexpected(
        QelError::client_error(fmt::format("expect crc64 {}, actual crc64 {}", *server, *local)));
  }
  return *server;
}

error::QelError server_error_of(const error::ErrorResponse& doc, RequestInfo info) {
  return QelError::server_error_with_code(doc.code, doc.ec, doc.key, doc.message, doc.host_id,
                                          doc.resource, std::move(info));
}

// Used when a copy was answered with a success status but its document names no new object. The
// same document type then carries the error fields, so they are lifted into a server error.
error::QelError server_error_of(const orb_qel_sdk::common::TempCopyResult& doc, RequestInfo info) {
  // A document that explains nothing still fails for a reason: the ETag it lacks.
  std::string message = doc.message;
  // The substitute text is used only when both message and code are empty. A document with a code
  // but no message keeps its empty message, as the code already tells the reason.
  if (message.empty() && doc.code.empty()) message = "the copy answer carries no ETag";
  return QelError::server_error_with_code(doc.code, doc.ec, doc.key, std::move(message),
                                          doc.host_id, doc.resource, std::move(info));
}

// Interprets the body of an upload that asked for a callback. Status 203 marks an answer that may
// hold an error document; if the body does not parse as one, it is returned as plain callback text
// like that of any other status. The body is therefore only read by the JSON attempt and moved
// afterwards.
Result<std::string> callback_result(std::string body, const RequestInfo& info) {
  if (info.status_code == 203) {
    auto doc = orb_qel_sdk::internal::parse_json_by_buf<error::ErrorResponse>(body);
    if (doc) return std::unexpected(server_error_of(*doc, info));
  }
  return orb_qel_sdk::internal::parse_response_string_by_buf(std::move(body));
}

// A missing text is a success with an empty date, so entries without a date pass. Only a text that
// is present and does not parse gives an error.
Result<std::optional<DateTime>> iso_date(const std::optional<std::string>& text) {
  if (!text) return std::optional<DateTime>{};
  return orb_qel_sdk::internal::parse_date_time_iso8601(*text);
}

}  // namespace orb_qel_sdk::asynchronous::ops::support

// ------------------------------------------------------------------ readers

namespace orb_qel_sdk::asynchronous::internal {

namespace support = ops::support;
using orb_qel_sdk::common::RequestInfo;
using orb_qel_sdk::internal::get_header_value;
using orb_qel_sdk::internal::get_header_value_from_str;

namespace {

constexpr std::string_view kMetaPrefix = "x-qel-meta-";

bool has_header(const Request& request, std::string_view name) {
  for (const auto& [n, v] : request.header) {
    // The sizes must be compared first, since this form of std::equal reads as many characters
    // from the second range as the first one holds. Letter case is ignored, so "range" matches
    // "Range". The casts are needed because std::tolower is undefined for negative char values.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// The user metadata items of a listed entry as a map: the "x-qel-meta-"
// prefix dropped from a longer name, name and value percent-decoded; an item
// that does not decode to UTF-8 is left out, a later one wins.
std::unordered_map<std::string, std::string> meta_of(std::vector<object::MetaItem> items) {
  std::unordered_map<std::string, std::string> meta;
  meta.reserve(items.size());
  for (auto& item : items) {
    // A view into the item's key, valid because the item is not changed while the view is in use.
    // The prefix test below is case-sensitive.
    std::string_view name = item.key;
    if (name.size() > 10 && name.starts_with(kMetaPrefix)) name.remove_prefix(kMetaPrefix.size());
    // Name and value are decoded before anything is inserted, so an item with a good name and a
    // bad value leaves no entry behind, nor does it disturb an earlier one of the same name.
    auto k = decode_meta_text(name);
    if (!k) continue;
    auto v = decode_meta_text(item.value);
    if (!v) continue;
    meta.insert_or_assign(std::move(*k), std::move(*v));
  }
  return meta;
}

// Converts the date text of a listed entry; the text is consumed.
template <class Entry>
Result<void> convert_date(Entry& entry) {
  auto text = std::move(entry.last_modified);
  // Moving from an optional leaves it engaged with a moved-from string, so it has to be reset to
  // read as absent.
  entry.last_modified.reset();
  auto date = support::iso_date(text);
  if (!date) return std::unexpected(std::move(date.error()));
  entry.last_modified_time = *date;
  return {};
}

// Shared by listed objects and listed versions. The date comes first, and if it fails the metadata
// items are still in their raw form; the callers then discard the whole page.
template <class Entry>
Result<void> convert_entry(Entry& entry) {
  if (auto r = convert_date(entry); !r) return r;
  if (entry.user_meta) {
    auto items = std::move(*entry.user_meta);
    // As with the date text, the moved-from optional would otherwise still count as present. An
    // entry without user_meta skips this block and its map is left as it was.
    entry.user_meta.reset();
    entry.meta = meta_of(std::move(items));
  }
  return {};
}

// Common prefixes keep their date text; a text that is not a date fails the page.
Result<void> check_prefix_dates(
    const std::vector<orb_qel_sdk::common::ListedCommonPrefix>& prefixes) {
  // The parsed dates are thrown away; only whether they parse matters here. A prefix without a
  // date passes.
  for (const auto& p : prefixes) {
    if (auto d = support::iso_date(p.last_modified); !d)
      return std::unexpected(std::move(d.error()));
  }
  return {};
}

// The GET answer's record: read from its head, the body left to the returned reader. Nothing in
// it waits, so the GET's own parser calls it without a coroutine frame of its own. The record is
// built where it is returned: its head is read in place, never moved.
Result<ops::GetObjectOutput> get_output_of(Request request, HttpResponse response, RequestInfo info,
                                           UserMeta meta) {
  // As the header map holds it (the last of the name, an unusable value empty), read from the
  // response's list without making a key of the name.
  bool chunked = false;
  response.each_header([&](std::string_view name, std::string_view value) {
    // The value must be exactly "chunked", and each later header of the name overrides the earlier
    // one: "chunked" followed by "gzip" ends with false.
    if (name == "transfer-encoding") chunked = value == "chunked";
  });
  Result<ops::GetObjectOutput> result(std::in_place);
  ops::GetObjectOutput& out = *result;
  object::HeadObjectOutput& head = out.head_output;
  // Read in place: the response is handed to the body reader only after its last use.
  const auto headers = http::ResponseHeaders::borrowing(response);
  if (auto read = object::HeadObjectOutput::read_headers(head, headers); !read) {
    // Assigning the error destroys the record inside result, so out and head refer to nothing from
    // here on. The function has to return at once and must not touch either of them.
    result = std::unexpected(std::move(read.error()));
    return result;
  }
  head.meta = std::move(meta);
  head.request_info = std::move(info);
  out.content_range = get_header_value(headers, "Content-Range");
  // Only a whole, unprocessed, non-chunked body can be compared with the
  // object's CRC-64.
  const bool check = request.enable_crc && !has_header(request, "Range") &&
                     !(request.query && request.query->contains("x-qel-process")) && !chunked;
  std::optional<std::uint64_t> expected;
  if (check) {
    // The cell is shared by the record and the reader, so a checksum the reader stores there can
    // be seen through the output. It starts at 0. Without the check no cell is created here and
    // expected stays empty, so the reader is given nothing to compare with.
    out.crc64_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    expected = head.hash_crc64ecma;
  }
  // The response moves into the body source here. The headers object borrows from that response
  // and must not be read after this line, which is why the content length is taken from head
  // below.
  auto source = std::make_shared<reader::ResponseBodySource>(std::move(response));
  out.content = std::make_shared<reader::MultifunctionalReader>(
      reader::MultifunctionalReader::with_target_crc64(std::move(source), out.crc64_cell,
                                                       head.content_length, request, expected));
  // The limiter and the listener belong to the request's context and are attached only when set.
  // They must be in place before the caller pulls the first chunk, so this happens before the
  // record is returned.
  if (request.request_context) {
    if (request.request_context->rate_limiter)
      out.content->set_rate_limiter(request.request_context->rate_limiter);
    if (request.request_context->async_data_transfer_listener) {
      out.content->set_async_data_transfer_listener(
          request.request_context->async_data_transfer_listener);
    }
  }
  return result;
}

}  // namespace

// Gives the same record as get_object, which calls get_output_of directly through its lambda. A
// change to how the answer is read belongs in get_output_of, so that both ways keep agreeing.
asio::awaitable<Result<ops::GetObjectOutput>> OutputParser<ops::GetObjectOutput>::parse(
    Request request, HttpResponse response, RequestInfo info, UserMeta meta) {
  co_return get_output_of(std::move(request), std::move(response), std::move(info),
                          std::move(meta));
}

// Borrowing the headers is enough here: the response is a parameter kept in the coroutine frame
// and stays alive until the output has been built.
asio::awaitable<Result<object::HeadObjectOutput>> OutputParser<object::HeadObjectOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta meta) {
  co_return object::HeadObjectOutput::parse_by_header(http::ResponseHeaders::borrowing(response),
                                                      std::move(info), std::move(meta));
}

asio::awaitable<Result<object::DeleteObjectOutput>> OutputParser<object::DeleteObjectOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta) {
  const auto headers = support::headers_of(response);
  object::DeleteObjectOutput out;
  out.version_id = get_header_value(headers, "x-qel-version-id");
  // Only the exact text "true" sets the flag; any other value, "True" included, leaves it false.
  out.delete_marker = get_header_value(headers, "x-qel-delete-marker") == "true";
  out.request_info = std::move(info);
  co_return out;
}

// The answer carries nothing to read beyond the request info, so neither the headers nor the body
// is looked at and this parser cannot fail.
asio::awaitable<Result<object::RenameObjectOutput>> OutputParser<object::RenameObjectOutput>::parse(
    Request, HttpResponse, RequestInfo info, UserMeta) {
  co_return object::RenameObjectOutput{std::move(info)};
}

asio::awaitable<Result<object::PutObjectOutput>> OutputParser<object::PutObjectOutput>::parse(
    Request request, HttpResponse response, RequestInfo info, UserMeta) {
  const auto headers = support::headers_of(response);
  // The checksum is verified before anything else is read. On a mismatch the callback body is not
  // read at all, and the caller gets the CRC error and not a callback result.
  auto crc = support::checked_upload_crc64(headers, request);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  object::PutObjectOutput out;
  out.etag = get_header_value(headers, "ETag");
  out.version_id = get_header_value(headers, "x-qel-version-id");
  out.ssec_algorithm = get_header_value(headers, "x-qel-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = get_header_value(headers, "x-qel-server-side-encryption-customer-key-md5");
  out.hash_crc64ecma = *crc;
  out.server_side_encryption = get_header_value(headers, "x-qel-server-side-encryption");
  out.server_side_encryption_key_id =
      get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  // The request decides whether there is a callback answer: the body is read only if the callback
  // header was sent with a value. All response headers have been taken by then, because
  // read_response consumes the response.
  if (!orb_qel_sdk::internal::get_map_value_str(request.header, "x-qel-callback").empty()) {
    auto body = co_await read_response(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto text = support::callback_result(std::move(*body), info);
    if (!text) co_return std::unexpected(std::move(text.error()));
    out.callback_result = std::move(*text);
  }
  // Moved last, since callback_result above still needs the status code and copies the info into a
  // possible error.
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::SetObjectMetaOutput>>
OutputParser<object::SetObjectMetaOutput>::parse(Request, HttpResponse, RequestInfo info,
                                                 UserMeta) {
  co_return object::SetObjectMetaOutput{std::move(info)};
}

namespace {

// Common reader for append and modify answers, which differ only in the header naming the next
// offset. Out has to accept request info, next offset and CRC-64 in exactly this order, because it
// is filled by position. The checksum is tested first, so if both header values are bad the caller
// sees the CRC error.
template <class Out>
Result<Out> parse_offset_answer(const Request& request, const HttpResponse& response,
                                RequestInfo info, std::string_view offset_header) {
  const auto headers = support::headers_of(response);
  auto crc = support::checked_upload_crc64(headers, request);
  if (!crc) return std::unexpected(std::move(crc.error()));
  auto next = get_header_value_from_str(headers, offset_header, std::int64_t{0});
  if (!next) return std::unexpected(std::move(next.error()));
  return Out{std::move(info), *next, *crc};
}

}  // namespace

asio::awaitable<Result<object::AppendObjectOutput>> OutputParser<object::AppendObjectOutput>::parse(
    Request request, HttpResponse response, RequestInfo info, UserMeta) {
  co_return parse_offset_answer<object::AppendObjectOutput>(request, response, std::move(info),
                                                            "x-qel-next-append-offset");
}

asio::awaitable<Result<object::ModifyObjectOutput>> OutputParser<object::ModifyObjectOutput>::parse(
    Request request, HttpResponse response, RequestInfo info, UserMeta) {
  co_return parse_offset_answer<object::ModifyObjectOutput>(request, response, std::move(info),
                                                            "x-qel-next-modify-offset");
}

asio::awaitable<Result<object::CopyObjectOutput>> OutputParser<object::CopyObjectOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta) {
  // The headers are gathered and read before read_json_body takes the response below.
  const auto headers = support::headers_of(response);
  object::CopyObjectOutput out;
  out.copy_source_version_id = get_header_value(headers, "x-qel-copy-source-version-id");
  out.version_id = get_header_value(headers, "x-qel-version-id");
  out.ssec_algorithm = get_header_value(headers, "x-qel-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = get_header_value(headers, "x-qel-server-side-encryption-customer-key-md5");
  out.server_side_encryption = get_header_value(headers, "x-qel-server-side-encryption");
  out.server_side_encryption_key_id =
      get_header_value(headers, "x-qel-server-side-encryption-kms-key-id");
  auto doc =
      co_await support::read_json_body<orb_qel_sdk::common::TempCopyResult>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // A success status whose document names no new object is a failed copy.
  if (doc->etag.empty()) co_return std::unexpected(support::server_error_of(*doc, std::move(info)));
  // The date is parsed only after the ETag test. A failed copy may have no usable date, and
  // parsing it first would report a date error in place of the server's reason.
  auto date = orb_qel_sdk::internal::parse_date_time_iso8601(doc->last_modified);
  if (!date) co_return std::unexpected(std::move(date.error()));
  out.etag = std::move(doc->etag);
  out.last_modified = *date;
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::GetFileStatusOutput>>
OutputParser<object::GetFileStatusOutput>::parse(Request, HttpResponse response, RequestInfo info,
                                                 UserMeta) {
  auto out = co_await support::read_json_body<object::GetFileStatusOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // The document brings the date as text. It is taken out, cleared and converted, so a successful
  // result holds the parsed date and no text; a document without a date gives an empty one.
  auto text = std::move(out->last_modified_text);
  out->last_modified_text.reset();
  auto date = support::iso_date(text);
  if (!date) co_return std::unexpected(std::move(date.error()));
  out->last_modified = *date;
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::ListObjectsType2Output>>
OutputParser<object::ListObjectsType2Output>::parse(Request, HttpResponse response,
                                                    RequestInfo info, UserMeta) {
  auto out = co_await support::read_json_body<object::ListObjectsType2Output>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // One entry with an unreadable date fails the whole page, so the caller never receives a listing
  // in which some entries are converted and others are not.
  for (auto& entry : out->contents) {
    if (auto r = convert_entry(entry); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_prefix_dates(out->common_prefixes); !r)
    co_return std::unexpected(std::move(r.error()));
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::ListObjectVersionsOutput>>
OutputParser<object::ListObjectVersionsOutput>::parse(Request, HttpResponse response,
                                                      RequestInfo info, UserMeta) {
  auto out =
      co_await support::read_json_body<object::ListObjectVersionsOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  for (auto& entry : out->versions) {
    if (auto r = convert_entry(entry); !r) co_return std::unexpected(std::move(r.error()));
  }
  // Delete markers go through convert_date only; unlike the versions above, no user metadata is
  // converted for them.
  for (auto& marker : out->delete_markers) {
    if (auto r = convert_date(marker); !r) co_return std::unexpected(std::move(r.error()));
  }
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::GetObjectTaggingOutput>>
OutputParser<object::GetObjectTaggingOutput>::parse(Request, HttpResponse response,
                                                    RequestInfo info, UserMeta) {
  // The version comes from a header and has to be copied out before the response is moved into the
  // body reader. It is stored only after the JSON has been read, because that step creates the
  // whole output.
  std::string version_id = get_header_value(support::headers_of(response), "x-qel-version-id");
  auto out = co_await support::read_json_body<object::GetObjectTaggingOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  out->version_id = std::move(version_id);
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<object::PutObjectTaggingOutput>>
OutputParser<object::PutObjectTaggingOutput>::parse(Request, HttpResponse response,
                                                    RequestInfo info, UserMeta) {
  // The version header is all this answer is read for; the body is left unread. The tagging delete
  // below works the same way.
  std::string version_id = get_header_value(support::headers_of(response), "x-qel-version-id");
  co_return object::PutObjectTaggingOutput{std::move(info), std::move(version_id)};
}

asio::awaitable<Result<object::DeleteObjectTaggingOutput>>
OutputParser<object::DeleteObjectTaggingOutput>::parse(Request, HttpResponse response,
                                                       RequestInfo info, UserMeta) {
  std::string version_id = get_header_value(support::headers_of(response), "x-qel-version-id");
  co_return object::DeleteObjectTaggingOutput{std::move(info), std::move(version_id)};
}

asio::awaitable<Result<object::DeleteMultiObjectsOutput>>
OutputParser<object::DeleteMultiObjectsOutput>::parse(Request, HttpResponse response,
                                                      RequestInfo info, UserMeta) {
  auto out =
      co_await support::read_json_body<object::DeleteMultiObjectsOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  out->request_info = std::move(info);
  co_return out;
}

}  // namespace orb_qel_sdk::asynchronous::internal

// --------------------------------------------------------------- operations

namespace orb_qel_sdk::asynchronous::ops {

using error::QelError;
using qel::do_request_common;

namespace {

// A successful result with an empty chunk, which means the end of the data and not an error. A
// loop over next() therefore just stops.
asio::awaitable<reader::ReadResult> no_content() { co_return std::optional<reader::Chunk>{}; }

}  // namespace

// Not a coroutine of its own: each chunk is the reader's, without a frame in between.
asio::awaitable<reader::ReadResult> GetObjectOutput::next() {
  // A record without a reader behaves like an empty body. Otherwise the awaitable is the reader's
  // own and is given no share of it here, so keep the record, or a copy of content, until the
  // chunk has arrived.
  if (!content) return no_content();
  return content->next();
}

// Not a coroutine of its own: the pipeline's frame is the request's only one, and the answer is
// read from the head without waiting.
asio::awaitable<Result<GetObjectOutput>> get_object(const QelClientImpl& client,
                                                    const object::GetObjectInput& input) {
  // The awaitable is returned, not awaited, so this function is over before the request runs. The
  // client and the input are passed on as references and must both outlive the awaitable; a
  // temporary input is fine only if the call is awaited in the same expression.
  return do_request_common<GetObjectOutput>(
      client, input,
      [](orb_qel_sdk::internal::Request rq, internal::HttpResponse rs,
         orb_qel_sdk::common::RequestInfo info, internal::UserMeta meta) {
        return internal::get_output_of(std::move(rq), std::move(rs), std::move(info),
                                       std::move(meta));
      });
}

// The coroutine frame holds only references to the client and the input, and an asio awaitable
// does not start until it is awaited. Both must therefore live until the result is there, which
// goes for the other operations below as well.
asio::awaitable<Result<object::HeadObjectOutput>> head_object(
    const QelClientImpl& client, const object::HeadObjectInput& input) {
  co_return co_await do_request_common<object::HeadObjectOutput>(client, input);
}

asio::awaitable<Result<object::DeleteObjectOutput>> delete_object(
    const QelClientImpl& client, const object::DeleteObjectInput& input) {
  co_return co_await do_request_common<object::DeleteObjectOutput>(client, input);
}

asio::awaitable<Result<object::RenameObjectOutput>> rename_object(
    const QelClientImpl& client, const object::RenameObjectInput& input) {
  co_return co_await do_request_common<object::RenameObjectOutput>(client, input);
}

// The three put operations differ only in where the data comes from. They name the same output
// type, so the CRC-64 check and the callback handling of its parser apply to all of them.
asio::awaitable<Result<object::PutObjectOutput>> put_object(const QelClientImpl& client,
                                                            const object::PutObjectInput& input) {
  co_return co_await do_request_common<object::PutObjectOutput>(client, input);
}

asio::awaitable<Result<object::PutObjectOutput>> put_object_from_buffer(
    const QelClientImpl& client, const object::PutObjectFromBufferInput& input) {
  co_return co_await do_request_common<object::PutObjectOutput>(client, input);
}

asio::awaitable<Result<object::PutObjectOutput>> put_object_from_file(
    const QelClientImpl& client, const object::PutObjectFromFileInput& input) {
  co_return co_await do_request_common<object::PutObjectOutput>(client, input);
}

asio::awaitable<Result<object::SetObjectMetaOutput>> set_object_meta(
    const QelClientImpl& client, const object::SetObjectMetaInput& input) {
  co_return co_await do_request_common<object::SetObjectMetaOutput>(client, input);
}

// ------------------------------------------------------------------- append

namespace {

// The extras a derived input carries over from its caller's input.
orb_qel_sdk::common::GenericInput host_and_date(const orb_qel_sdk::common::GenericInput& from) {
  orb_qel_sdk::common::GenericInput g;
  g.request_host = from.request_host;
  g.request_date = from.request_date;
  return g;
}

// The chunks of `content` in a new list (the bytes are shared).
asio::awaitable<std::optional<reader::MultiBytes>> copy_chunks(
    const std::optional<reader::MultiBytes>& content) {
  if (!content) co_return std::nullopt;
  // Chunks are taken from a copy of the list, because the input is const and next() hands its
  // chunks out one by one. Absent content stays absent and does not turn into an empty list.
  reader::MultiBytes source = *content;
  reader::MultiBytes copy;
  for (;;) {
    auto c = co_await source.next();
    if (!c || !*c) break;
    copy.push(std::move(**c));
  }
  co_return copy;
}

object::PutObjectBasicInput put_fields_of(const object::AppendObjectBasicInput& append) {
  auto put = QelClientImpl::trans_append_object_input(append);
  // A put never carries the append's write grant.
  put.grant_write.clear();
  // Replaces whatever the conversion left there, so that the put carries only the caller's host
  // and date.
  put.generic_input = host_and_date(append.generic_input);
  put.async_data_transfer_listener = append.async_data_transfer_listener;
  return put;
}

// The caller asked for an append, so the next modify offset is reported as the next append offset.
// The request info and CRC-64 are those of the modify request.
object::AppendObjectOutput from_modify(object::ModifyObjectOutput m) {
  return object::AppendObjectOutput{std::move(m.request_info), m.next_modify_offset,
                                    m.hash_crc64ecma};
}

// Works for buffer and file inputs alike, as both keep these fields in basic_input. Bucket and key
// are already set by new_input, and the data source is left to the caller.
template <class Modify, class Append>
void fill_modify(Modify& modify, const Append& input, const std::string& etag) {
  const auto& a = input.basic_input;
  modify.generic_input = host_and_date(a.generic_input);
  modify.offset = a.offset;
  modify.content_length = a.content_length;
  modify.traffic_limit = a.traffic_limit;
  modify.pre_hash_crc64ecma = a.pre_hash_crc64ecma;
  modify.notification_custom_parameters = a.notification_custom_parameters;
  // Ties the write to the object the probe saw: if it is replaced in between, its ETag no longer
  // matches and the condition fails, so the data does not land in a different object.
  modify.if_match = etag;
  modify.async_data_transfer_listener = a.async_data_transfer_listener;
}

// The steps every append shares: the namespace lookup, then the flat road
// (`flat`), or on a hierarchical bucket the probe followed by the write at
// the offset (`modify`) or the put of an absent object (`put`, which gives
// its output and the number of bytes it sent).
template <class Append, class Flat, class Modify, class Put>
asio::awaitable<Result<object::AppendObjectOutput>> append_common(const QelClientImpl& client,
                                                                  const Append& input, Flat flat,
                                                                  Modify modify, Put put) {
  const auto& a = input.basic_input;
  bucket::GetBucketTypeInput lookup;
  lookup.bucket = a.bucket;
  lookup.generic_input = host_and_date(a.generic_input);
  auto type = co_await get_bucket_type(client, lookup);
  if (!type) co_return std::unexpected(std::move(type.error()));
  // Every type other than Hns takes the flat road with the caller's input unchanged. The offset
  // test and the probe below apply to hierarchical buckets only.
  if (type->bucket_type != enumeration::BucketType::Hns) co_return co_await flat();
  // A negative offset is refused here as on the other roads; the probe would
  // otherwise treat it as offset 0 and create or overwrite the object.
  if (a.offset < 0)
    co_return std::unexpected(QelError::client_error("invalid offset for modify object"));
  auto status = co_await client.check_object_status(a.bucket, a.key, a.offset, a.content_length,
                                                    a.generic_input);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // These are references into status, which stays in this frame, so the ETag remains valid while
  // modify is awaited.
  auto& [etag, absent] = *status;
  if (absent) {
    auto out = co_await put();
    if (!out) co_return std::unexpected(std::move(out.error()));
    // The next offset of a newly created object is its length. A content length of 0 or more is
    // taken as given; a negative one means it was not stated, and the count of bytes sent is used.
    // With -1 and a 5-byte buffer the result is 5.
    co_return object::AppendObjectOutput{std::move(out->first.request_info),
                                         a.content_length >= 0 ? a.content_length : out->second,
                                         out->first.hash_crc64ecma};
  }
  auto out = co_await modify(etag);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return from_modify(std::move(*out));
}

}  // namespace

asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_buffer(
    const QelClientImpl& client, const object::AppendObjectFromBufferInput& input) {
  // The three closures are passed by value and live in append_common's frame, so they outlast the
  // coroutines they start. Their captures refer to this function's parameters, which hold because
  // this coroutine is suspended until append_common is done.
  co_return co_await append_common(
      client, input,
      [&]() -> asio::awaitable<Result<object::AppendObjectOutput>> {
        co_return co_await do_request_common<object::AppendObjectOutput>(client, input);
      },
      [&](const std::string& etag) -> asio::awaitable<Result<object::ModifyObjectOutput>> {
        auto modify = object::ModifyObjectFromBufferInput::new_input(input.basic_input.bucket,
                                                                     input.basic_input.key);
        fill_modify(modify, input, etag);
        // Copying happens inside the closure, so only the road actually taken pays for it. The
        // flat road sends the input itself.
        modify.content = co_await copy_chunks(input.content);
        co_return co_await do_request_common<object::ModifyObjectOutput>(client, modify);
      },
      [&]() -> asio::awaitable<Result<std::pair<object::PutObjectOutput, std::int64_t>>> {
        object::PutObjectFromBufferInput put;
        put.basic_input = put_fields_of(input.basic_input);
        put.content = co_await copy_chunks(input.content);
        // The length is taken from the list before it goes to the put; absent content counts as 0
        // bytes. append_common uses the number only if the caller gave no content length.
        const std::int64_t sent = put.content ? put.content->total_length() : 0;
        auto out = co_await put_object_from_buffer(client, put);
        if (!out) co_return std::unexpected(std::move(out.error()));
        co_return std::pair{std::move(*out), sent};
      });
}

asio::awaitable<Result<object::AppendObjectOutput>> append_object_from_file(
    const QelClientImpl& client, const object::AppendObjectFromFileInput& input) {
  co_return co_await append_common(
      client, input,
      [&]() -> asio::awaitable<Result<object::AppendObjectOutput>> {
        co_return co_await do_request_common<object::AppendObjectOutput>(client, input);
      },
      [&](const std::string& etag) -> asio::awaitable<Result<object::ModifyObjectOutput>> {
        auto modify = object::ModifyObjectFromFileInput::new_input(input.basic_input.bucket,
                                                                   input.basic_input.key);
        fill_modify(modify, input, etag);
        // Only the path is handed over; this function does not read the file's data itself.
        modify.file_path = input.file_path;
        co_return co_await do_request_common<object::ModifyObjectOutput>(client, modify);
      },
      [&]() -> asio::awaitable<Result<std::pair<object::PutObjectOutput, std::int64_t>>> {
        object::PutObjectFromFileInput put;
        put.basic_input = put_fields_of(input.basic_input);
        put.file_path = input.file_path;
        auto out = co_await put_object_from_file(client, put);
        if (!out) co_return std::unexpected(std::move(out.error()));
        // The put sent the whole file; its size is the next offset.
        std::error_code ec;
        // An empty path counts as 0 without asking the file system. The overload with an error
        // code does not throw: on failure it returns the largest unsigned value and sets ec, and
        // the return below then reports 0. The upload has already succeeded, so a failed size
        // lookup does not turn it into an error.
        const auto size =
            input.file_path.empty() ? 0 : std::filesystem::file_size(input.file_path, ec);
        co_return std::pair{std::move(*out),
                            ec ? std::int64_t{0} : static_cast<std::int64_t>(size)};
      });
}

// ------------------------------------------------------------ copy and stat

asio::awaitable<Result<object::CopyObjectOutput>> copy_object(
    const QelClientImpl& client, const object::CopyObjectInput& input) {
  co_return co_await do_request_common<object::CopyObjectOutput>(client, input);
}

// Gives one result type for both kinds of bucket. Any type other than Hns uses the status request
// itself; a hierarchical bucket is asked with a HEAD request, whose fields are then mapped to the
// same output. Either way the bucket type lookup comes first, and its failure ends the call.
asio::awaitable<Result<object::GetFileStatusOutput>> get_file_status(
    const QelClientImpl& client, const object::GetFileStatusInput& input) {
  bucket::GetBucketTypeInput lookup;
  lookup.bucket = input.bucket;
  lookup.generic_input = host_and_date(input.generic_input);
  auto type = co_await get_bucket_type(client, lookup);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (type->bucket_type != enumeration::BucketType::Hns) {
    co_return co_await do_request_common<object::GetFileStatusOutput>(client, input);
  }
  auto head_input = object::HeadObjectInput::new_input(input.bucket, input.key);
  head_input.generic_input = host_and_date(input.generic_input);
  auto head = co_await head_object(client, head_input);
  if (!head) co_return std::unexpected(std::move(head.error()));
  object::GetFileStatusOutput out;
  // From here on the HEAD result is taken apart field by field. It is not used again, so its
  // strings can be moved.
  out.request_info = std::move(head->request_info);
  out.key = input.key;
  out.size = head->content_length;
  out.last_modified = head->last_modified;
  // The status output keeps the checksum as text, so the number is written in decimal: 42 becomes
  // "42".
  out.crc64 = fmt::format("{}", head->hash_crc64ecma);
  out.etag = std::move(head->etag);
  out.file_type = std::move(head->object_type);
  co_return out;
}

// ----------------------------------------------------------------- listings

namespace {

// The single-request flag of a listing input (false for a record without one).
template <class In>
bool list_only_once_of(const In& in) {
  // Decided at compile time: for an input type without the field, the first branch is discarded in
  // this template and never compiled.
  if constexpr (requires { in.list_only_once; }) {
    return static_cast<bool>(in.list_only_once);
  } else {
    return false;
  }
}

}  // namespace

// Takes the flag from the input and leaves the work to the overload below, where an explicit
// argument decides and the input's own flag is not consulted.
asio::awaitable<Result<object::ListObjectsType2Output>> list_objects_type2(
    const QelClientImpl& client, const object::ListObjectsType2Input& input) {
  co_return co_await list_objects_type2(client, input, list_only_once_of(input));
}

asio::awaitable<Result<object::ListObjectsType2Output>> list_objects_type2(
    const QelClientImpl& client, const object::ListObjectsType2Input& input, bool list_only_once) {
  if (list_only_once)
    co_return co_await do_request_common<object::ListObjectsType2Output>(client, input);
  // A working copy, since the continuation token and the key limit change from page to page while
  // the caller's input is const.
  object::ListObjectsType2Input page_input = input;
  // A limit of 0 or less is replaced by 1000 before the first request, so the loop starts from a
  // positive number. In single-request mode the input is sent as it is.
  if (page_input.max_keys <= 0) page_input.max_keys = 1000;
  std::optional<object::ListObjectsType2Output> merged;
  for (;;) {
    auto page = co_await do_request_common<object::ListObjectsType2Output>(client, page_input);
    // An error on a later page discards the pages already merged; the caller gets either the
    // merged listing or the error.
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!merged) {
      // The first page becomes the result, so fields not touched in the other branch, such as the
      // request info, stay those of the first request. The key count adds up, while the truncation
      // flag and the next token are replaced, so they describe where the listing stopped.
      merged = std::move(*page);
    } else {
      merged->key_count += page->key_count;
      merged->is_truncated = page->is_truncated;
      merged->next_continuation_token = std::move(page->next_continuation_token);
      merged->contents.reserve(merged->contents.size() + page->contents.size());
      for (auto& e : page->contents) merged->contents.push_back(std::move(e));
      merged->common_prefixes.reserve(merged->common_prefixes.size() +
                                      page->common_prefixes.size());
      for (auto& p : page->common_prefixes) merged->common_prefixes.push_back(std::move(p));
    }
    const std::int64_t m = page_input.max_keys;
    const std::int64_t k = merged->key_count;
    const auto e =
        static_cast<std::int64_t>(merged->contents.size() + merged->common_prefixes.size());
    if (!merged->is_truncated || e >= m || k >= m) break;
    page_input.continuation_token = merged->next_continuation_token;
    page_input.max_keys = m - k;
  }
  co_return std::move(*merged);
}

// Sends one request and returns that page alone. Unlike list_objects_type2 it does not follow a
// truncated answer, so continuing is up to the caller.
asio::awaitable<Result<object::ListObjectVersionsOutput>> list_object_versions(
    const QelClientImpl& client, const object::ListObjectVersionsInput& input) {
  co_return co_await do_request_common<object::ListObjectVersionsOutput>(client, input);
}

// ------------------------------------------------------------------ tagging

asio::awaitable<Result<object::GetObjectTaggingOutput>> get_object_tagging(
    const QelClientImpl& client, const object::GetObjectTaggingInput& input) {
  co_return co_await do_request_common<object::GetObjectTaggingOutput>(client, input);
}

asio::awaitable<Result<object::PutObjectTaggingOutput>> put_object_tagging(
    const QelClientImpl& client, const object::PutObjectTaggingInput& input) {
  co_return co_await do_request_common<object::PutObjectTaggingOutput>(client, input);
}

asio::awaitable<Result<object::DeleteObjectTaggingOutput>> delete_object_tagging(
    const QelClientImpl& client, const object::DeleteObjectTaggingInput& input) {
  co_return co_await do_request_common<object::DeleteObjectTaggingOutput>(client, input);
}

asio::awaitable<Result<object::DeleteMultiObjectsOutput>> delete_multi_objects(
    const QelClientImpl& client, const object::DeleteMultiObjectsInput& input) {
  co_return co_await do_request_common<object::DeleteMultiObjectsOutput>(client, input);
}

}  // namespace orb_qel_sdk::asynchronous::ops
