// SHA-256 goes through OpenSSL's own block functions on a context kept on the stack: the EVP
// interface makes (and frees) a provider context on every digest and five allocations on every
// HMAC key set, which request signing pays once or twice per request. These functions are
// deprecated in OpenSSL 3 in favour of EVP but kept, and they run the same code.
#include "qel_platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qel_platform {

namespace {

// `N` must be at least the output size of `md`, because EVP_Digest writes the whole digest into
// `out`.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// The 6-bit value of a character, or -1 for one outside the alphabet. '=' also gives -1, which is
// how padding in the wrong place is caught.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard-alphabet text whose padding has been checked or added.
std::optional<std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing '=' count as padding. In "====" the other two stay in the body, where the
  // loop below rejects them.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  // Checked here because EVP_DecodeBlock tolerates white space around the text.
  for (std::size_t k = 0; k < body; ++k)
    if (base64_value(text[k]) < 0) return std::nullopt;
  if (pad > 0) {
    // The bits beyond the last whole byte must be zero.
    int last = base64_value(text[body - 1]);
    // With one '=' the last character has 2 unused bits, with two it has 4. "QQ==" passes, since
    // 'Q' is 16 and 16 & 0xf is 0; "QR==" fails, since 17 & 0xf is 1. No two accepted texts thus
    // decode to the same bytes.
    if ((pad == 1 && (last & 0x3)) || (pad == 2 && (last & 0xf))) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 'A' and two zeros, and the resize
  // cuts the 3 bytes to 1.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256Digest sha256(std::string_view data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Sha256Digest out{};
  SHA256_Final(out.data(), &c);
  // The context may hold key material, as hmac_sha256() hashes long keys through this function.
  OPENSSL_cleanse(&c, sizeof c);
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

// HMAC (RFC 2104) over SHA-256: the key, hashed first when longer than the 64-byte block, padded
// with zeros and XORed with the inner and outer pads.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> k0{};
  // A key of exactly 64 bytes is used as it is; one of 65 becomes its 32-byte hash followed by 32
  // zeros. An empty key leaves the block all zeros and skips memcpy, which must not get a null
  // pointer even for zero bytes.
  if (key.size() > kBlock) {
    const Sha256Digest h = sha256(key);
    std::memcpy(k0.data(), h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x36;
  SHA256_CTX c;
  Sha256Digest inner{};
  SHA256_Init(&c);
  SHA256_Update(&c, pad.data(), pad.size());
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(inner.data(), &c);
  // The outer pad is made from `k0` again, not from the inner pad, so `k0` must stay intact until
  // here.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x5c;
  Sha256Digest out{};
  SHA256_Init(&c);
  SHA256_Update(&c, pad.data(), pad.size());
  SHA256_Update(&c, inner.data(), inner.size());
  SHA256_Final(out.data(), &c);
  // Nothing reads these buffers again, so a compiler could drop a plain memset; OPENSSL_cleanse is
  // not optimised away.
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(k0.data(), k0.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

#pragma GCC diagnostic pop

// Derives a key by a chain of four HMACs, each result being the key of the next, so the order of
// the parts matters. `secret` is the first key exactly as passed. Recent results are kept per
// thread, which needs no lock, and a hit costs only string comparisons.
Sha256Digest scoped_signing_key(std::string_view secret, std::string_view date,
                                std::string_view region, std::string_view service,
                                std::string_view terminator) {
  // Owns copies of the parts, since the caller's views may be gone by the next lookup.
  struct Entry {
    std::string secret, date, region, service, terminator;
    Sha256Digest key{};
  };
  // Most recently used first; a handful covers the clients of a process.
  constexpr std::size_t kKept = 4;
  thread_local std::vector<Entry> kept;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Entry& e = kept[i];
    if (e.date == date && e.region == region && e.secret == secret && e.service == service &&
        e.terminator == terminator) {
      // Moves entry i to the front and shifts those before it back by one: with i = 2, [a, b, c,
      // d] becomes [c, a, b, d]. `e` then refers to whichever entry landed in its slot, so the key
      // is read from the front.
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return kept.front().key;
    }
  }
  Sha256Digest key = hmac_sha256(secret, date);
  key = hmac_sha256(ByteSpan(key), region);
  key = hmac_sha256(ByteSpan(key), service);
  key = hmac_sha256(ByteSpan(key), terminator);
  // The last entry is the least recently used; dropping it before the insert holds the list at
  // four.
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), Entry{std::string(secret), std::string(date), std::string(region),
                                  std::string(service), std::string(terminator), key});
  return key;
}

Md5Digest md5(std::string_view data) { return digest<16>(EVP_md5(), data); }

std::string hex_encode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) {
    // Unsigned, because a negative char would shift to a negative index into kDigits.
    auto b = static_cast<unsigned char>(data[k]);
    out[2 * k] = kDigits[b >> 4];
    out[2 * k + 1] = kDigits[b & 0xf];
  }
  return out;
}

// Takes digits of either case; an odd length or any other character gives nullopt, and empty text
// gives an empty string.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t k = 0; k < out.size(); ++k) {
    int hi = value(text[2 * k]), lo = value(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. The NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  if (data.empty()) return out;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

std::string base64_url_encode(std::string_view data, bool pad) {
  std::string out = base64_encode(data);
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) { return decode_padded(text); }

// Padding may be left out, but text with any '=' must be padded in full. '+' and '/' are refused
// here, as they would otherwise pass for translated characters.
std::optional<std::string> base64_url_decode(std::string_view text) {
  std::string std_text(text);
  for (char& c : std_text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  if (std_text.find('=') == std::string::npos) {
    // A lone last character carries 6 bits, too few for a byte. Otherwise a length of 6 gets two
    // '=', 7 gets one and 8 gets none.
    if (std_text.size() % 4 == 1) return std::nullopt;
    std_text.append((4 - std_text.size() % 4) % 4, '=');
  }
  return decode_padded(std_text);
}

}  // namespace qel_platform
