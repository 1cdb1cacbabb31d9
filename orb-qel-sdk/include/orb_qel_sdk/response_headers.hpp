// The headers of a response as the SDK reads them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb_qel_sdk::http {

// Response headers in the order they arrived. Names are matched without
// regard to letter case; when a name occurs several times the first value
// is the one read.
class ResponseHeaders {
 public:
  ResponseHeaders() = default;
  ResponseHeaders(std::initializer_list<std::pair<std::string, std::string>> entries)
      : entries_(entries) {}

  using Entries = std::vector<std::pair<std::string, std::string>>;

  // The headers read in place from `entries` (a response's own list), without a copy; `entries`
  // must stay as it is while this object (or a copy of it) is read.
  static ResponseHeaders borrowing(const Entries& entries) noexcept {
    ResponseHeaders h;
    h.borrowed_ = &entries;
    return h;
  }

  void append(std::string name, std::string value) {
    if (borrowed_) {
      entries_ = *borrowed_;
      borrowed_ = nullptr;
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }

  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const noexcept;
  // What find gives for each of `names`, in one pass over the headers: found[i] for names[i]
  // (`found` has the size of `names`). A record read from many headers looks them up so.
  void find_each(std::span<const std::string_view> names,
                 std::span<const std::string*> found) const noexcept;

  const Entries& entries() const noexcept { return borrowed_ ? *borrowed_ : entries_; }
  bool empty() const noexcept { return entries().empty(); }

 private:
  Entries entries_;
  const Entries* borrowed_ = nullptr;
};

// True when every byte is a tab or printable ASCII (0x20 to 0x7E).
bool is_usable_header_value(std::string_view value) noexcept;

}  // namespace orb_qel_sdk::http
