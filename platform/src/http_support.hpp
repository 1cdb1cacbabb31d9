// Helpers shared by the files of the HTTP engine: header and value checks,
// URL parts, and the errors every part reports.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_internal.hpp"
#include "qel_platform/http.hpp"

namespace qel_platform::http_internal {

using detail::made_before_fork;

inline bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One pass over the text (find_first_of with a set searches the set once per character).
inline bool has_line_breaks(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

inline HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// A plain decimal length, with an optional leading '+'.
inline std::optional<uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The first place of a Content-Range value "bytes first-last/length" (case-insensitive unit).
inline std::optional<uint64_t> range_start(std::string_view v) {
  if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0 || v[0] == '+') return std::nullopt;
  return parse_length(v.substr(0, dash));
}

// The bytes a Range request value of one closed range ("bytes=first-last") asks for; none for any
// other form (an open or suffix range, several ranges, another unit).
inline std::optional<uint64_t> asked_range_length(std::string_view v) {
  if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0 || v[0] == '+' || dash + 1 >= v.size() ||
      v[dash + 1] == '+')
    return std::nullopt;
  auto first = parse_length(v.substr(0, dash));
  auto last = parse_length(v.substr(dash + 1));
  if (!first || !last || *last < *first || *last - *first == UINT64_MAX) return std::nullopt;
  return *last - *first + 1;
}

inline bool printable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

inline std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// The head lines of a response (qel_platform::HeadLines, http.hpp).
using qel_platform::HeadLines;

inline HttpError forked_error() {
  return make_error(HttpErrorKind::Closed,
                    "http client made by the parent process before fork() cannot be used in the "
                    "child; make a new "
                    "client in the child");
}

struct UrlParts {
  std::string scheme, host;
  uint16_t port = 0;
};

std::expected<UrlParts, HttpError> parse_url(const std::string& url);
// No control character, space or DEL anywhere in the URL.
bool url_chars_valid(std::string_view url);
// "scheme://authority" of a URL (up to its path, query or fragment); empty
// when it has no "://".
std::string_view url_origin(std::string_view url);
std::string resolve_entry(std::string_view host, uint16_t port,
                          const std::vector<asio::ip::address>& addrs);
bool is_ip_literal(std::string_view host);

}  // namespace qel_platform::http_internal
