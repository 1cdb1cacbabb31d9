// CRC-64/ECMA-182 (reflected, the CRC-64/XZ parametrisation) helpers of the core.
#pragma once

#include <cstdint>

namespace qelnativeclient_core {

// Checksum of a range A followed directly by a range B, from the checksum of A (crc1), the
// checksum of B (crc2) and the length of B in bytes. Pure; allocates nothing; any thread.
std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept;

}  // namespace qelnativeclient_core
