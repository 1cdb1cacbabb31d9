#include "orb_qel_sdk/response_helpers.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::error {

qel_platform::json::Status read_json(qel_platform::json::Reader& r, ErrorResponse& out) {
    namespace json = qel_platform::json;
    return r.read_record("ErrorResponse", {
                                              json::field("Code", out.code),
                                              json::field("Message", out.message),
                                              json::field("HostId", out.host_id),
                                              json::field("Resource", out.resource),
                                              json::field("EC", out.ec),
                                              json::field("Key", out.key),
                                              json::field("canonical_request", out.canonical_request),
                                              json::field("StringToSign", out.string_to_sign),
                                              json::field("SignatureProvided", out.signature_provided),
                                          });
}

}  // namespace orb_qel_sdk::error

namespace orb_qel_sdk::enumeration {

namespace {

template <class E, std::size_t... I>
constexpr auto enum_table(std::index_sequence<I...>) {
    return std::array<std::pair<std::string_view, E>, sizeof...(I)>{
        std::pair<std::string_view, E>{WireTexts<E>::texts[I], static_cast<E>(I)}...};
}

template <class E>
qel_platform::json::Status read_wire_enum(qel_platform::json::Reader& r, E& out, std::string_view name) {
    static constexpr auto table = enum_table<E>(std::make_index_sequence<std::size(WireTexts<E>::texts)>{});
    std::pair<std::string_view, E> rows[table.size()];
    std::copy(table.begin(), table.end(), rows);
    return qel_platform::json::read_enum(r, out, name, rows);
}

}  // namespace

qel_platform::json::Status read_json(qel_platform::json::Reader& r, StorageClassType& out) {
    return read_wire_enum(r, out, "StorageClassType");
}

qel_platform::json::Status read_json(qel_platform::json::Reader& r, BucketType& out) {
    return read_wire_enum(r, out, "BucketType");
}

}  // namespace orb_qel_sdk::enumeration

namespace orb_qel_sdk::internal {

using error::GenericError;
using error::QelError;

error::QelError json_parse_error(const qel_platform::json::Error& e) {
    return QelError::client_error_with_cause("parse json error", GenericError::json_error(e.message));
}

Result<std::string> parse_response_string_by_buf(std::string bytes) {
    if (!is_valid_utf8(bytes)) {
        // Locate the first bad byte for the description.
        std::size_t valid = 0;
        for (std::size_t n = 1; n <= bytes.size(); ++n) {
            if (is_valid_utf8(std::string_view(bytes).substr(valid, n - valid))) valid = n;
            else if (n - valid > 4) break;
        }
        return std::unexpected(QelError::client_error_with_cause(
            "trans string error",
            GenericError::default_error(fmt::format("invalid utf-8 sequence from index {}", valid))));
    }
    return bytes;
}

std::string_view get_header_value_str(const http::ResponseHeaders& headers, std::string_view name) {
    const std::string* v = headers.find(name);
    if (!v || !http::is_usable_header_value(*v)) return {};
    return *v;
}

std::string get_header_value(const http::ResponseHeaders& headers, std::string_view name) {
    return std::string(get_header_value_str(headers, name));
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

template <class T, class Parse>
Result<T> header_number(const http::ResponseHeaders& headers, std::string_view name, T default_value, Parse parse) {
    const std::string_view raw = get_header_value_str(headers, name);
    const std::string_view value = trim_space(raw);
    if (value.empty()) return default_value;
    if (auto v = parse(value)) return *v;
    return std::unexpected(QelError::client_error(fmt::format("parse value error with input {}", value)));
}

}  // namespace

Result<std::int64_t> get_header_value_from_str(const http::ResponseHeaders& headers, std::string_view name,
                                               std::int64_t default_value) {
    return header_number(headers, name, default_value, parse_i64);
}

Result<std::uint64_t> get_header_value_from_str(const http::ResponseHeaders& headers, std::string_view name,
                                                std::uint64_t default_value) {
    return header_number(headers, name, default_value, parse_u64);
}

std::string_view get_map_value_str(const http::HeaderMap& map, std::string_view name) {
    const auto it = map.find(std::string(name));
    return it == map.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view get_map_value_str(const std::optional<http::HeaderMap>& map, std::string_view name) {
    return map ? get_map_value_str(*map, name) : std::string_view();
}

Result<std::int64_t> get_map_value_from_str(const http::HeaderMap& map, std::string_view name,
                                            std::int64_t default_value) {
    const auto it = map.find(std::string(name));
    if (it == map.end()) return default_value;
    if (auto v = parse_i64(it->second)) return *v;
    return std::unexpected(QelError::client_error(fmt::format("parse value error with input {}", it->second)));
}

Result<std::int64_t> get_map_value_from_str(const std::optional<http::HeaderMap>& map, std::string_view name,
                                            std::int64_t default_value) {
    if (!map) return default_value;
    return get_map_value_from_str(*map, name, default_value);
}

// ---- date-times ----

namespace {

enum class DateError { Invalid, TooShort, TooLong, OutOfRange, Impossible };

std::string_view describe(DateError e) {
    switch (e) {
    case DateError::Invalid: return "input contains invalid characters";
    case DateError::TooShort: return "premature end of input";
    case DateError::TooLong: return "trailing input";
    case DateError::OutOfRange: return "input is out of range";
    case DateError::Impossible: return "no possible date and time matching input";
    }
    return "input contains invalid characters";
}

using DateResult = std::expected<DateTime, DateError>;

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    void advance(std::size_t n = 1) { i_ += n; }
    std::string_view rest() const { return s_.substr(i_); }

    // Exactly `n` digits.
    std::expected<int, DateError> digits(std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (at_end()) return std::unexpected(DateError::TooShort);
            const char c = s_[i_];
            if (c < '0' || c > '9') return std::unexpected(DateError::Invalid);
            v = v * 10 + (c - '0');
            ++i_;
        }
        return v;
    }
    // Between `min` and `max` digits; returns the value and the count.
    std::expected<std::pair<int, std::size_t>, DateError> digits_between(std::size_t min, std::size_t max) {
        int v = 0;
        std::size_t n = 0;
        while (n < max && !at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        if (n < min) return std::unexpected(at_end() ? DateError::TooShort : DateError::Invalid);
        return std::pair{v, n};
    }
    std::expected<void, DateError> expect(char c) {
        if (at_end()) return std::unexpected(DateError::TooShort);
        if (s_[i_] != c) return std::unexpected(DateError::Invalid);
        ++i_;
        return {};
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

#define TRY_DATE(var, expr)                                  \
    auto var##_r = (expr);                                   \
    if (!var##_r) return std::unexpected(var##_r.error());   \
    auto var = *var##_r;
#define TRY_VOID(expr)                                       \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error());

DateResult make_instant(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos, int offset_minutes) {
    using namespace std::chrono;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::unexpected(DateError::OutOfRange);
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::unexpected(DateError::OutOfRange);
    return DateTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} -
           minutes{offset_minutes};
}

DateResult parse_rfc3339(std::string_view text) {
    Scanner sc(text);
    TRY_DATE(y, sc.digits(4));
    TRY_VOID(sc.expect('-'));
    TRY_DATE(mo, sc.digits(2));
    TRY_VOID(sc.expect('-'));
    TRY_DATE(d, sc.digits(2));
    if (sc.at_end()) return std::unexpected(DateError::TooShort);
    if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return std::unexpected(DateError::Invalid);
    sc.advance();
    TRY_DATE(h, sc.digits(2));
    TRY_VOID(sc.expect(':'));
    TRY_DATE(mi, sc.digits(2));
    TRY_VOID(sc.expect(':'));
    TRY_DATE(s, sc.digits(2));
    std::int64_t nanos = 0;
    if (sc.peek() == '.') {
        sc.advance();
        std::size_t n = 0;
        std::int64_t scale = 100000000;
        while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
            if (n < 9) {
                nanos += (sc.peek() - '0') * scale;
                scale /= 10;
            }
            sc.advance();
            ++n;
        }
        if (n == 0) return std::unexpected(sc.at_end() ? DateError::TooShort : DateError::Invalid);
    }
    int offset = 0;
    if (sc.at_end()) return std::unexpected(DateError::TooShort);
    if (sc.peek() == 'Z' || sc.peek() == 'z') {
        sc.advance();
    } else if (sc.peek() == '+' || sc.peek() == '-') {
        const int sign = sc.peek() == '-' ? -1 : 1;
        sc.advance();
        TRY_DATE(oh, sc.digits(2));
        TRY_VOID(sc.expect(':'));
        TRY_DATE(om, sc.digits(2));
        if (oh > 23 || om > 59) return std::unexpected(DateError::OutOfRange);
        offset = sign * (oh * 60 + om);
    } else {
        return std::unexpected(DateError::Invalid);
    }
    if (!sc.at_end()) return std::unexpected(DateError::TooLong);
    return make_instant(y, mo, d, h, mi, s, nanos, offset);
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// Skips white space and (nested) comments.
std::expected<void, DateError> skip_cfws(Scanner& sc) {
    int depth = 0;
    while (!sc.at_end()) {
        const char c = sc.peek();
        if (depth > 0) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
            else if (c == '\\') sc.advance();
            sc.advance();
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            sc.advance();
        } else if (c == '(') {
            ++depth;
            sc.advance();
        } else {
            break;
        }
    }
    if (depth > 0) return std::unexpected(DateError::TooShort);
    return {};
}

std::string_view take_word(Scanner& sc) {
    const std::string_view rest = sc.rest();
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z'))) ++n;
    sc.advance(n);
    return rest.substr(0, n);
}

DateResult parse_rfc2822(std::string_view text) {
    static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    Scanner sc(text);
    TRY_VOID(skip_cfws(sc));
    int weekday = -1;
    if ((sc.peek() >= 'a' && sc.peek() <= 'z') || (sc.peek() >= 'A' && sc.peek() <= 'Z')) {
        const std::string_view w = take_word(sc);
        for (int i = 0; i < 7; ++i) {
            if (equals_ignore_case(w, kDays[i])) weekday = i;
        }
        if (weekday < 0) return std::unexpected(DateError::Invalid);
        TRY_VOID(skip_cfws(sc));
        TRY_VOID(sc.expect(','));
        TRY_VOID(skip_cfws(sc));
    }
    TRY_DATE(day, sc.digits_between(1, 2));
    TRY_VOID(skip_cfws(sc));
    const std::string_view mname = take_word(sc);
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (equals_ignore_case(mname, kMonths[i])) month = i + 1;
    }
    if (month == 0) return std::unexpected(sc.at_end() ? DateError::TooShort : DateError::Invalid);
    TRY_VOID(skip_cfws(sc));
    TRY_DATE(yv, sc.digits_between(2, 4));
    int year = yv.first;
    if (yv.second == 2) year += year < 50 ? 2000 : 1900;
    else if (yv.second == 3) year += 1900;
    TRY_VOID(skip_cfws(sc));
    TRY_DATE(h, sc.digits(2));
    TRY_VOID(skip_cfws(sc));
    TRY_VOID(sc.expect(':'));
    TRY_VOID(skip_cfws(sc));
    TRY_DATE(mi, sc.digits(2));
    TRY_VOID(skip_cfws(sc));
    int s = 0;
    if (sc.peek() == ':') {
        sc.advance();
        TRY_VOID(skip_cfws(sc));
        TRY_DATE(sv, sc.digits(2));
        s = sv;
        TRY_VOID(skip_cfws(sc));
    }
    if (sc.at_end()) return std::unexpected(DateError::TooShort);
    int offset = 0;
    if (sc.peek() == '+' || sc.peek() == '-') {
        const int sign = sc.peek() == '-' ? -1 : 1;
        sc.advance();
        TRY_DATE(oh, sc.digits(2));
        TRY_DATE(om, sc.digits(2));
        if (om > 59) return std::unexpected(DateError::OutOfRange);
        offset = sign * (oh * 60 + om);
    } else {
        const std::string_view zone = take_word(sc);
        struct Named {
            std::string_view name;
            int minutes;
        };
        static constexpr Named kZones[] = {{"ut", 0},         {"gmt", 0},        {"est", -5 * 60}, {"edt", -4 * 60},
                                           {"cst", -6 * 60},  {"cdt", -5 * 60},  {"mst", -7 * 60}, {"mdt", -6 * 60},
                                           {"pst", -8 * 60},  {"pdt", -7 * 60}};
        bool known = false;
        for (const auto& z : kZones) {
            if (equals_ignore_case(zone, z.name)) {
                offset = z.minutes;
                known = true;
            }
        }
        // Military zones carry no reliable offset: taken as UTC.
        if (!known && zone.size() == 1 && lower_ascii(zone[0]) != 'j') known = true;
        if (!known) return std::unexpected(DateError::Invalid);
    }
    TRY_VOID(skip_cfws(sc));
    if (!sc.at_end()) return std::unexpected(DateError::TooLong);
    auto instant = make_instant(year, month, day.first, h, mi, s, 0, 0);
    if (!instant) return instant;
    if (weekday >= 0) {
        const std::chrono::weekday wd{std::chrono::floor<std::chrono::days>(*instant)};
        if (static_cast<int>(wd.c_encoding()) != weekday) return std::unexpected(DateError::Impossible);
    }
    return *instant - std::chrono::minutes{offset};
}

#undef TRY_DATE
#undef TRY_VOID

Result<std::optional<DateTime>> date_result(std::string_view text, DateResult r) {
    if (!r) {
        return std::unexpected(QelError::client_error_with_cause(
            fmt::format("parse date time error with input {}", text),
            GenericError::date_time_parse_error(std::string(describe(r.error())))));
    }
    return std::optional<DateTime>(*r);
}

}  // namespace

Result<std::optional<DateTime>> parse_date_time_iso8601(std::string_view text) {
    if (text.empty()) return std::optional<DateTime>{};
    return date_result(text, parse_rfc3339(text));
}

Result<std::optional<DateTime>> parse_date_time_rfc1123(std::string_view text) {
    if (text.empty()) return std::optional<DateTime>{};
    return date_result(text, parse_rfc2822(text));
}

}  // namespace orb_qel_sdk::internal
