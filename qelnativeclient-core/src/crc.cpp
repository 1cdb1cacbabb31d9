#include "qelnativeclient_core/crc.hpp"

namespace qelnativeclient_core {
namespace {

// Reversed form of the ECMA-182 polynomial.
constexpr std::uint64_t kPolyReflected = 0xC96C5795D7870F42ULL;

// Applies the GF(2) operator `mat` (64 rows) to `vec`: XOR of the rows selected by its bits.
std::uint64_t gf2_times(const std::uint64_t* mat, std::uint64_t vec) noexcept {
  std::uint64_t sum = 0;
  while (vec != 0) {
    if (vec & 1U) sum ^= *mat;
    vec >>= 1;
    ++mat;
  }
  return sum;
}

// square = mat * mat
void gf2_square(std::uint64_t* square, const std::uint64_t* mat) noexcept {
  for (int n = 0; n < 64; ++n) square[n] = gf2_times(mat, mat[n]);
}

}  // namespace

std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) noexcept {
  if (len2 == 0) return crc1;

  std::uint64_t even[64];  // operator for an even power of two zero bits
  std::uint64_t odd[64];   // operator for an odd power of two zero bits

  // Operator for one zero bit.
  odd[0] = kPolyReflected;
  std::uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  gf2_square(even, odd);  // two zero bits
  gf2_square(odd, even);  // four zero bits

  // Apply len2 zero bytes to crc1; the first squaring below gives the one-zero-byte operator.
  for (;;) {
    gf2_square(even, odd);
    if (len2 & 1U) crc1 = gf2_times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;

    gf2_square(odd, even);
    if (len2 & 1U) crc1 = gf2_times(odd, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
  }
  return crc1 ^ crc2;
}

}  // namespace qelnativeclient_core
