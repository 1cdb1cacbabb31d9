// What the operation files of OrbinelPavClient share: refusal texts, the write and metadata
// option checks, the bodies passed between the core and the file-service SDK, and the addressing
// and answer mapping of every request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backends/pav/uni_client_pav.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

// "<op>::<options> is not supported for pav client".
QelError pav_refusal(std::string_view op, std::string_view options);

// The value of a response header (lower-case name), the empty text when absent.
std::string pav_header_or_empty(const orb_pav_sdk::ResponseInfo& info, std::string_view name);

// The write options a whole-file put or a create-upload refuses, in this order: a storage class
// other than exactly "STANDARD", then forbid-overwrite, if-match or encryption.
std::optional<QelError> pav_refused_write_options(std::string_view op, const WriteParameters& wp);
// Metadata options with a content header other than the content type, or an expiry.
std::optional<QelError> pav_refused_meta_options(std::string_view op,
                                                 const std::optional<MetaParameters>& meta);

// Content type and user metadata of a write. Without metadata options: the write options'
// content type as given, no user metadata. With them: a present, non-empty write content type,
// else the metadata's (even empty); the user metadata when it has an entry.
struct PavContent {
  std::optional<std::string> content_type;
  std::optional<std::map<std::string, std::string>> user_meta;
};
PavContent pav_content_of(const WriteParameters& wp, std::optional<MetaParameters> meta);

// The chunks of a buffer body as one SDK list body (no bytes copied); empty when absent.
orb_pav_sdk::Body pav_body_of_chunks(ByteChunkSourcePtr content);
// A core body stream read by the SDK while sending; an empty body when absent.
orb_pav_sdk::Body pav_body_of_stream(ByteChunkStreamPtr content);

// A read answer as the core's read result: the answer itself becomes the body stream.
GetObjectOutput pav_get_output_of(std::unique_ptr<orb_pav_sdk::GetFileOutput> out);

// A request input addressed to the instance and space of a core bucket; the namespace split's
// error when the bucket names none.
template <class Input>
QelResult<Input> pav_input_in(std::string_view bucket) {
  auto ns = split_instance_space(bucket);
  if (!ns) return std::unexpected(std::move(ns.error()));
  Input in;
  in.instance_id = std::move(ns->first);
  in.space_id = std::move(ns->second);
  return in;
}

// The response information of an SDK answer, or the SDK's error as the core's.
template <class Out>
QelResult<ResponseInfo> pav_response_of(std::expected<Out, orb_pav_sdk::Error> out) {
  if (!out) return std::unexpected(trans_pav_error(std::move(out.error())));
  return pav_response_info(out->response_info);
}

}  // namespace qelnativeclient_core
