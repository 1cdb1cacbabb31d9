// Pure helpers of the file-system view: how a file-status answer becomes a file or a folder, which
// failures mean "not found", the levels of a folder path and the shell-like naming of a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qelnativeclient_core/qel_model.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core::fs_view {

// The detailed code of a missing bucket: such a 404 is never "the key does not exist".
inline constexpr std::string_view kNoSuchBucketEc = "0006-00000001";

// A server answer 404 about the key (not about the bucket).
bool is_not_found(const QelError& error) noexcept;

// A decimal CRC-64 text (an optional leading "+", then digits only, within 64 bits); 0 for any
// other text.
std::uint64_t parse_crc64_text(std::string_view text) noexcept;

// The entry a file-status answer describes, under the bucket and key the caller asked for.
// Same key: a folder when it ends in "/" or the back end's folder header `folder_header` is
// exactly "true". Another key: a folder when the reported key holds a "/" and contains the asked
// key. Folders have no etag, size or CRC-64.
QelInode inode_of(std::string bucket, std::string key, const FileStatus& status,
                  const HeaderMap& headers, std::string_view folder_header);

// The levels of a folder path that ends in "/": every prefix ending at a "/", shortest first
// ("a//b/" -> "a/", "a//", "a//b/").
std::vector<std::string> folder_levels(const std::string& folder);

// `key` extended by the name of the folder `src_key` (its last segment once trailing slashes are
// dropped), with a "/" between them when `key` is not empty and has none.
std::string with_src_folder_name(std::string key, std::string_view src_key);

// `key` extended by the last segment of the file key `src_key` (the text after its last "/"),
// with one "/" added first when `add_slash`.
std::string with_file_name(std::string key, std::string_view src_key, bool add_slash);

}  // namespace qelnativeclient_core::fs_view
