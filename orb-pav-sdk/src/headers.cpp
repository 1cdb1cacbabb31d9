#include "orb_pav_sdk/headers.hpp"

#include "log.hpp"

namespace orb_pav_sdk {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void HeaderMap::set(std::string_view name, std::string value) {
  std::string n = lower(name);
  bool replaced = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == n) {
      if (!replaced) {
        it->second = std::move(value);
        replaced = true;
        ++it;
      } else {
        it = entries_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) entries_.emplace_back(std::move(n), std::move(value));
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(lower(name), std::move(value));
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : entries_)
    if (k == n) return std::string_view(v);
  return std::nullopt;
}

bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

bool has_control_byte(std::string_view v) {
  for (unsigned char c : v)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  return false;
}

namespace detail {

std::shared_ptr<spdlog::logger> logger(const char* target) {
  if (auto l = spdlog::get(target)) return l;
  // Nothing is logged before a logging set-up registers the target; the
  // name is left free for it. Never destroyed: background tasks such as the
  // OAuth refresh may still log while the process runs its exit handlers.
  static const auto* silent = [] {
    auto l = std::make_shared<spdlog::logger>("orb_pav_sdk::silent");
    l->set_level(spdlog::level::off);
    return new std::shared_ptr<spdlog::logger>(std::move(l));
  }();
  return *silent;
}

}  // namespace detail

}  // namespace orb_pav_sdk
