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

inline bool has_line_breaks(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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

// The header lines of one response head as the driver thread parses them:
// each name (lower-cased) and value (trimmed; empty when not printable) in
// one string, each behind its length. The consumer's thread makes the
// HttpHeaders of it (lines()): the strings of a response's headers are then
// taken and let go of on the consumer's side, not taken on the driver thread
// and let go of on another, a free that takes the driver's heap lock.
class HeadLines {
 public:
  HeadLines() = default;
  HeadLines(HeadLines&& o) noexcept
      : text_(std::move(o.text_)),
        count_(std::exchange(o.count_, 0)),
        last_value_(std::exchange(o.last_value_, 0)) {
    o.text_.clear();
  }
  HeadLines& operator=(HeadLines&& o) noexcept {
    if (this != &o) {
      text_ = std::move(o.text_);
      count_ = std::exchange(o.count_, 0);
      last_value_ = std::exchange(o.last_value_, 0);
      o.text_.clear();
    }
    return *this;
  }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void reserve(size_t bytes) { text_.reserve(bytes); }
  // Drops the lines; the room is kept.
  void clear() {
    text_.clear();
    count_ = 0;
    last_value_ = 0;
  }
  // Adds a line; its name is lower-cased here.
  void add(std::string_view name, std::string_view value) {
    size_t at = text_.size() + kLen;
    put(name);
    std::transform(text_.begin() + static_cast<std::ptrdiff_t>(at), text_.end(),
                   text_.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    last_value_ = static_cast<uint32_t>(text_.size());
    put(value);
    ++count_;
  }
  // The value of the last line added (none added: empty).
  std::string_view last_value() const {
    return count_ ? std::string_view(text_).substr(last_value_ + kLen, length_at(last_value_))
                  : std::string_view();
  }
  // Replaces the value of the last line added (there is one).
  void set_last_value(std::string_view value) {
    text_.resize(last_value_);
    put(value);
  }
  // Calls f(name, value) for every line, in order.
  template <class F>
  void each(F&& f) const {
    size_t at = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::string_view name = std::string_view(text_).substr(at + kLen, length_at(at));
      at += kLen + name.size();
      std::string_view value = std::string_view(text_).substr(at + kLen, length_at(at));
      at += kLen + value.size();
      f(name, value);
    }
  }
  HttpHeaders lines() const {
    HttpHeaders out;
    out.reserve(count_);
    each([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
    return out;
  }

 private:
  static constexpr size_t kLen = sizeof(uint32_t);
  void put(std::string_view v) {
    auto n = static_cast<uint32_t>(v.size());  // a line is far below 4 GiB (libcurl's limit)
    char len[kLen];
    std::memcpy(len, &n, kLen);
    text_.append(len, kLen).append(v);
  }
  size_t length_at(size_t at) const {
    uint32_t n;
    std::memcpy(&n, text_.data() + at, kLen);
    return n;
  }
  std::string text_;
  uint32_t count_ = 0;
  uint32_t last_value_ = 0;  // where the last value's length is
};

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
