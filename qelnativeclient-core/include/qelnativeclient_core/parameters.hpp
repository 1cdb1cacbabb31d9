// Options of a write (WriteParameters) and the client-wide budget of extra prefetch tasks that
// read streams may borrow beyond their own limit (SharedPrefetchContext). The metadata options
// of an object (MetaParameters) live with the model records.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {

// Options of every write (put, append, multipart upload, copy). A plain value, copied deep.
struct WriteParameters {
  // Part size of this write; used only when present and above 0.
  std::optional<std::int64_t> write_part_size;
  std::optional<std::string> content_type;
  // Storage-class name; a name the storage-class table does not know is not sent.
  std::optional<std::string> storage_class;
  // Etag the existing object must have.
  std::optional<std::string> if_match;
  std::optional<std::string> website_redirect_location;
  std::optional<SSEType> sse;
  // The write fails when the key already exists.
  bool forbid_overwrite = false;

  void set_content_type(std::string text) { content_type = std::move(text); }
  void set_storage_class(std::string text) { storage_class = std::move(text); }
  void set_sse(SSEType value) { sse = std::move(value); }
  WriteParameters clone() const { return *this; }

  bool operator==(const WriteParameters&) const = default;
};

// The content type a put sends: a present, non-empty one of the write options wins over the
// metadata's (an empty result sends none).
std::string_view effective_content_type(const WriteParameters& write,
                                        const std::optional<MetaParameters>& meta) noexcept;

// Client-wide counter of shared prefetch slots borrowed by the read streams of one client.
class SharedPrefetchContext {
 public:
  explicit SharedPrefetchContext(std::int64_t max) : max_(max) {}
  SharedPrefetchContext(const SharedPrefetchContext&) = delete;
  SharedPrefetchContext& operator=(const SharedPrefetchContext&) = delete;

  // Takes one slot when the in-use count is below the maximum; lock-free.
  bool try_steal_shared_prefetch_task() noexcept;
  // Gives one borrowed slot back (the read stream does this when its borrowed task drained).
  void release_shared_prefetch_task() noexcept { in_use_.fetch_sub(1); }

  std::int64_t in_use() const noexcept { return in_use_.load(); }
  std::int64_t max() const noexcept { return max_; }

 private:
  std::atomic<std::int64_t> in_use_{0};
  const std::int64_t max_;
};

}  // namespace qelnativeclient_core
