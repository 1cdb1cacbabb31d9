// The header map of an outgoing request: lower-case names in insertion order;
// setting a name that is already there replaces its value in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb_pav_sdk {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(std::string_view name, std::string value);
  // Adds a value without replacing earlier ones of that name.
  void append(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// True when every byte is visible ASCII (32 to 126) or tab.
bool is_visible_ascii(std::string_view v);
// True when `v` holds a byte 0-8, 10-31 or 127.
bool has_control_byte(std::string_view v);

}  // namespace orb_pav_sdk
