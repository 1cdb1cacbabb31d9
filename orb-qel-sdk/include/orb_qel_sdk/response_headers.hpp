// The headers of a response as the SDK reads them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb_qel_sdk::http {

// Header names looked up together, grouped by length when the set is made (at compile time for a
// constant set): one pass over a response's list finds them all, each entry compared only with
// the names of its length. A name is at most kMaxLength bytes.
template <std::size_t N>
class HeaderNameSet {
 public:
  static constexpr std::size_t kMaxLength = 63;

  constexpr explicit HeaderNameSet(const std::array<std::string_view, N>& names) : names_(names) {
    for (std::string_view name : names) {
      if (name.size() > kMaxLength) throw "header name longer than kMaxLength";
      ++start_[name.size() + 1];
    }
    for (std::size_t n = 1; n < start_.size(); ++n) start_[n] += start_[n - 1];
    std::array<std::uint8_t, kMaxLength + 2> next = start_;
    for (std::size_t i = 0; i < N; ++i)
      order_[next[names[i].size()]++] = static_cast<std::uint8_t>(i);
  }

  const std::array<std::string_view, N>& names() const noexcept { return names_; }
  // The places in names() of the names `length` bytes long.
  template <class Fn>
  void each_of_length(std::size_t length, Fn&& fn) const {
    if (length > kMaxLength) return;
    for (std::size_t k = start_[length]; k < start_[length + 1]; ++k) fn(order_[k]);
  }

 private:
  static_assert(N < 256);
  std::array<std::string_view, N> names_;
  std::array<std::uint8_t, kMaxLength + 2> start_{};  // start_[len]: first place in order_
  std::array<std::uint8_t, N> order_{};               // places in names_, shortest names first
};

// True when `name` is a header name (a token) equal to `entry` without regard to case: the test
// by which ResponseHeaders finds a name.
bool header_name_matches(std::string_view entry, std::string_view name) noexcept;

// Response headers in the order they arrived. Names are matched without
// regard to letter case; when a name occurs several times the first value
// is the one read.
class ResponseHeaders {
 public:
  ResponseHeaders() = default;
  ResponseHeaders(std::initializer_list<std::pair<std::string, std::string>> entries)
      : entries_(entries) {}

  using Entries = std::vector<std::pair<std::string, std::string>>;

  // The headers read in place from `entries`, without a copy; `entries` must stay as it is
  // while this object (or a copy of it) is read.
  static ResponseHeaders borrowing(const Entries& entries) noexcept {
    ResponseHeaders h;
    h.borrowed_ = &entries;
    return h;
  }
  // The headers of a response read in place from its head lines, without a list or a string of
  // them; `response` must stay as it is while this object (or a copy of it) is read.
  static ResponseHeaders borrowing(const qel_platform::HttpResponse& response) noexcept {
    ResponseHeaders h;
    h.response_ = &response;
    return h;
  }

  void append(std::string name, std::string value) {
    if (borrowed_ || response_) {
      Entries copy;
      each([&](std::string_view n, std::string_view v) { copy.emplace_back(n, v); });
      entries_ = std::move(copy);
      borrowed_ = nullptr;
      response_ = nullptr;
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }

  // The first value of `name`, or none.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  // What find gives for each name of `names`, in one pass over the headers: found[i] for
  // names.names()[i]. A record read from many headers looks them up so.
  template <std::size_t N>
  void find_each(const HeaderNameSet<N>& names,
                 std::array<std::optional<std::string_view>, N>& found) const noexcept {
    found.fill(std::nullopt);
    each([&](std::string_view n, std::string_view v) {
      names.each_of_length(n.size(), [&](std::size_t i) {
        // The first value of a name is kept.
        if (!found[i] && header_name_matches(n, names.names()[i])) found[i] = v;
      });
    });
  }

  // Calls f(name, value) for every header, in order.
  template <class F>
  void each(F&& f) const {
    if (response_) {
      response_->each_header(f);
      return;
    }
    for (const auto& [n, v] : borrowed_ ? *borrowed_ : entries_)
      f(std::string_view(n), std::string_view(v));
  }
  bool empty() const noexcept {
    if (response_) return response_->header_count() == 0;
    return (borrowed_ ? *borrowed_ : entries_).empty();
  }

 private:
  Entries entries_;
  const Entries* borrowed_ = nullptr;
  const qel_platform::HttpResponse* response_ = nullptr;
};

// True when every byte is a tab or printable ASCII (0x20 to 0x7E).
bool is_usable_header_value(std::string_view value) noexcept;

}  // namespace orb_qel_sdk::http
