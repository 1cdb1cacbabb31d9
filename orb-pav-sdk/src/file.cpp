// File data operations: write, part upload, read and head.
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <qel_platform/http.hpp>
#include <type_traits>

#include "ops_support.hpp"
#include "orb_pav_sdk/client.hpp"
#include "orb_pav_sdk/path.hpp"
#include "orb_pav_sdk/recognize_content_type.hpp"

namespace orb_pav_sdk {

namespace qp = qel_platform;

namespace {

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool tchar =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A numeric header's value: decimal digits with one optional leading sign
// ("+" only when unsigned, also "-" when signed), in range of the type.
// Anything else (empty, another character, a lone sign, an overflow) is no
// number.
template <class T>
std::optional<T> parse_number(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    if (v[0] == '-') {
      if (!std::is_signed_v<T>) return std::nullopt;
      neg = true;
    }
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  std::string text = (neg ? "-" : "") + std::string(v);
  T out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

const std::string* last_value(const qp::HttpHeaders& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : headers)
    if (n == name) found = &v;
  return found;
}

std::optional<std::string> usable(const qp::HttpHeaders& headers, std::string_view name) {
  const std::string* found = last_value(headers, name);
  if (!found || !is_visible_ascii(*found)) return std::nullopt;
  return *found;
}

// A numeric header that is present must hold a number of its type: a value
// that does not parse is an error, never a default. `min` bounds it below (a
// size is never negative).
template <class T>
std::expected<void, Error> read_number(const qp::HttpHeaders& headers, std::string_view name,
                                       T& out, T min = std::numeric_limits<T>::min()) {
  const std::string* v = last_value(headers, name);
  if (!v) return {};
  std::optional<T> n;
  if (is_visible_ascii(*v)) n = parse_number<T>(*v);
  if (!n || *n < min)
    return std::unexpected(
        Error::invalid_response(fmt::format("parse value error with input {}", *v)));
  out = *n;
  return {};
}

std::expected<FileMetadata, Error> read_metadata(const qp::HttpHeaders& h, bool head) {
  FileMetadata m;
  const std::string_view size_header =
      last_value(h, "x-pav-file-size") ? "x-pav-file-size" : "content-length";
  if (auto ok = read_number<std::int64_t>(h, size_header, m.size, 0); !ok)
    return std::unexpected(std::move(ok.error()));
  m.content_type = usable(h, "content-type").value_or("");
  m.etag = usable(h, "x-pav-file-etag").value_or("");
  if (auto ok = read_number(h, "x-pav-file-hash-crc64-ecma", m.hash_crc64_ecma); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = read_number(h, "x-pav-file-created-at", m.created_at); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = read_number(h, "x-pav-file-updated-at", m.updated_at); !ok)
    return std::unexpected(std::move(ok.error()));
  m.file_type = usable(h, "x-pav-file-type").value_or("");
  m.storage_class = usable(h, "x-pav-file-storage-class").value_or("");
  if (head && usable(h, "x-pav-is-folder") == std::optional<std::string>("true"))
    m.is_folder = true;
  else
    m.is_folder = usable(h, "x-pav-file-is-folder") == std::optional<std::string>("true");
  for (const auto& [n, v] : h) {
    if (n.size() >= 11 && n.starts_with("x-pav-meta-")) {
      if (!is_visible_ascii(v)) continue;
      m.meta.insert_or_assign(n.substr(11), v);
    }
  }
  return m;
}

// The body of an answer as a chunk stream.
class ResponseStream final : public ChunkStream {
 public:
  explicit ResponseStream(qp::HttpResponse rs) : rs_(std::move(rs)) {}
  asio::awaitable<ChunkItem> next() override {
    auto c = co_await rs_.next_chunk();
    if (!c) co_return std::unexpected(IoError{IoErrorKind::Other, c.error().message});
    co_return std::move(*c);
  }

 private:
  qp::HttpResponse rs_;
};

}  // namespace

Result<PutFileOutput> Client::put_file(PutFileInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<std::uint64_t> length = in.content_length;
  if (!length) length = co_await in.body.content_length(inner_->runtime);
  std::optional<std::string> content_type = in.content_type;
  if (!content_type && inner_->config.auto_content_type)
    content_type = recognize_content_type(in.file_path);
  std::shared_ptr<Crc64Cell> cell =
      inner_->config.enable_crc64_check ? std::make_shared<Crc64Cell>() : nullptr;
  PavRequest req;
  req.method = HttpMethod::Post;
  req.path = std::move(*path);
  if (in.auto_index) req.query = QueryPairs{{"autoIndex", *in.auto_index ? "true" : "false"}};
  for (const auto& [k, v] : in.meta) {
    std::string lk = lower(k);
    std::string name = lk.size() >= 11 && lk.starts_with("x-pav-meta-") ? lk : "x-pav-meta-" + lk;
    if (!valid_header_name(name) || has_control_byte(v)) continue;
    req.headers.set(name, v);
  }
  req.body = std::move(in.body);
  req.content_type = std::move(content_type);
  req.content_length = length;
  req.rate_limiter = in.rate_limiter;
  req.crc64 = cell;
  auto out = co_await do_request_body_json_with_headers<PutFileOutput>(std::move(req));
  if (!out) co_return out;
  if (out->instance_id.empty()) out->instance_id = in.instance_id;
  if (out->space_id.empty()) out->space_id = in.space_id;
  if (out->file_path.empty()) out->file_path = in.file_path;
  if (cell && inner_->config.enable_crc64_check && cell->get() != out->hash_crc64_ecma)
    co_return std::unexpected(Error::client(fmt::format(
        "CRC64 checksum mismatch: expected {}, got {}", cell->get(), out->hash_crc64_ecma)));
  if (auto v = out->response_info.header("x-pav-version-id")) out->version_id = *v;
  co_return out;
}

Result<UploadPartOutput> Client::upload_part(UploadPartInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":uploadPart");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<std::uint64_t> length = in.content_length;
  if (!length) length = co_await in.body.content_length(inner_->runtime);
  std::shared_ptr<Crc64Cell> cell =
      inner_->config.enable_crc64_check ? std::make_shared<Crc64Cell>() : nullptr;
  PavRequest req;
  req.method = HttpMethod::Put;
  req.path = std::move(*path);
  req.query =
      QueryPairs{{"uploadId", in.upload_id}, {"partNumber", std::to_string(in.part_number)}};
  req.body = std::move(in.body);
  req.content_type = "application/octet-stream";
  req.content_length = length;
  req.rate_limiter = in.rate_limiter;
  req.crc64 = cell;
  auto out = co_await do_request_body_json_with_headers<UploadPartOutput>(std::move(req));
  if (!out) co_return out;
  if (cell && inner_->config.enable_crc64_check && cell->get() != out->hash_crc64_ecma)
    co_return std::unexpected(
        Error::client(fmt::format("CRC64 checksum mismatch for part {}: expected {}, got {}",
                                  in.part_number, cell->get(), out->hash_crc64_ecma)));
  co_return out;
}

Result<std::unique_ptr<GetFileOutput>> Client::get_file(GetFileInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const bool ranged = in.range || in.range_start || in.range_end;
  HeaderMap headers;
  if (in.range) {
    // A range text that cannot be sent is refused rather than dropped: dropping
    // it would return the whole file as if it were the range.
    if (has_control_byte(*in.range))
      co_return std::unexpected(
          Error::client("invalid range header: failed to parse header value"));
    headers.set("range", *in.range);
  } else if (in.range_start || in.range_end) {
    headers.set("range",
                fmt::format("bytes={}-{}", in.range_start ? std::to_string(*in.range_start) : "",
                            in.range_end ? std::to_string(*in.range_end) : ""));
  }
  if (in.if_match) {
    if (auto ok = detail::header_value_ok(*in.if_match, "if-match"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    headers.set("if-match", *in.if_match);
  }
  QueryPairs query;
  if (in.upload_id) query.emplace_back("uploadId", *in.upload_id);
  if (in.part_number) query.emplace_back("partNumber", std::to_string(*in.part_number));
  auto rs = co_await do_request_stream_with_headers(
      HttpMethod::Get, std::move(*path), std::move(query), std::move(headers), in.body_lender);
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  ResponseInfo info = build_response_info(rs->status(), rs->headers());
  auto meta = read_metadata(rs->headers(), false);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  std::optional<std::string> content_range = usable(rs->headers(), "content-range");
  const bool check = inner_->config.enable_crc64_check && !ranged;
  std::unique_ptr<ChunkStream> body = std::make_unique<RateLimitedStream>(
      std::make_unique<ResponseStream>(std::move(*rs)), in.rate_limiter);
  co_return std::make_unique<GetFileOutput>(std::move(info), std::move(*meta),
                                            std::move(content_range), check, std::move(body));
}

Result<HeadFileOutput> Client::head_file(HeadFileInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto rs =
      co_await do_request_stream_with_headers(HttpMethod::Head, std::move(*path), std::nullopt, {});
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  auto meta = read_metadata(rs->headers(), true);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  HeadFileOutput out;
  static_cast<FileMetadata&>(out) = std::move(*meta);
  out.response_info = build_response_info(rs->status(), rs->headers());
  co_return out;
}

}  // namespace orb_pav_sdk
