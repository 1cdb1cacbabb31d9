// Small shared helpers of the core: object folders, folder sizes, key splitting, header lookup,
// storage-class codes, and the process-wide runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "orb_qel_sdk/error.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {

// Creates (with missing parents) and answers the folder "{base_dir}/{h[0:2]}/{h[2:]}" where h is
// the lower-case hexadecimal SHA-256 of `first` followed by `second`. The folders it makes get
// mode 0700; a per-object folder that is a symbolic link (or no folder) fails the call. The
// folder is made on the blocking pool of the runtime running the caller (inline when called off a
// runtime).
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

// Listing prefetch: turns as many of a listed page's objects (taken from the front of
// `objects`) as prefetch permits allow into read streams whose first fetch task already runs.
// `first_permit` was taken from `semaphore` by the caller; further permits are only taken when
// free right now. Each first fetch task keeps its permit until it ends. Answers the objects that
// received a stream and their streams, in page order; the others stay in `objects`.
//
// `Client` offers async_get_object(bucket, key, etag, size, crc64, preload, fixed_part_size,
// with_sliding_window, read_part_size, sse) answering an owning pointer to a read stream (the
// client's ReadStreamPtr), or a QelResult of one, and the stream offers
// trigger_first_fetch_task(FirstFetchPermit). An error answer is the result (the streams made so
// far are dropped).
template <class Answer>
struct ListedStreamOf {
  using type = Answer;
};
template <class T>
struct ListedStreamOf<std::expected<T, orb_qel_sdk::error::QelError>> {
  using type = T;
};

template <class Client>
auto split_objects(OwnedPermit first_permit, std::shared_ptr<TokenAcquirer> semaphore,
                   std::deque<QelObject>& objects, std::shared_ptr<Client> client,
                   std::optional<std::string> bucket, std::optional<std::int64_t> read_part_size,
                   bool fixed_part_size, bool with_sliding_window)
    -> asio::awaitable<std::expected<
        std::pair<
            std::deque<QelObject>,
            std::vector<typename ListedStreamOf<typename decltype(client->async_get_object(
                std::string(), std::string(), std::optional<std::string>(),
                std::optional<std::int64_t>(), std::optional<std::uint64_t>(), false, false, false,
                std::optional<std::int64_t>(), std::optional<SSEType>()))::value_type>::type>>,
        orb_qel_sdk::error::QelError>> {
  using Answer = typename decltype(client->async_get_object(
      std::string(), std::string(), std::optional<std::string>(), std::optional<std::int64_t>(),
      std::optional<std::uint64_t>(), false, false, false, std::optional<std::int64_t>(),
      std::optional<SSEType>()))::value_type;
  using Stream = typename ListedStreamOf<Answer>::type;
  std::deque<OwnedPermit> permits;
  permits.push_back(std::move(first_permit));
  while (permits.size() < objects.size()) {
    auto more = semaphore->try_acquire();
    if (!more) break;
    permits.push_back(std::move(*more));
  }
  std::deque<QelObject> taken;
  std::vector<Stream> streams;
  while (!permits.empty() && !objects.empty()) {
    QelObject object = std::move(objects.front());
    objects.pop_front();
    OwnedPermit permit = std::move(permits.front());
    permits.pop_front();
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    if (object.size >= 0) {
      etag = object.etag;
      size = object.size;
      crc64 = object.crc64;
    }
    Answer answer = co_await client->async_get_object(
        bucket ? *bucket : object.bucket, object.key, std::move(etag), size, crc64, false,
        fixed_part_size, with_sliding_window, read_part_size, std::nullopt);
    Stream stream;
    if constexpr (std::is_same_v<Answer, Stream>) {
      stream = std::move(answer);
    } else {
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      stream = std::move(*answer);
    }
    co_await stream->trigger_first_fetch_task(
        FirstFetchPermit(std::in_place, std::shared_ptr<TokenAcquirer>(),
                         std::optional<OwnedPermit>(std::move(permit))));
    streams.push_back(std::move(stream));
    taken.push_back(std::move(object));
  }
  permits.clear();  // permits that found no object go back now
  co_return std::pair{std::move(taken), std::move(streams)};
}

// The process-wide runtime, built by the first call (worker threads = available CPUs, else 16)
// and shared by every later caller; never stopped. When it cannot be built nothing is kept and
// the client error "build runtime error" is answered (a later call tries again).
std::expected<std::shared_ptr<qel_platform::Runtime>, orb_qel_sdk::error::QelError>
init_global_runtime();

}  // namespace qelnativeclient_core
