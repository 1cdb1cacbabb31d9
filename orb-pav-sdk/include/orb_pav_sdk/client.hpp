// The file-service client: construction, the request pipeline (attempts with
// back-off, common headers, signing or bearer token), the request variants
// that read answers, and the operations on files, folders, multipart uploads
// and spaces.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/json.hpp>
#include <qel_platform/runtime.hpp>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <variant>

#include "orb_pav_sdk/body.hpp"
#include "orb_pav_sdk/config.hpp"
#include "orb_pav_sdk/credential.hpp"
#include "orb_pav_sdk/error.hpp"
#include "orb_pav_sdk/headers.hpp"
#include "orb_pav_sdk/types.hpp"

namespace orb_pav_sdk {

using qel_platform::HttpMethod;

// 50 * 1024 * 1024 bytes, that is 50 MiB.
inline constexpr std::uint64_t kMaxResponseBody = 52428800;

// State shared by copies of a Client: a copy duplicates only the shared pointer, so the settings,
// the HTTP client, the credentials and the runtime are the same objects in each copy.
struct ClientInner {
  ClientConfig config;
  std::shared_ptr<qel_platform::HttpClient> http;
  // Holds a pointer to const Credentials, so a change swaps in a whole new value rather than
  // editing the current one; a request that has already loaded the pointer keeps a consistent key
  // pair or token.
  qel_platform::AtomicSharedPtr<const Credentials> credentials;
  std::shared_ptr<qel_platform::Runtime> runtime;
};

// One request as the pipeline sends it.
struct PavRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;
  std::optional<QueryPairs> query;
  HeaderMap headers;
  // Serialized JSON bytes (or none), or an SDK body.
  std::variant<std::optional<std::string>, Body> body;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::shared_ptr<RateLimiter> rate_limiter;
  // Shared rather than owned: the request is moved into the pipeline, so whoever wants the
  // checksum after sending must keep a copy of this pointer.
  std::shared_ptr<Crc64Cell> crc64;
  // Not to be repeated (a rename, the start or end of a multipart upload): every attempt goes
  // out on a connection of its own, so the transport never sends it again by itself when a
  // kept-alive connection turns out closed.
  bool fresh_connection = false;
  // A read's: where its body's bytes may land, for the HTTP engine's request.
  qel_platform::BodyLenderPtr body_lender;
};

// The answer of get_file: file metadata from the headers and the body as a
// stream, checked against the file's CRC-64 at its end when asked to.
class GetFileOutput final : public ChunkStream, public FileMetadata {
 public:
  // The object is itself the chunk stream and also carries the metadata, so a caller can read the
  // metadata fields before pulling the first chunk with next().
  GetFileOutput(ResponseInfo info, FileMetadata meta, std::optional<std::string> content_range,
                bool check_crc64, std::unique_ptr<ChunkStream> body);
  asio::awaitable<ChunkItem> next() override;

  ResponseInfo response_info;
  std::optional<std::string> content_range;
  bool checks_crc64() const { return crc_.has_value(); }

 private:
  std::unique_ptr<ChunkStream> body_;
  // Engaged only when the checksum is to be verified; checks_crc64() reports exactly that, so zero
  // is a valid running sum and does not mean "off".
  std::optional<std::uint64_t> crc_;
  bool ended_ = false;
};

// Declared early because ClientBuilder::build() names Client in its return type; the full class is
// needed only where build() is defined or called.
class Client;

class ClientBuilder {
 public:
  // Not explicit, so a Credentials value converts to a builder implicitly.
  ClientBuilder(Credentials c) : credentials_(std::move(c)) {}
  // Replaces the whole settings builder, so settings from an earlier config() call are lost. Like
  // the other setters it works on an rvalue and moves the builder into the result: chain the
  // calls, or use std::move on a named builder and keep the returned one.
  ClientBuilder config(ClientConfigBuilder b) && {
    config_ = std::move(b);
    return std::move(*this);
  }
  ClientBuilder http_client(std::shared_ptr<qel_platform::HttpClient> h) && {
    http_ = std::move(h);
    return std::move(*this);
  }
  // The runtime for blocking work (name resolution, file reads); the
  // process-wide one when none is given.
  ClientBuilder runtime(std::shared_ptr<qel_platform::Runtime> rt) && {
    runtime_ = std::move(rt);
    return std::move(*this);
  }
  std::expected<Client, Error> build() &&;

 private:
  ClientConfigBuilder config_;
  Credentials credentials_;
  std::shared_ptr<qel_platform::HttpClient> http_;
  std::shared_ptr<qel_platform::Runtime> runtime_;
};

// An asio::awaitable is lazy: calling a function of this type runs none of its body until the
// result is awaited. Member coroutines also hold a plain `this`, so the Client must stay alive
// until the await completes.
template <class T>
using Result = asio::awaitable<std::expected<T, Error>>;

class Client {
 public:
  static ClientBuilder builder(Credentials c) { return ClientBuilder(std::move(c)); }
  static std::expected<Client, Error> with_config(
      Credentials c, ClientConfig config, std::shared_ptr<qel_platform::Runtime> rt = nullptr);
  // The accessors below dereference this pointer without a check, so `inner` must not be null.
  Client(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

  const ClientConfig& config() const { return inner_->config; }
  const std::shared_ptr<ClientInner>& inner() const { return inner_; }
  void refresh_credential(Credentials c);

  // ---- pipeline ----
  Result<qel_platform::HttpResponse> execute_with_retry(PavRequest req) const;
  // `path` and `query` are taken by reference and the coroutine stores only those references, so
  // both must outlive the await; do not pass temporaries to an awaitable that is kept for later.
  Result<qel_platform::HttpResponse> send_raw(
      HttpMethod method, const std::string& path, const std::optional<QueryPairs>& query,
      HeaderMap headers, std::shared_ptr<qel_platform::HttpBodySource> body,
      std::optional<std::string> content_type, std::optional<std::uint64_t> content_length,
      std::optional<std::uint64_t> body_size = std::nullopt, bool fresh_connection = false,
      qel_platform::BodyLenderPtr body_lender = nullptr) const;
  // Takes the response by reference, so the caller keeps it alive across the await, as finish_json
  // does with its own parameter.
  static Result<std::string> read_limited_response_body(qel_platform::HttpResponse& rs);
  static std::expected<void, Error> check_status(std::uint16_t status,
                                                 const qel_platform::HttpHeaders& headers,
                                                 std::string_view body);
  static ResponseInfo build_response_info(std::uint16_t status,
                                          const qel_platform::HttpHeaders& headers);

  // ---- request variants ----
  template <class T>
  Result<T> do_request_json(HttpMethod method, std::string path, std::optional<QueryPairs> query,
                            std::optional<std::string> json_body,
                            bool fresh_connection = false) const {
    // Not a coroutine: it hands back the other variant's awaitable with an empty header map. This
    // is sound because that function takes its parameters by value, so nothing refers to this
    // call's arguments after it returns.
    return do_request_json_with_headers<T>(method, std::move(path), std::move(query),
                                           std::move(json_body), {}, fresh_connection);
  }
  template <class T>
  Result<T> do_request_json_with_headers(HttpMethod method, std::string path,
                                         std::optional<QueryPairs> query,
                                         std::optional<std::string> json_body, HeaderMap headers,
                                         bool fresh_connection = false) const;
  // For requests that need more than a JSON text, such as an SDK body, a rate limiter or a
  // checksum cell; the caller fills the PavRequest itself.
  template <class T>
  Result<T> do_request_body_json_with_headers(PavRequest req) const;
  Result<ResponseInfo> do_request_no_content(HttpMethod method, std::string path,
                                             std::optional<QueryPairs> query,
                                             HeaderMap headers) const;
  Result<qel_platform::HttpResponse> do_request_stream_with_headers(
      HttpMethod method, std::string path, std::optional<QueryPairs> query, HeaderMap headers,
      qel_platform::BodyLenderPtr body_lender = nullptr) const;

  // ---- file data ----
  Result<PutFileOutput> put_file(PutFileInput input) const;
  Result<UploadPartOutput> upload_part(UploadPartInput input) const;
  Result<std::unique_ptr<GetFileOutput>> get_file(GetFileInput input) const;
  Result<HeadFileOutput> head_file(HeadFileInput input) const;

  // ---- multipart ----
  Result<InitiateMultipartUploadOutput> initiate_multipart_upload(
      InitiateMultipartUploadInput input) const;
  Result<UploadPartCopyOutput> upload_part_copy(UploadPartCopyInput input) const;
  Result<CompleteMultipartUploadOutput> complete_multipart_upload(
      CompleteMultipartUploadInput input) const;
  Result<AbortMultipartUploadOutput> abort_multipart_upload(AbortMultipartUploadInput input) const;

  // ---- files and folders ----
  Result<ListFilesOutput> list_files(ListFilesInput input) const;
  Result<ResponseInfo> delete_file(DeleteFileInput input) const;
  Result<DeleteFolderOutput> delete_folder(std::string instance_id, std::string space_id,
                                           std::string folder_path) const;
  Result<RenameFileOutput> rename_file(RenameFileInput input) const;
  Result<RenameFolderOutput> rename_folder(RenameFolderInput input) const;
  Result<CopyFileOutput> copy_file(CopyFileInput input) const;
  Result<SetMetaOutput> set_meta(SetMetaInput input) const;

  // ---- spaces ----
  Result<ListSpacesOutput> list_spaces(ListSpacesInput input) const;
  Result<GetSpaceOutput> get_space(std::string instance_id, std::string space_id) const;

 private:
  // A PavRequest cannot be copied, because its Body may hold a stream in a unique_ptr. The request
  // passed here is therefore given up, and a further attempt needs one built anew.
  Result<qel_platform::HttpResponse> execute_once(PavRequest req) const;
  template <class T>
  Result<T> finish_json(qel_platform::HttpResponse rs, const std::string& path,
                        bool log_body) const;

  std::shared_ptr<ClientInner> inner_;
};

// Remove leading and trailing white space; the rest must read "success" in any case.
std::expected<void, Error> ensure_copy_file_success(std::string_view status);

// Record checks after reading: a part copy needs an ETag, a copy a success status.
inline std::expected<void, Error> validate_response(const UploadPartCopyOutput& o);
// For this type the plain function wins overload resolution over the template below, since both
// match equally well.
inline std::expected<void, Error> validate_response(const CopyFileOutput& o) {
  return ensure_copy_file_success(o.copy_status);
}
// Fallback for the other answer types, which need no check. A new type with a rule of its own
// needs its own overload in this namespace; without one it lands here and passes silently.
template <class T>
std::expected<void, Error> validate_response(const T&) {
  return {};
}

std::string trim_unicode_space(std::string_view s);

// Trimmed first, so an ETag of only spaces counts as missing.
inline std::expected<void, Error> validate_response(const UploadPartCopyOutput& o) {
  if (trim_unicode_space(o.etag).empty())
    return std::unexpected(Error::invalid_response("upload_part_copy response missing ETag"));
  return {};
}

namespace detail {
// Declared in the header because the finish_json template calls it.
void log_response_body(const std::string& path, std::string_view body);
}

// Turns a response into a checked T. It runs after execute_with_retry has returned, so a failure
// here, even one while reading the body, goes straight to the caller without another attempt. T
// must be readable by read_document and have a response_info member.
template <class T>
Result<T> Client::finish_json(qel_platform::HttpResponse rs, const std::string& path,
                              bool log_body) const {
  // Status and headers are copied out first, as the body reader gets the response by mutable
  // reference and both are needed afterwards.
  const std::uint16_t status = rs.status();
  qel_platform::HttpHeaders headers = rs.headers();
  auto body = co_await read_limited_response_body(rs);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Comes before the empty-body test, so a failing status with no body is reported as that status
  // and not as "empty response body".
  if (auto ok = check_status(status, headers, *body); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // An answer without a body is an error here even if its status passed; do_request_no_content
  // serves such calls.
  if (body->empty()) co_return std::unexpected(Error::invalid_response("empty response body"));
  if (log_body) detail::log_response_body(path, *body);
  auto parsed = qel_platform::json::read_document<T>(*body);
  if (!parsed) co_return std::unexpected(Error::json(parsed.error().message));
  // Set after parsing, so it replaces anything the document supplied for this member.
  parsed->response_info = build_response_info(status, headers);
  // Catches failures behind a good status: a copy whose copy_status is " Success " passes, while
  // an empty one becomes an error.
  if (auto ok = validate_response(*parsed); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::move(*parsed);
}

template <class T>
Result<T> Client::do_request_json_with_headers(HttpMethod method, std::string path,
                                               std::optional<QueryPairs> query,
                                               std::optional<std::string> json_body,
                                               HeaderMap headers, bool fresh_connection) const {
  PavRequest req;
  req.method = method;
  // Copied, not moved: finish_json still needs `path` after the request has been moved away.
  req.path = path;
  req.query = std::move(query);
  req.headers = std::move(headers);
  // Even without a JSON text this selects the variant's optional<string> alternative, left empty,
  // and not a Body.
  req.body = std::move(json_body);
  req.fresh_connection = fresh_connection;
  auto rs = co_await execute_with_retry(std::move(req));
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  // finish_json keeps a reference to `path`, which lives in this coroutine's frame; awaiting here
  // keeps the frame alive until it is done.
  co_return co_await finish_json<T>(std::move(*rs), path, true);
}

template <class T>
Result<T> Client::do_request_body_json_with_headers(PavRequest req) const {
  // Taken before the move below, which leaves req.path unspecified.
  std::string path = req.path;
  auto rs = co_await execute_with_retry(std::move(req));
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  // With `false`, the answer's body is not logged, unlike in the JSON variant.
  co_return co_await finish_json<T>(std::move(*rs), path, false);
}

}  // namespace orb_pav_sdk
