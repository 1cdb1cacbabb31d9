/*
 * Signs a request with HMAC-SHA256 and returns the finished authorization text. sign_request runs
 * the steps in order: build_canonical_request reduces the request to one fixed spelling,
 * build_string_to_sign hashes that together with the date and scope, derive_signing_key makes the
 * key for the same scope, and the HMAC of the two becomes the hex signature. The functions keep no
 * state here; SigningContext carries the dates, the signed header names and the canonical text
 * between them. Both ends must arrive at identical bytes, so a change to sorting, escaping or
 * separators changes the signature.
 */
#include "orb_pav_sdk/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <qel_platform/digest.hpp>
#include <qel_platform/url_encoding.hpp>
#include <qel_platform/utf8.hpp>

namespace orb_pav_sdk::auth {

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit; the decoders test for -1 before
// they combine two digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale as
// std::tolower would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits at white space, drops empty pieces, joins with one space.
std::string normalise_value(std::string_view v) {
  std::string out, piece;
  // Ends the current piece. Doing nothing on an empty piece is what collapses runs of white space
  // and drops it at both ends: "  a \t b " becomes "a b".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += piece;
    piece.clear();
  };
  while (!v.empty()) {
    char32_t cp = 0;
    std::size_t n = qel_platform::decode_utf8(v, cp);
    // Nothing could be decoded at this position, so one raw byte is kept and skipped; without that
    // step the loop would not advance.
    if (n == 0) {
      piece.push_back(v[0]);
      v.remove_prefix(1);
      continue;
    }
    if (is_unicode_space(cp))
      flush();
    else
      piece.append(v.substr(0, n));
    v.remove_prefix(n);
  }
  flush();
  return out;
}

}  // namespace

// The basic form starts with the day as eight digits, which build_canonical_request cuts off as
// the short date.
std::string format_x_date(qel_platform::UtcDateTime t) {
  return qel_platform::format_iso8601_basic(t);
}

std::string uri_encode(std::string_view text, bool encode_slash) {
  return qel_platform::url_encode_with_safe(text, encode_slash ? "" : "/");
}

// Decodes one pass: "%2541" gives "%41", not "A". An incomplete or non-hex escape is copied as it
// is, and "+" stays a plus, as it has no special meaning in a path.
std::string path_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Query version of path_decode: "+" becomes a space, and the result is passed through utf8_lossy,
// so the output may differ from the raw decoded bytes.
std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return qel_platform::utf8_lossy(out);
}

std::string sha256_hex(std::string_view bytes) { return qel_platform::sha256_hex(bytes); }

Digest hmac_sha256_raw(std::string_view key, std::string_view message) {
  return qel_platform::hmac_sha256(key, message);
}

Digest derive_signing_key(std::string_view secret_key, std::string_view short_date,
                          std::string_view region, std::string_view service) {
  // Derived once a day per secret, region and service, not on every request.
  return qel_platform::scoped_signing_key(secret_key, short_date, region, service, "request");
}

// Expects `path` unencoded, since it is encoded here and an existing "%" would be escaped again.
// If `headers` holds an x-date, that value goes into the header lines while `x_date` goes into the
// string to sign, so the two must agree.
SigningContext build_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const HeaderEntries& headers,
                                       std::string_view payload_hash) {
  SigningContext ctx;
  ctx.x_date = std::string(x_date);
  ctx.short_date = std::string(x_date.substr(0, std::min<std::size_t>(8, x_date.size())));

  HeaderEntries kept;
  bool has_host = false, has_date = false;
  for (const auto& [name, value] : headers) {
    if (name.empty()) continue;
    std::string n = ascii_lower(name);
    // Headers outside this set are left unsigned, so they may be added or changed after signing
    // without altering the signature.
    if (!(n == "host" || n == "x-date" || n == "x-security-token" || n.starts_with("x-pav-")))
      continue;
    if (n == "host") has_host = true;
    if (n == "x-date") has_date = true;
    kept.emplace_back(std::move(n), normalise_value(value));
  }
  // The host is taken from between "://" and the next "/", with the port kept: "://h:8080/v1"
  // gives "h:8080".
  if (!has_host) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    kept.emplace_back("host", std::string(rest.substr(0, rest.find('/'))));
  }
  if (!has_date) kept.emplace_back("x-date", std::string(x_date));
  // Sorted after lower-casing, by unsigned byte value. Stability keeps entries with equal names in
  // the order the caller gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::string canonical_headers;
  for (const auto& [n, v] : kept) {
    // Each header line ends in a newline and the format below adds another, which leaves an empty
    // line before the signed header names.
    canonical_headers += n + ":" + v + "\n";
    if (!ctx.signed_headers.empty()) ctx.signed_headers += ";";
    ctx.signed_headers += n;
  }

  // The query is decoded, sorted and encoded again, so the way the URL escaped it does not matter:
  // "b=2&a=%31" becomes "a=1&b=2". A name without "=" gets an empty value, so "x" becomes "x=".
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (;;) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      if (!piece.empty()) {
        // Splits at the first "=", so "k=a=b" has the value "a=b".
        auto eq = piece.find('=');
        std::string_view k = piece.substr(0, eq);
        std::string_view v =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(url_decode(k), url_decode(v));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  auto byte_less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return byte_less(a.first, b.first);
    return byte_less(a.second, b.second);
  });
  std::string canonical_query;
  for (const auto& [k, v] : pairs) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += uri_encode(k, true) + "=" + uri_encode(v, true);
  }
  std::string canonical_uri = path.empty() ? std::string("/") : uri_encode(path, false);
  ctx.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query,
                  canonical_headers, ctx.signed_headers, payload_hash);
  return ctx;
}

std::string build_string_to_sign(std::string_view x_date, std::string_view short_date,
                                 std::string_view region, std::string_view service,
                                 std::string_view canonical_request) {
  return fmt::format("HMAC-SHA256\n{}\n{}/{}/{}/request\n{}", x_date, short_date, region, service,
                     sha256_hex(canonical_request));
}

std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view x_date, const HeaderEntries& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service) {
  SigningContext ctx = build_canonical_request(method, url, path, x_date, headers, payload_hash);
  std::string to_sign =
      build_string_to_sign(ctx.x_date, ctx.short_date, region, service, ctx.canonical_request);
  Digest key = derive_signing_key(secret_key, ctx.short_date, region, service);
  // The derived key is used as raw bytes, not as hex text. The view points into `key`, which stays
  // alive until the HMAC is done.
  Digest sig = hmac_sha256_raw(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), to_sign);
  return fmt::format("HMAC-SHA256 Credential={}/{}/{}/{}/request, SignedHeaders={}, Signature={}",
                     access_key, ctx.short_date, region, service, ctx.signed_headers,
                     qel_platform::hex_encode(sig));
}

}  // namespace orb_pav_sdk::auth
