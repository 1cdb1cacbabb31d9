// What the operation files of OrbinelPavClient share: refusal texts, the write and metadata
// option checks, and the bodies passed between the core and the file-service SDK.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backends/pav/uni_client_pav.hpp"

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

}  // namespace qelnativeclient_core
