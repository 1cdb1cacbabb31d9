/*
 * Picks the content type of a write and counts shared prefetch tasks up to a limit without a lock.
 */
#include "qelnativeclient_core/parameters.hpp"

namespace qelnativeclient_core {

std::string_view effective_content_type(const WriteParameters& write,
                                        const std::optional<MetaParameters>& meta) noexcept {
  if (write.content_type && !write.content_type->empty()) return *write.content_type;
  if (meta) return meta->content_type;
  return {};
}

bool SharedPrefetchContext::try_steal_shared_prefetch_task() noexcept {
  std::int64_t current = in_use_.load();
  for (;;) {
    if (current >= max_) return false;
    // A failed exchange reloads current, so the limit is checked against a fresh value each time.
    if (in_use_.compare_exchange_weak(current, current + 1)) return true;
  }
}

}  // namespace qelnativeclient_core
