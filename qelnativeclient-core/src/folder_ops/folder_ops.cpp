// Object copy and rename, folder copy, folder delete and folder rename of the core client.
#include "qelnativeclient_core/folder_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <qel_platform/shared_cell.hpp>
#include <variant>

#include "qel_platform/race.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/metrics.hpp"

namespace qelnativeclient_core {
namespace {

using orb_qel_sdk::enumeration::BucketType;

constexpr std::int64_t kListPageKeys = 1000;
constexpr std::int64_t kListAheadPages = 10;
constexpr std::size_t kDeleteBatch = 100;
constexpr std::uint64_t kFolderCopyPermits = 10;

void add_slash(std::string& folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
}

// Same bucket and one normalised folder strictly inside the other: a copy would list its own
// output, and a rename would delete what it has just copied.
std::optional<QelError> nested_folders(const std::string& bucket, const std::string& folder,
                                       const std::string& src_bucket,
                                       const std::string& src_folder) {
  if (bucket != src_bucket || folder == src_folder) return std::nullopt;
  if (folder.starts_with(src_folder)) {
    return new_qel_error("cannot copy or rename a folder into its own sub-folder");
  }
  if (src_folder.starts_with(folder)) {
    return new_qel_error("cannot copy or rename a folder into its own parent folder");
  }
  return std::nullopt;
}

ListStreamOptions plain_list_options() {
  ListStreamOptions o;
  o.list_background_buffer_count = kListAheadPages;
  return o;
}

// State one folder copy shares with its entry tasks.
struct CopyState {
  std::shared_ptr<TokenAcquirer> permits;
  qel_platform::Notify stop;
  WaitGroup wait_group;
  qel_platform::AtomicSharedPtr<const QelError> error;

  bool failed() const { return error.load() != nullptr; }
  void record(QelError e) {
    error.store(std::make_shared<const QelError>(std::move(e)));
    stop.notify_waiters();
  }
};

struct CopyEntry {
  std::string bucket;
  std::string folder;
  std::string src_folder;
  std::optional<SSEType> sse;
  std::optional<SSEType> src_sse;
  bool copy_metadata = false;
  bool forbid_overwrite = false;
};

std::string target_key(const CopyEntry& e, const std::string& src_key) {
  return e.folder + std::string(split_object_name(e.src_folder, src_key));
}

// One folder marker (marker_key set) or one object copy of a folder copy.
asio::awaitable<void> copy_entry_task(std::shared_ptr<QelClient> client,
                                      std::shared_ptr<CopyState> state, CopyEntry entry,
                                      std::optional<std::string> marker_prefix,
                                      std::optional<QelObject> object, OwnedPermit permit) {
  // However the task ends, its permit goes back first and then the wait group counts it done: a
  // folder copy that has returned holds no permit of the client-wide pool any more.
  struct Done {
    std::shared_ptr<CopyState> s;
    OwnedPermit permit;
    ~Done() {
      permit.release();
      s->wait_group.done();
    }
  } done{state, std::move(permit)};
  if (state->failed()) co_return;
  auto stop = state->stop.register_waiter();
  const bool is_marker = marker_prefix.has_value() || object->key.ends_with('/');
  if (is_marker) {
    const std::string key = target_key(entry, marker_prefix ? *marker_prefix : object->key);
    if (key.empty()) co_return;
    WriteParameters wp;
    wp.sse = entry.sse;
    wp.forbid_overwrite = entry.forbid_overwrite;
    auto body = make_chunk_source(std::vector<ByteChunk>{});
    std::optional<MetaParameters> no_meta;
    auto put = client->async_put_object_from_buffer(entry.bucket, key, std::move(body), 0, wp,
                                                    std::move(no_meta));
    auto won = co_await qel_platform::race(std::move(put), stop.wait());
    if (won.index() == 0 && !std::get<0>(won)) state->record(std::move(std::get<0>(won).error()));
    co_return;
  }
  std::string dst_key = target_key(entry, object->key);
  auto handler = co_await client->async_copy_object(
      entry.bucket, std::move(dst_key), object->bucket, object->key, object->etag, entry.sse,
      entry.src_sse, object->size, object->crc64, entry.copy_metadata, entry.forbid_overwrite);
  if (!handler) {
    state->record(std::move(handler.error()));
    co_return;
  }
  auto won = co_await qel_platform::race((*handler)->get_result(), stop.wait());
  if (won.index() == 0) {
    if (!std::get<0>(won)) state->record(std::move(std::get<0>(won).error()));
  } else {
    // Stopped: abort the copy and let it wind down, so that no request of this folder copy is
    // still in flight once the folder copy has returned. Its outcome is not recorded.
    co_await (*handler)->abort();
    (void)co_await (*handler)->get_result();
  }
}

}  // namespace

// ------------------------------------------------------------------ object copy and rename

asio::awaitable<QelResult<std::shared_ptr<RenameHandler>>> QelClient::async_copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite) {
  if (src_key.empty()) co_return std::unexpected(new_qel_error("src_key is empty"));
  if (key.empty()) co_return std::unexpected(new_qel_error("key is empty"));
  if (bucket == src_bucket && key == src_key) {
    co_return std::unexpected(new_qel_error("both bucket and key are same"));
  }
  auto handler = std::make_shared<RenameHandler>(
      std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key),
      std::move(src_etag), src_size, src_crc64, runtime, shared_from_this(),
      shared_upload_part_copy_acquirer, enable_crc, copy_metadata, forbid_overwrite, std::move(sse),
      std::move(src_sse));
  handler->copy(default_copy_part_size, max_upload_part_copy_tasks);
  co_return handler;
}

asio::awaitable<QelResult<void>> QelClient::async_rename_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite) {
  auto by_copy = [&]() {
    return do_async_rename_object(std::move(bucket), std::move(key), std::move(src_bucket),
                                  std::move(src_key), std::move(src_etag), std::move(sse),
                                  std::move(src_sse), src_size, src_crc64, copy_metadata,
                                  forbid_overwrite);
  };
  if (bucket != src_bucket) co_return co_await by_copy();
  if (key == src_key) co_return std::unexpected(new_qel_error("both bucket and key are same"));
  auto direct =
      co_await async_rename_object_directly(bucket, src_key, key, false, forbid_overwrite);
  if (direct) co_return QelResult<void>{};
  if (direct.error().is_client_error()) co_return std::unexpected(std::move(direct.error()));
  auto type = co_await async_get_bucket_type(bucket);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (type->first == BucketType::Hns) co_return std::unexpected(std::move(direct.error()));
  co_return co_await by_copy();
}

asio::awaitable<QelResult<void>> QelClient::do_async_rename_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite) {
  auto self = shared_from_this();
  if (!src_key.empty() && !key.empty() && !(bucket == src_bucket && key == src_key) &&
      src_etag.empty()) {
    // The delete below must only remove the object that was copied: learn its etag first, which
    // also makes the copy itself conditional on it.
    std::optional<std::string> no_version;
    auto head = co_await async_head_object(src_bucket, src_key, std::move(no_version), src_sse);
    if (!head) co_return std::unexpected(std::move(head.error()));
    src_etag = head->first.etag;
  }
  const std::string del_bucket = src_bucket;
  const std::string del_key = src_key;
  const std::string etag = src_etag;
  auto handler = co_await async_copy_object(std::move(bucket), std::move(key),
                                            std::move(src_bucket), std::move(src_key),
                                            std::move(src_etag), std::move(sse), std::move(src_sse),
                                            src_size, src_crc64, copy_metadata, forbid_overwrite);
  if (!handler) co_return std::unexpected(std::move(handler.error()));
  auto copied = co_await (*handler)->get_result();
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  handler->reset();
  std::optional<std::string> no_version;
  std::optional<std::string> if_match;
  if (!etag.empty()) if_match = etag;
  auto deleted = co_await async_delete_object(del_bucket, del_key, std::move(no_version),
                                              std::move(if_match), false);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return QelResult<void>{};
}

// ------------------------------------------------------------------ folder copy

asio::awaitable<QelResult<void>> QelClient::async_copy_folder(
    std::string bucket, std::string folder, std::string src_bucket, std::string src_folder,
    std::optional<std::int64_t> max_depth, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse, bool copy_metadata, bool forbid_overwrite) {
  co_return co_await do_async_copy_folder(
      std::move(bucket), std::move(folder), std::move(src_bucket), std::move(src_folder), max_depth,
      std::move(sse), std::move(src_sse), copy_metadata, forbid_overwrite);
}

asio::awaitable<QelResult<void>> QelClient::do_async_copy_folder(
    std::string bucket, std::string folder, std::string src_bucket, std::string src_folder,
    std::optional<std::int64_t> max_depth, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse, bool copy_metadata, bool forbid_overwrite) {
  auto self = shared_from_this();
  if (bucket == src_bucket && folder == src_folder) {
    co_return std::unexpected(new_qel_error("both bucket and folder are same"));
  }
  add_slash(src_folder);
  add_slash(folder);
  if (auto e = nested_folders(bucket, folder, src_bucket, src_folder))
    co_return std::unexpected(*e);

  const bool walk_mode = max_depth && *max_depth > 0;
  std::unique_ptr<WalkStream> walk;
  ListStreamPtr list;
  if (walk_mode) {
    walk = new_walk_stream(self, src_bucket, src_folder, kListPageKeys, max_depth);
  } else {
    auto type = co_await async_get_bucket_type(src_bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    const bool slash =
        type->first == BucketType::Hns || uni_client->cloud_type() == kCloudTypeMorvQel;
    auto listed = list_objects(src_bucket, src_folder, kListPageKeys,
                               {slash ? std::string("/") : std::string(), true}, "", "",
                               plain_list_options());
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    list = std::move(*listed);
  }

  auto state = std::make_shared<CopyState>();
  state->permits = shared_upload_part_copy_acquirer ? shared_upload_part_copy_acquirer
                                                    : TokenAcquirer::create(kFolderCopyPermits);
  const CopyEntry base{bucket, folder, src_folder, sse, src_sse, copy_metadata, forbid_overwrite};

  // Starts one entry task; false when no permit can be had any more.
  auto start = [&](std::optional<std::string> prefix,
                   std::optional<QelObject> object) -> asio::awaitable<bool> {
    auto permit = co_await state->permits->acquire();
    if (!permit) {
      state->record(new_qel_error("folder copy permits are closed"));
      co_return false;
    }
    state->wait_group.add();
    runtime
        ->spawn(copy_entry_task(self, state, base, std::move(prefix), std::move(object),
                                std::move(*permit)))
        .detach();
    co_return true;
  };

  std::optional<QelError> listing_error;
  while (!state->failed()) {
    if (walk_mode) {
      auto step = co_await walk->async_next();
      if (!step) {
        listing_error = std::move(step.error());
        break;
      }
      if (!*step) break;
      if ((*step)->common_prefixes) {
        for (auto& p : *(*step)->common_prefixes) {
          if (state->failed()) break;
          std::optional<std::string> prefix = p;
          std::optional<QelObject> none;
          if (!co_await start(std::move(prefix), std::move(none))) break;
        }
      }
      for (auto& o : (*step)->objects) {
        if (state->failed()) break;
        if (!o.key.empty() && o.key.ends_with('/')) continue;
        std::optional<std::string> none;
        std::optional<QelObject> obj = std::move(o);
        if (!co_await start(std::move(none), std::move(obj))) break;
      }
    } else {
      auto page = co_await list->async_next();
      if (!page) {
        listing_error = std::move(page.error());
        break;
      }
      if (!*page) break;
      for (auto& o : (*page)->objects) {
        if (state->failed()) break;
        std::optional<std::string> none;
        std::optional<QelObject> obj = std::move(o);
        if (!co_await start(std::move(none), std::move(obj))) break;
      }
    }
  }
  if (listing_error) {
    // Stop what was started and wait for it, so nothing keeps copying after the call returned.
    state->record(*listing_error);
    co_await state->wait_group.wait();
    co_return std::unexpected(std::move(*listing_error));
  }
  co_await state->wait_group.wait();
  if (walk_mode) {
    co_await walk->async_close();
  } else {
    co_await list->async_close();
  }
  if (auto e = state->error.load()) co_return std::unexpected(*e);
  co_return QelResult<void>{};
}

// ------------------------------------------------------------------ folder delete

QelResult<void> QelClient::delete_folder(std::string bucket, std::string folder, bool recursive) {
  return block(async_delete_folder(std::move(bucket), std::move(folder), recursive));
}

asio::awaitable<QelResult<void>> QelClient::async_delete_folder(std::string bucket,
                                                                std::string folder,
                                                                bool recursive) {
  std::optional<bool> unknown;
  co_return co_await do_async_delete_folder(std::move(bucket), std::move(folder), recursive,
                                            unknown);
}

asio::awaitable<QelResult<void>> QelClient::do_async_delete_folder(std::string bucket,
                                                                   std::string folder,
                                                                   bool recursive,
                                                                   std::optional<bool> is_hns) {
  auto self = shared_from_this();
  add_slash(folder);
  if (!recursive) {
    if (folder.empty()) co_return std::unexpected(new_qel_error("cannot delete root folder"));
    // The folder's own marker (the key equal to the folder, as mkdir makes it) is listed under
    // it but is no content: two keys tell whether anything else is there.
    std::string slash = "/";
    auto probe = co_await async_list_objects_no_stream(bucket, folder, std::move(slash),
                                                       std::string(), std::string(), 2);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    const auto& listed = probe->first;
    const bool content = !listed.common_prefixes.empty() ||
                         std::any_of(listed.objects.begin(), listed.objects.end(),
                                     [&](const QelObject& o) { return o.key != folder; });
    if (content) co_return std::unexpected(new_qel_error("cannot delete not empty folder"));
    std::optional<std::string> none1, none2;
    auto r =
        co_await async_delete_object(bucket, folder, std::move(none1), std::move(none2), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return QelResult<void>{};
  }
  if (!is_hns) {
    auto type = co_await async_get_bucket_type(bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    is_hns = type->first == BucketType::Hns;
  }
  if (*is_hns) {
    std::optional<std::string> none1, none2;
    auto r = co_await async_delete_object(bucket, folder, std::move(none1), std::move(none2), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return QelResult<void>{};
  }
  const bool morv = uni_client->cloud_type() == kCloudTypeMorvQel;
  auto listed =
      list_objects(bucket, folder, kListPageKeys, {morv ? std::string("/") : std::string(), morv},
                   "", "", plain_list_options());
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto list = std::move(*listed);
  // One batch delete; keys the service reports as not deleted fail the folder delete.
  auto send = [&](std::vector<std::string> keys) -> asio::awaitable<std::optional<QelError>> {
    const auto start = now_millis();
    auto out = co_await uni_client->delete_multi_objects_detailed(bucket, std::move(keys));
    if (out) {
      co_await record_by_qel_error(metrics_client, "delete_multi_objects", bucket, std::nullopt,
                                   start, &out->info, nullptr);
    } else {
      co_await record_by_qel_error(metrics_client, "delete_multi_objects", bucket, std::nullopt,
                                   start, nullptr, &out.error());
      co_return std::move(out.error());
    }
    if (!out->errors.empty()) {
      const auto& first = out->errors.front();
      co_return new_qel_error_with_string(
          fmt::format("delete objects in bucket {} failed for {} keys, first key {}: {} {}", bucket,
                      out->errors.size(), first.key, first.code, first.message));
    }
    co_return std::nullopt;
  };
  for (;;) {
    auto page = co_await list->async_next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) break;
    std::vector<std::string> batch;
    batch.reserve(kDeleteBatch);
    for (auto& o : (*page)->objects) {
      batch.push_back(std::move(o.key));
      if (batch.size() == kDeleteBatch) {
        if (auto e = co_await send(std::move(batch))) co_return std::unexpected(std::move(*e));
        batch = {};
        batch.reserve(kDeleteBatch);
      }
    }
    if (!batch.empty()) {
      if (auto e = co_await send(std::move(batch))) co_return std::unexpected(std::move(*e));
    }
  }
  co_await list->async_close();
  co_return QelResult<void>{};
}

// ------------------------------------------------------------------ folder rename

asio::awaitable<QelResult<void>> QelClient::async_rename_folder(
    std::string bucket, std::string folder, std::string src_bucket, std::string src_folder,
    std::optional<SSEType> sse, std::optional<SSEType> src_sse, bool copy_metadata,
    bool forbid_overwrite, bool recursive_mkdir) {
  auto self = shared_from_this();
  if (src_folder.empty()) co_return std::unexpected(new_qel_error("src_folder is empty"));
  if (bucket == src_bucket && folder == src_folder) {
    co_return std::unexpected(new_qel_error("both bucket and folder are same"));
  }
  add_slash(src_folder);
  add_slash(folder);
  if (auto e = nested_folders(bucket, folder, src_bucket, src_folder))
    co_return std::unexpected(*e);
  std::optional<bool> is_hns;
  if (bucket == src_bucket) {
    auto type = co_await async_get_bucket_type(src_bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    if (type->first == BucketType::Hns) {
      // The file service cannot be asked to make the parents of the new folder, and refuses a
      // rename that asks for them: it is asked for the rename alone.
      if (uni_client->cloud_type() == kCloudTypePav) recursive_mkdir = false;
      auto r = co_await async_rename_folder_directly(bucket, src_folder, folder, recursive_mkdir,
                                                     forbid_overwrite);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return QelResult<void>{};
    }
    is_hns = false;
  }
  std::optional<std::int64_t> no_depth;
  auto copied = co_await do_async_copy_folder(bucket, folder, src_bucket, src_folder, no_depth,
                                              std::move(sse), std::move(src_sse), copy_metadata,
                                              forbid_overwrite);
  if (!copied) co_return copied;
  co_return co_await do_async_delete_folder(std::move(src_bucket), std::move(src_folder), true,
                                            is_hns);
}

}  // namespace qelnativeclient_core
