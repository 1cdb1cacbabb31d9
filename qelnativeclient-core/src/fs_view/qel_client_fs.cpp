// The file-system view of the core client: lookup, mkdir, touch, delete, rename, copy and walk on
// keys seen as files and folders, over flat and hierarchical buckets. Everything here is built
// on the client's basic operations and the folder operations; nothing records metrics or logs of
// its own.
#include <limits>

#include "fs_view/fs_view_support.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/folder_ops.hpp"
#include "qelnativeclient_core/listing.hpp"

namespace qelnativeclient_core {

// ------------------------------------------------------------------ pure helpers

namespace fs_view {

bool is_not_found(const QelError& error) noexcept {
  const auto* server = error.as_server_error();
  return server != nullptr && server->status_code == 404 && server->ec != kNoSuchBucketEc;
}

std::uint64_t parse_crc64_text(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

QelInode inode_of(std::string bucket, std::string key, const FileStatus& status,
                  const HeaderMap& headers, std::string_view folder_header) {
  bool is_folder = false;
  if (status.key == key) {
    is_folder = key.ends_with('/') || get_header_value_str(headers, folder_header) == "true";
  } else {
    is_folder =
        status.key.find('/') != std::string::npos && status.key.find(key) != std::string::npos;
  }
  QelInode inode;
  inode.bucket = std::move(bucket);
  inode.key = std::move(key);
  inode.last_modified = status.last_modified;
  inode.is_file = !is_folder;
  if (!is_folder) {
    inode.etag = status.etag;
    inode.size = status.size;
    inode.crc64 = parse_crc64_text(status.crc64);
  }
  return inode;
}

std::vector<std::string> folder_levels(const std::string& folder) {
  std::vector<std::string> levels;
  for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1)) {
    levels.push_back(folder.substr(0, at + 1));
  }
  return levels;
}

std::string with_src_folder_name(std::string key, std::string_view src_key) {
  const std::string_view name = get_base_folder_name(src_key);
  if (!key.empty() && !key.ends_with('/')) key.push_back('/');
  key.append(name);
  return key;
}

std::string with_file_name(std::string key, std::string_view src_key, bool add_slash) {
  if (add_slash) key.push_back('/');
  key.append(get_base_object_name(src_key));
  return key;
}

}  // namespace fs_view

namespace {

// One empty object under `key`: a folder marker or a touched file.
asio::awaitable<QelResult<std::string>> put_empty(QelClient& client, std::string bucket,
                                                  std::string key, WriteParameters write_parameters,
                                                  std::optional<MetaParameters> meta_parameters) {
  auto put = co_await client.async_put_object_from_buffer(
      std::move(bucket), std::move(key), make_chunk_source(std::vector<ByteChunk>{}), 0,
      std::move(write_parameters), std::move(meta_parameters));
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return std::move(put->first.etag);
}

// Content type and encryption of a marker or touched object; nothing else is set.
WriteParameters empty_object_parameters(std::optional<std::string> content_type,
                                        std::optional<SSEType> sse) {
  WriteParameters wp;
  wp.content_type = std::move(content_type);
  wp.sse = std::move(sse);
  return wp;
}

}  // namespace

// ------------------------------------------------------------------ lookup

asio::awaitable<QelResult<std::optional<QelInode>>> QelClient::async_lookup(std::string bucket,
                                                                            std::string key,
                                                                            bool ignore_not_found) {
  auto status = co_await async_get_file_status(bucket, key);
  if (!status) {
    if (ignore_not_found && fs_view::is_not_found(status.error())) {
      co_return std::optional<QelInode>{};
    }
    co_return std::unexpected(std::move(status.error()));
  }
  co_return std::optional<QelInode>(fs_view::inode_of(std::move(bucket), std::move(key),
                                                      status->first, status->second.header,
                                                      uni_client->folder_key()));
}

QelResult<std::optional<QelInode>> QelClient::lookup(std::string bucket, std::string key,
                                                     bool ignore_not_found) {
  return block(async_lookup(std::move(bucket), std::move(key), ignore_not_found));
}

// ------------------------------------------------------------------ mkdir and touch

asio::awaitable<QelResult<std::string>> QelClient::async_mkdir(
    std::string bucket, std::string folder, std::optional<std::string> content_type,
    std::optional<MetaParameters> meta_parameters, std::optional<SSEType> sse, bool create_parents,
    bool check_exists) {
  if (folder.empty()) co_return std::unexpected(new_qel_error("folder is empty"));
  if (!folder.ends_with('/')) folder.push_back('/');
  const WriteParameters wp = empty_object_parameters(std::move(content_type), std::move(sse));
  if (!create_parents && !check_exists) {
    co_return co_await put_empty(*this, std::move(bucket), std::move(folder), wp,
                                 std::move(meta_parameters));
  }
  std::optional<bool> is_fns;  // asked at most once per call
  std::string etag;
  for (const std::string& level : fs_view::folder_levels(folder)) {
    if (check_exists) {
      auto found = co_await async_lookup(bucket, level, true);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (*found) {
        co_return std::unexpected(
            QelError::client_error_with_cause("check_exists error: " + level + " is exists",
                                              orb_qel_sdk::GenericError::default_error("-1")));
      }
    }
    if (level == folder) {
      auto put = co_await put_empty(*this, bucket, level, wp, meta_parameters);
      if (!put) co_return std::unexpected(std::move(put.error()));
      etag = std::move(*put);
      continue;
    }
    if (!create_parents) continue;
    if (!is_fns) {
      auto type = co_await async_get_bucket_type(bucket);
      if (!type) co_return std::unexpected(std::move(type.error()));
      is_fns = type->first == orb_qel_sdk::enumeration::BucketType::Fns;
    }
    if (*is_fns) {
      auto put = co_await put_empty(*this, bucket, level, wp, meta_parameters);
      if (!put) co_return std::unexpected(std::move(put.error()));
    }
  }
  co_return etag;
}

QelResult<std::string> QelClient::mkdir(std::string bucket, std::string folder,
                                        std::optional<std::string> content_type,
                                        std::optional<MetaParameters> meta_parameters,
                                        bool create_parents, bool check_exists) {
  return block(async_mkdir(std::move(bucket), std::move(folder), std::move(content_type),
                           std::move(meta_parameters), std::nullopt, create_parents, check_exists));
}

asio::awaitable<QelResult<std::string>> QelClient::async_touch(
    std::string bucket, std::string key, std::optional<std::string> content_type,
    std::optional<MetaParameters> meta_parameters, std::optional<SSEType> sse) {
  co_return co_await put_empty(*this, std::move(bucket), std::move(key),
                               empty_object_parameters(std::move(content_type), std::move(sse)),
                               std::move(meta_parameters));
}

QelResult<std::string> QelClient::touch(std::string bucket, std::string key,
                                        std::optional<std::string> content_type,
                                        std::optional<MetaParameters> meta_parameters) {
  return block(async_touch(std::move(bucket), std::move(key), std::move(content_type),
                           std::move(meta_parameters), std::nullopt));
}

// ------------------------------------------------------------------ delete

asio::awaitable<QelResult<void>> QelClient::async_delete(std::string bucket, std::string key,
                                                         bool recursive) {
  auto found = co_await async_lookup(bucket, key, true);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return QelResult<void>{};
  if ((*found)->is_file) {
    auto deleted = co_await async_delete_object(std::move(bucket), std::move(key), std::nullopt,
                                                std::nullopt, false);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return QelResult<void>{};
  }
  co_return co_await async_delete_folder(std::move(bucket), std::move(key), recursive);
}

QelResult<void> QelClient::delete_(std::string bucket, std::string key, bool recursive) {
  return block(async_delete(std::move(bucket), std::move(key), recursive));
}

// ------------------------------------------------------------------ rename

asio::awaitable<QelResult<void>> QelClient::async_rename(
    std::string bucket, std::string key, std::string src_key, bool recursive, bool copy_metadata,
    std::optional<std::string> src_bucket, bool recursive_mkdir, bool forbid_overwrite,
    std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  std::string source_bucket = src_bucket ? std::move(*src_bucket) : bucket;
  auto source = co_await async_lookup(source_bucket, src_key, false);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const QelInode& src = **source;
  if (!src.is_file) {
    if (!recursive) {
      co_return std::unexpected(QelError::client_error_with_cause(
          "rename folder is not allowed", orb_qel_sdk::GenericError::default_error("-3")));
    }
    co_return co_await async_rename_folder(
        std::move(bucket), std::move(key), std::move(source_bucket), std::move(src_key),
        std::move(sse), std::move(src_sse), copy_metadata, forbid_overwrite, recursive_mkdir);
  }
  if (key.ends_with('/')) {
    key = fs_view::with_file_name(std::move(key), src_key, false);
  } else {
    auto target = co_await async_lookup(bucket, key, true);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target && !(*target)->is_file)
      key = fs_view::with_file_name(std::move(key), src_key, true);
  }
  co_return co_await async_rename_object(
      std::move(bucket), std::move(key), std::move(source_bucket), std::move(src_key), src.etag,
      std::move(sse), std::move(src_sse), src.size, src.crc64, copy_metadata, forbid_overwrite);
}

QelResult<void> QelClient::rename(std::string bucket, std::string key, std::string src_key,
                                  bool recursive, bool copy_metadata,
                                  std::optional<std::string> src_bucket, bool recursive_mkdir,
                                  bool forbid_overwrite, std::optional<SSEType> sse,
                                  std::optional<SSEType> src_sse) {
  return block(async_rename(std::move(bucket), std::move(key), std::move(src_key), recursive,
                            copy_metadata, std::move(src_bucket), recursive_mkdir, forbid_overwrite,
                            std::move(sse), std::move(src_sse)));
}

// ------------------------------------------------------------------ copy

asio::awaitable<QelResult<void>> QelClient::async_copy(
    std::string bucket, std::string key, std::string src_key, bool recursive, bool copy_metadata,
    bool forbid_overwrite, std::optional<std::string> src_bucket,
    std::optional<std::int64_t> max_depth, bool with_src_parent, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) {
  std::string source_bucket = src_bucket ? std::move(*src_bucket) : bucket;
  auto source = co_await async_lookup(source_bucket, src_key, false);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const QelInode& src = **source;
  if (src.is_file) {
    if (!key.empty() && key.ends_with('/')) {
      key = fs_view::with_file_name(std::move(key), src_key, false);
    } else {
      auto target = co_await async_lookup(bucket, key, true);
      if (!target) co_return std::unexpected(std::move(target.error()));
      if (*target && !(*target)->is_file) {
        key = fs_view::with_file_name(std::move(key), src_key, true);
      }
    }
    auto handler = co_await async_copy_object(
        std::move(bucket), std::move(key), std::move(source_bucket), std::move(src_key), src.etag,
        std::move(sse), std::move(src_sse), src.size, src.crc64, copy_metadata, forbid_overwrite);
    if (!handler) co_return std::unexpected(std::move(handler.error()));
    auto copied = co_await (*handler)->get_result();
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return QelResult<void>{};
  }
  if (!recursive) {
    co_return std::unexpected(QelError::client_error_with_cause(
        "copy folder is not allowed", orb_qel_sdk::GenericError::default_error("-2")));
  }
  if (!src_key.empty()) {
    if (with_src_parent) {
      key = fs_view::with_src_folder_name(std::move(key), src_key);
    } else {
      auto target = co_await async_lookup(bucket, key, true);
      if (!target) co_return std::unexpected(std::move(target.error()));
      if (*target && !src_key.ends_with('/')) {
        key = fs_view::with_src_folder_name(std::move(key), src_key);
      }
    }
  }
  co_return co_await async_copy_folder(std::move(bucket), std::move(key), std::move(source_bucket),
                                       std::move(src_key), max_depth, std::move(sse),
                                       std::move(src_sse), copy_metadata, forbid_overwrite);
}

QelResult<void> QelClient::copy(std::string bucket, std::string key, std::string src_key,
                                bool recursive, bool copy_metadata, bool forbid_overwrite,
                                std::optional<std::string> src_bucket,
                                std::optional<std::int64_t> max_depth, bool with_src_parent,
                                std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  return block(async_copy(std::move(bucket), std::move(key), std::move(src_key), recursive,
                          copy_metadata, forbid_overwrite, std::move(src_bucket), max_depth,
                          with_src_parent, std::move(sse), std::move(src_sse)));
}

// ------------------------------------------------------------------ walk

std::unique_ptr<WalkStream> QelClient::walk(std::string bucket, std::string prefix,
                                            std::int64_t max_keys,
                                            std::optional<std::int64_t> max_depth) {
  return new_walk_stream(shared_from_this(), std::move(bucket), std::move(prefix), max_keys,
                         max_depth);
}

}  // namespace qelnativeclient_core
