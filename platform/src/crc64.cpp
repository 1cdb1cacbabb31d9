#include "qel_platform/crc64.hpp"

#include <isa-l/crc64.h>
#include <zlib.h>

#include <array>
#include <limits>

namespace qel_platform {

namespace {

constexpr std::uint64_t kPoly = 0xC96C5795D7870F42ull;  // reflected ECMA-182

// Product of two polynomials modulo the CRC polynomial, in the reflected bit
// order (bit 63 is x^0).
constexpr std::uint64_t mult_mod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t m = std::uint64_t{1} << 63;
  std::uint64_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// table[k] = x^(2^k) modulo the polynomial. A byte length of up to 64 bits
// is shifted by three (bits), so powers up to 2^66 are needed.
constexpr std::array<std::uint64_t, 67> make_x2n_table() {
  std::array<std::uint64_t, 67> t{};
  std::uint64_t p = std::uint64_t{1} << 62;  // x^1
  t[0] = p;
  for (std::size_t n = 1; n < t.size(); ++n) t[n] = p = mult_mod(p, p);
  return t;
}
constexpr auto kX2n = make_x2n_table();

// x^(n * 2^k) modulo the polynomial.
std::uint64_t x2n_mod(std::uint64_t n, unsigned k) {
  std::uint64_t p = std::uint64_t{1} << 63;  // x^0
  while (n) {
    if (n & 1) p = mult_mod(kX2n[k], p);
    n >>= 1;
    ++k;
  }
  return p;
}

}  // namespace

std::uint64_t crc64_update(std::uint64_t crc, const void* data, std::size_t len) {
  if (len == 0) return crc;
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), len);
}

std::uint64_t crc64_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t len_b) {
  if (len_b == 0) return crc_a;
  // Shifting A's register over len_b zero bytes; the initial and final
  // inversions of the two values cancel out.
  return mult_mod(x2n_mod(len_b, 3), crc_a) ^ crc_b;
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  return static_cast<std::uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), len));
}

}  // namespace qel_platform
