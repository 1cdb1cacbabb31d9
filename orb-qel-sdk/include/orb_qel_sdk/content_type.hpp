// Content-type recognition from the object key's extension.
#pragma once

#include <string_view>
#include <unordered_map>

#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::constant {

// The operations whose requests get a guessed "Content-Type".
inline constexpr std::string_view AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS[] = {
    "CreateMultipartUpload",
    "AppendObject",
    "AppendObjectFromBuffer",
    "AppendObjectFromFile",
    "PutObject",
    "PutObjectFromFile",
    "PutObjectFromBuffer",
    "FetchObject",
    "PutFetchTask",
    "PutSymlink",
};

// Extension (lower case, no dot) to MIME type; built once on first use.
const std::unordered_map<std::string_view, std::string_view>& mime_types();

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

// The MIME type for the extension after the last '.' of `key`, or empty.
std::string_view guess_content_type(std::string_view key);

// Sets "Content-Type" from the key's extension when recognition is enabled,
// the operation is one of AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS and the
// header map holds no "Content-Type" yet.
void auto_recognize_content_type(std::string_view operation, std::string_view key,
                                 http::HeaderMap& header, bool enabled);

template <class B>
void auto_recognize_content_type(http::HttpRequest<B>& request, bool enabled) {
  auto_recognize_content_type(request.operation, request.key, request.header, enabled);
}

}  // namespace orb_qel_sdk::internal
