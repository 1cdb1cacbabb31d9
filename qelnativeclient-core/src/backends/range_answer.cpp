// The check of a ranged GET's answer shared by the three back ends.
#include "backends/range_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace qelnativeclient_core {
namespace {

// A whole non-negative decimal.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

struct Asked {
  std::optional<std::int64_t> first;  // absent: a suffix range
  std::optional<std::int64_t> last;   // absent: to the end
  std::int64_t suffix = 0;
};

std::optional<Asked> parse_asked(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = text.substr(0, dash), b = text.substr(dash + 1);
  Asked r;
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    r.suffix = *n;
    return r;
  }
  r.first = number(a);
  if (!r.first) return std::nullopt;
  if (!b.empty()) {
    r.last = number(b);
    if (!r.last || *r.last < *r.first) return std::nullopt;
  }
  return r;
}

struct Answered {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::int64_t> total;  // absent: "*"
};

std::optional<Answered> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto start = number(text.substr(0, dash));
  auto end = number(text.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *end < *start) return std::nullopt;
  Answered r{*start, *end, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    r.total = number(total);
    if (!r.total || *r.total <= *end) return std::nullopt;
  }
  return r;
}

bool matches(const Asked& asked, const Answered& got) {
  if (!asked.first) {
    // The last `suffix` bytes: only checkable against a known object size.
    if (!got.total) return got.end - got.start + 1 <= asked.suffix;
    return got.start == std::max<std::int64_t>(*got.total - asked.suffix, 0) &&
           got.end == *got.total - 1;
  }
  if (got.start != *asked.first) return false;
  if (!got.total) return !asked.last || got.end == *asked.last;
  const std::int64_t last = asked.last ? std::min(*asked.last, *got.total - 1) : *got.total - 1;
  return got.end == last;
}

bool is_whole_object(const Asked& asked, std::int64_t size) {
  if (size < 0) return false;
  if (!asked.first) return asked.suffix >= size;
  return *asked.first == 0 && (!asked.last || *asked.last >= size - 1);
}

}  // namespace

std::optional<QelError> check_range_answer(std::string_view asked, std::int64_t status,
                                           std::string_view content_range, std::int64_t size) {
  if (asked.empty()) return std::nullopt;
  const auto range = parse_asked(asked);
  if (!range) return std::nullopt;
  bool ok = false;
  if (!content_range.empty()) {
    const auto got = parse_content_range(content_range);
    ok = got && matches(*range, *got);
  } else {
    ok = status != 206 && is_whole_object(*range, size);
  }
  if (ok) return std::nullopt;
  return new_qel_error_with_string(fmt::format(
      "the answer is not the range asked for: asked {}, answered status {} with {}", asked, status,
      content_range.empty() ? std::string("no Content-Range")
                            : fmt::format("Content-Range \"{}\"", content_range)));
}

QelResult<GetObjectOutput> range_checked(std::string_view asked, GetObjectOutput answer) {
  if (auto e = check_range_answer(asked, answer.info.status_code, answer.result.content_range,
                                  answer.result.size))
    return std::unexpected(std::move(*e));
  return answer;
}

}  // namespace qelnativeclient_core
