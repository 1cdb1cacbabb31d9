// Small shared helpers of the core: object folders, folder sizes, key splitting, header lookup,
// storage-class codes, and the process-wide runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>

#include "orb_qel_sdk/error.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {

// Creates (with missing parents) and answers the folder "{base_dir}/{h[0:2]}/{h[2:]}" where h is
// the lower-case hexadecimal SHA-256 of `first` followed by `second`. The folder is made on the
// blocking pool of the runtime running the caller (inline when called off a runtime).
asio::awaitable<std::expected<std::string, orb_qel_sdk::error::QelError>> get_base_path(
    std::string base_dir, std::string first, std::string second);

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

// The process-wide runtime, built by the first call (worker threads = available CPUs, else 16)
// and shared by every later caller; never stopped. When it cannot be built nothing is kept and
// the client error "build runtime error" is answered (a later call tries again).
std::expected<std::shared_ptr<qel_platform::Runtime>, orb_qel_sdk::error::QelError>
init_global_runtime();

}  // namespace qelnativeclient_core
