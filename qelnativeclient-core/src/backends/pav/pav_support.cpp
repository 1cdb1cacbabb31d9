// The refusal texts, option checks and body adapters shared by the operations of
// OrbinelPavClient.
#include "backends/pav/pav_support.hpp"

#include <fmt/format.h>

#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace pav = orb_pav_sdk;

QelError pav_refusal(std::string_view op, std::string_view options) {
  return new_qel_error_with_string(
      fmt::format("{}::{} is not supported for pav client", op, options));
}

std::string pav_header_or_empty(const pav::ResponseInfo& info, std::string_view name) {
  return info.header(name).value_or(std::string());
}

std::optional<QelError> pav_refused_write_options(std::string_view op, const WriteParameters& wp) {
  if (wp.storage_class && *wp.storage_class != "STANDARD") return pav_refusal(op, "storage_class");
  if (wp.forbid_overwrite || wp.if_match || wp.sse)
    return pav_refusal(op, "forbid_overwrite|if_match|sse");
  return std::nullopt;
}

std::optional<QelError> pav_refused_meta_options(std::string_view op,
                                                 const std::optional<MetaParameters>& meta) {
  if (!meta) return std::nullopt;
  if (!meta->cache_control.empty() || !meta->content_disposition.empty() ||
      !meta->content_encoding.empty() || !meta->content_language.empty() || meta->expires) {
    return pav_refusal(
        op, "cache_control|content_disposition|content_encoding|content_language|expires");
  }
  return std::nullopt;
}

PavContent pav_content_of(const WriteParameters& wp, std::optional<MetaParameters> meta) {
  PavContent c;
  if (!meta) {
    c.content_type = wp.content_type;
    return c;
  }
  if (wp.content_type && !wp.content_type->empty()) {
    c.content_type = wp.content_type;
  } else {
    c.content_type = std::move(meta->content_type);
  }
  if (!meta->user_meta.empty()) c.user_meta = std::move(meta->user_meta);
  return c;
}

namespace {

// A core body stream as the SDK's chunk stream: chunks in order, an error text as an I/O error.
class CoreBodyStream final : public pav::ChunkStream {
 public:
  explicit CoreBodyStream(ByteChunkStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<pav::ChunkItem> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::unexpected(pav::IoError{pav::IoErrorKind::Other, item.error()});
    co_return std::move(*item);
  }

 private:
  ByteChunkStreamPtr inner_;
};

// A read answer as the core's body stream: its chunks in order, an I/O error as its text.
class PavReadBody final : public ByteChunkStream {
 public:
  explicit PavReadBody(std::unique_ptr<pav::GetFileOutput> out) : out_(std::move(out)) {}
  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override {
    auto item = co_await out_->next();
    if (!item) co_return std::unexpected(std::move(item.error().message));
    co_return std::move(*item);
  }

 private:
  std::unique_ptr<pav::GetFileOutput> out_;
};

}  // namespace

pav::Body pav_body_of_chunks(ByteChunkSourcePtr content) {
  if (!content) return pav::Body();
  std::vector<qel_platform::Bytes> chunks;
  while (auto c = content->next()) chunks.push_back(std::move(*c));
  return pav::Body::bytes_list(std::move(chunks));
}

pav::Body pav_body_of_stream(ByteChunkStreamPtr content) {
  if (!content) return pav::Body();
  return pav::Body::stream(std::make_unique<CoreBodyStream>(std::move(content)));
}

GetObjectOutput pav_get_output_of(std::unique_ptr<pav::GetFileOutput> out) {
  GetObjectOutput result;
  result.result = GetResult{out->content_range.value_or(std::string()), out->etag,
                            out->hash_crc64_ecma, out->size};
  result.info = pav_response_info(out->response_info);
  result.body = std::make_unique<PavReadBody>(std::move(out));
  return result;
}

}  // namespace qelnativeclient_core
