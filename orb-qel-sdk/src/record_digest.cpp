// The "Content-MD5" value of request bodies the records build. Kept in a
// translation unit of its own: it needs only the digest helpers.
#include <qel_platform/digest.hpp>
#include <string>
#include <string_view>

namespace orb_qel_sdk::internal {

std::string content_md5(std::string_view data) {
  const auto digest = qel_platform::md5(data);
  return qel_platform::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace orb_qel_sdk::internal
