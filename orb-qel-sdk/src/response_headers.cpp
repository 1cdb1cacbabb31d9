#include "orb_qel_sdk/response_headers.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace orb_qel_sdk::http {

namespace {

// The characters of a header name (a token), one table lookup per character: the record
// parsers look up some thirty names per response.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_token_char(unsigned char c) noexcept { return kTokenChars[c]; }

unsigned char lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_token(std::string_view name) noexcept {
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> ResponseHeaders::find(std::string_view name) const noexcept {
  if (name.empty() || !is_token(name)) return std::nullopt;  // not a header name: finds nothing
  // Most names looked up are not in the response: the length and the first letter rule out
  // nearly every entry, and the name itself is checked only once it matched one.
  const unsigned char first = lower(static_cast<unsigned char>(name.front()));
  std::optional<std::string_view> out;
  each([&](std::string_view n, std::string_view v) {
    if (out || n.size() != name.size() || lower(static_cast<unsigned char>(n.front())) != first ||
        !equals_ignore_case(n, name))
      return;
    out = v;
  });
  return out;
}

bool header_name_matches(std::string_view entry, std::string_view name) noexcept {
  return !name.empty() && equals_ignore_case(entry, name) && is_token(name);
}

bool is_usable_header_value(std::string_view value) noexcept {
  auto usable = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
  // Every value of every answer is checked: eight bytes at a time while they are all printable
  // (no byte below 0x20, none above 0x7E), byte by byte from the first word that has a tab or
  // anything else.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHighs;
    const std::uint64_t above_tilde = ((w + kOnes) | w) & kHighs;
    if ((below_space | above_tilde) != 0) break;
  }
  for (; i < value.size(); ++i) {
    if (!usable(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
}

}  // namespace orb_qel_sdk::http
