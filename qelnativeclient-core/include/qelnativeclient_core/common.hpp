// Small shared helpers of the core: object folders, folder sizes, key splitting, header lookup,
// storage-class codes, and the process-wide runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {

// Total size in bytes of the files below `folder` (links are not followed), or the first I/O
// error met. Synchronous: run it on a blocking pool.
std::expected<std::uint64_t, std::error_code> get_folder_size(const std::filesystem::path& folder);

// `name` without its leading `prefix` when the prefix is non-empty and matches; else `name`.
std::string_view split_object_name(std::string prefix, std::string_view name) noexcept;

// Last path segment of `key` after ignoring its trailing slashes ("a/b/c//" -> "c").
std::string_view get_base_folder_name(std::string_view key) noexcept;

// The part of `key` after its last slash ("a/b/" -> "", "a/b/c" -> "c").
std::string_view get_base_object_name(std::string_view key) noexcept;

// Exact, case-sensitive header lookup; a missing header is the empty text.
std::string_view get_header_value_str(const HeaderMap& headers, std::string_view name) noexcept;
std::string get_header_value_string(const HeaderMap& headers, std::string_view name);

// Storage-class code of a storage-class name (exact comparison); kStorageClassNone otherwise.
StorageClassCode trans_storage_class(std::string_view text) noexcept;
StorageClassCode trans_storage_class(std::string&& text) noexcept;

}  // namespace qelnativeclient_core
