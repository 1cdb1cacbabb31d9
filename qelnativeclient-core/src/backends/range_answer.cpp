// The check of a ranged GET's answer shared by the three back ends.
#include "backends/range_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <string>

#include "qelnativeclient_core/common.hpp"

namespace qelnativeclient_core {
namespace {

// A whole non-negative decimal.
std::optional<std::int64_t> number(std::string_view text) {
  // from_chars stops at the first character it cannot use, so the end check refuses "12a", and ec
  // refuses a value beyond 64 bits. It does accept a minus sign for a signed type, hence the
  // separate check for v < 0. Every parser here relies on getting a plain count or nothing.
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Two forms share this type: with first set, suffix stays 0 and is not used; without first, suffix
// is at least 1 and last is absent. Code reading it must test first before anything else.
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
  // "bytes=100-199" gives a = "100" and b = "199"; "bytes=-500" gives an empty a and b = "500".
  // Only the first dash splits, so a list such as "bytes=0-1,5-6" leaves "1,5-6" in b, which
  // number refuses, and the text counts as a form that is not checked.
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
    // Positions are inclusive and count from 0, so an end of 99 needs a total of at least 100. The
    // matching code relies on this when it takes total - 1 as the last position.
    if (!r.total || *r.total <= *end) return std::nullopt;
  }
  return r;
}

bool matches(const Asked& asked, const Answered& got) {
  if (!asked.first) {
    // The last `suffix` bytes: only checkable against a known object size.
    if (!got.total) return got.end - got.start + 1 <= asked.suffix;
    // The max covers a suffix longer than the object: the last 500 bytes of a 300-byte object must
    // be answered as 0 to 299, not from -200.
    return got.start == std::max<std::int64_t>(*got.total - asked.suffix, 0) &&
           got.end == *got.total - 1;
  }
  if (got.start != *asked.first) return false;
  // With a total of "*", an open-ended request can be held only to its start, and a bounded one
  // must end exactly where asked, since no object end is known that could have cut it short.
  if (!got.total) return !asked.last || got.end == *asked.last;
  // A request for 100-199 of a 150-byte object is rightly answered 100-149, so the expected end is
  // the smaller of the asked one and total - 1.
  const std::int64_t last = asked.last ? std::min(*asked.last, *got.total - 1) : *got.total - 1;
  return got.end == last;
}

// For a size of 100, "bytes=0-", "bytes=0-99", "bytes=0-500" and "bytes=-100" all mean the whole
// object, while "bytes=0-98" does not. A negative size means unknown and proves nothing, so it
// never counts as whole.
bool is_whole_object(const Asked& asked, std::int64_t size) {
  if (size < 0) return false;
  if (!asked.first) return asked.suffix >= size;
  return *asked.first == 0 && (!asked.last || *asked.last >= size - 1);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_identity(std::string_view coding) {
  constexpr std::string_view kIdentity = "identity";
  return std::ranges::equal(coding, kIdentity, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
  });
}

// An answer's body held to its range's length (see range_bounded_body).
class RangeBoundedBody final : public ByteChunkStream {
 public:
  RangeBoundedBody(ByteChunkStreamPtr inner, std::int64_t length)
      : inner_(std::move(inner)), length_(length) {}

  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override {
    if (!gathered_) {
      // Set before the wait so that the inner stream is gathered once, even when that fails. A
      // failure is kept and returned again on each later call, and none of the held pieces is
      // handed out then.
      gathered_ = true;
      if (auto why = co_await gather()) failure_ = std::move(*why);
    }
    if (failure_) co_return std::unexpected(*failure_);
    if (held_.empty()) co_return std::optional<ByteChunk>();
    ByteChunk piece = std::move(held_.front());
    held_.pop_front();
    co_return piece;
  }

 private:
  // Takes the whole body in; the reason it is not the range, if it is not.
  asio::awaitable<std::optional<std::string>> gather() {
    std::int64_t received = 0;
    for (;;) {
      auto piece = co_await inner_->next();
      if (!piece) co_return std::move(piece.error());
      if (!*piece) break;
      // An empty piece is not the end of the body; only an absent one is. It is dropped here, so
      // callers never receive a piece without bytes.
      if ((*piece)->empty()) continue;
      received += static_cast<std::int64_t>((*piece)->size());
      // Tested before the piece is stored, so held_ never grows past length_ bytes, however much
      // the inner stream would still deliver.
      if (received > length_)
        co_return fmt::format("the answer's body brings more bytes than the {} of its range",
                              length_);
      held_.push_back(std::move(**piece));
    }
    if (received < length_)
      co_return fmt::format("the answer's body ended after {} of the {} bytes of its range",
                            received, length_);
    co_return std::nullopt;
  }

  ByteChunkStreamPtr inner_;
  const std::int64_t length_;
  bool gathered_ = false;
  std::deque<ByteChunk> held_;
  std::optional<std::string> failure_;
};

std::string_view unquoted(std::string_view etag) {
  etag = trimmed(etag);
  // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap.
  // Quotes go only as a pair: "abc" in quotes equals abc, while W/"abc" begins with W and stays as
  // it is.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// A service error with the answer's facts, as the SDKs make one of an answer they refuse.
QelError answer_error(std::string message, std::int64_t status, const ResponseInfo& info) {
  orb_qel_sdk::error::QelServerError e;
  e.message = std::move(message);
  e.status_code = status;
  e.request_id = info.request_id;
  e.ec = get_header_value_string(info.header, "x-qel-ec");
  e.header = info.header;
  return e;
}

}  // namespace

std::optional<QelError> check_range_status(std::string_view asked, const ResponseInfo& info) {
  if (asked.empty() || info.status_code == 200 || info.status_code == 206) return std::nullopt;
  return answer_error(fmt::format("unexpected status code: {:03}", info.status_code),
                      info.status_code, info);
}

std::optional<QelError> check_if_match_answer(std::string_view if_match, std::string_view etag,
                                              const ResponseInfo& info) {
  if (unquoted(if_match).empty() || unquoted(etag).empty() || unquoted(if_match) == unquoted(etag))
    return std::nullopt;
  return answer_error(
      fmt::format("precondition failed: the answer is of ETag {}, not of the If-Match ETag {}",
                  trimmed(etag), trimmed(if_match)),
      412, info);
}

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
    // Without a Content-Range a 206 does not say which part it holds and is refused at once. Any
    // other status passes only if the range spans the whole object, which needs a known size.
    ok = status != 206 && is_whole_object(*range, size);
  }
  if (ok) return std::nullopt;
  return new_qel_error_with_string(fmt::format(
      "the answer is not the range asked for: asked {}, answered status {} with {}", asked, status,
      content_range.empty() ? std::string("no Content-Range")
                            : fmt::format("Content-Range \"{}\"", content_range)));
}

std::optional<std::int64_t> range_answer_length(std::string_view asked,
                                                std::string_view content_range, std::int64_t size) {
  if (asked.empty() || !parse_asked(asked)) return std::nullopt;
  if (content_range.empty()) return size >= 0 ? std::optional(size) : std::nullopt;
  const auto got = parse_content_range(content_range);
  if (!got) return std::nullopt;
  // Both ends are inclusive: "bytes 100-149/150" holds 50 bytes.
  return got->end - got->start + 1;
}

std::optional<QelError> check_content_coding(std::string_view content_encoding) {
  std::string_view rest = content_encoding;
  for (;;) {
    const auto comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the rest, so the last coding is judged like the
    // others. Empty list elements are skipped, and an absent header passes as one empty element.
    const std::string_view coding = trimmed(rest.substr(0, comma));
    if (!coding.empty() && !is_identity(coding)) {
      return new_qel_error_with_string(
          fmt::format("the answer is in content coding \"{}\", which was not asked for",
                      trimmed(content_encoding)));
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the loop forever.
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

ByteChunkStreamPtr range_bounded_body(ByteChunkStreamPtr body, std::int64_t length) {
  return std::make_unique<RangeBoundedBody>(std::move(body), length);
}

QelResult<GetObjectOutput> range_checked(std::string_view asked, GetObjectOutput answer,
                                         std::string_view if_match) {
  // The checks run from the general to the specific, and the first failure is the one reported.
  // The ETag comes before the range, so an object that was replaced by one of another size shows
  // as a failed precondition rather than as a wrong range.
  if (auto e = check_range_status(asked, answer.info)) return std::unexpected(std::move(*e));
  if (auto e = check_if_match_answer(if_match, answer.result.etag, answer.info))
    return std::unexpected(std::move(*e));
  const HeaderMap& header = answer.info.header;
  if (auto e = check_content_coding(get_header_value_str(header, "content-encoding")))
    return std::unexpected(std::move(*e));
  if (auto e = check_range_answer(asked, answer.info.status_code, answer.result.content_range,
                                  answer.result.size))
    return std::unexpected(std::move(*e));
  const auto length = range_answer_length(asked, answer.result.content_range, answer.result.size);
  // No range, a range text of an unchecked form, or an unknown size leaves no length to hold the
  // body to, so the answer goes on with its body as it came.
  if (!length) return answer;
  if (const auto declared = header.find("content-length"); declared != header.end()) {
    // A longer or shorter body is not the range, whatever its first bytes are.
    if (number(trimmed(declared->second)) != *length) {
      return std::unexpected(new_qel_error_with_string(
          fmt::format("the answer's Content-Length {} is not the {} bytes of its range",
                      declared->second, *length)));
    }
  } else if (answer.body) {
    answer.body = range_bounded_body(std::move(answer.body), *length);
  }
  return answer;
}

}  // namespace qelnativeclient_core
