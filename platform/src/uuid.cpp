#include "qel_platform/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace qel_platform {

namespace {

void random_bytes(std::uint8_t* out, std::size_t n) {
  // The kernel's generator first: one system call and nothing shared between threads, where
  // the library's generator takes a process-wide lock (several microseconds per UUID once a
  // few threads make streams at the same time).
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The system generator failed: fall back to a per-thread engine.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(engine());
}

void set_version(Uuid& u, int version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  set_version(u, 4);
  return u;
}

Uuid Uuid::new_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return new_v7_at(static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

Uuid Uuid::new_v7_at(std::uint64_t unix_millis) {
  Uuid u;
  random_bytes(u.bytes.data() + 6, 10);
  for (int k = 0; k < 6; ++k) u.bytes[k] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - k)));
  set_version(u, 7);
  return u;
}

std::uint64_t Uuid::v7_unix_millis() const {
  std::uint64_t ms = 0;
  for (int k = 0; k < 6; ++k) ms = ms << 8 | bytes[k];
  return ms;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    out.push_back(kDigits[bytes[k] >> 4]);
    out.push_back(kDigits[bytes[k] & 0xf]);
  }
  return out;
}

}  // namespace qel_platform
