// CRC-64/ECMA-182 in reflected form (the CRC catalogue's CRC-64/XZ: polynomial
// 0xC96C5795D7870F42 reflected, initial value and final XOR all ones) and CRC-32
// (zlib's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel_platform {

// Continues `crc` (the value of the bytes before `data`; 0 for none) over `data`.
std::uint64_t crc64_update(std::uint64_t crc, const void* data, std::size_t len);
inline std::uint64_t crc64_update(std::uint64_t crc, std::span<const std::byte> data) {
  return crc64_update(crc, data.data(), data.size());
}
inline std::uint64_t crc64_update(std::uint64_t crc, std::string_view data) {
  return crc64_update(crc, data.data(), data.size());
}
inline std::uint64_t crc64(std::string_view data) { return crc64_update(0, data); }

// The CRC-64 of A followed by B from crc64(A), crc64(B) and the length of B.
std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b);

// CRC-32 (zlib), continuing `crc` (0 for none).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);
inline std::uint32_t crc32(std::string_view data) {
  return crc32_update(0, data.data(), data.size());
}

}  // namespace qel_platform
