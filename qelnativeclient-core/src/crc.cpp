#include "qelnativeclient_core/crc.hpp"

#include <qel_platform/crc64.hpp>

namespace qelnativeclient_core {

std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept {
  return qel_platform::crc64_combine(crc1, crc2, len2);
}

}  // namespace qelnativeclient_core
