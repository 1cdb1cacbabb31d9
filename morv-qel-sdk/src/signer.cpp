#include "morv_qel_sdk/signer.hpp"

#include <algorithm>
#include <qel_platform/digest.hpp>

namespace morv_qel_sdk::signer {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

void sort_by_name(Pairs& p) {
  std::stable_sort(p.begin(), p.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string resource_path(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  path.append(bucket);
  if (!key.empty()) {
    path.push_back('/');
    path.append(key);
  }
  return path;
}

}  // namespace

Pairs SignerV1::get_signed_headers(const common::TextMap& headers) {
  Pairs out;
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    if (n == "range" || n == "x-qel-copy-source" || n == "x-qel-copy-destination")
      out.emplace_back(std::move(n), value);
  }
  sort_by_name(out);
  return out;
}

Pairs SignerV1::get_signed_query(const std::optional<common::TextMap>& query) {
  static constexpr std::string_view kNever[] = {"timeout",       "qel-algorithm", "qel-expiration",
                                                "qel-signature", "qel-signname",  "qel-credential"};
  Pairs out;
  if (!query) return out;
  for (const auto& [name, value] : *query) {
    if (std::find(std::begin(kNever), std::end(kNever), name) != std::end(kNever)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

std::string SignerV1::string_to_sign(std::string_view method, std::string_view path,
                                     std::string_view extra, const Pairs& headers, Pairs query,
                                     std::int64_t expiration) {
  std::string s;
  s.reserve(1024);
  s.append(method).push_back('\n');
  s.append(path).push_back('\n');
  if (!query.empty()) {
    sort_by_name(query);
    bool first = true;
    for (const auto& [n, v] : query) {
      if (!first) s.push_back('&');
      first = false;
      s.append(n).push_back('=');
      s.append(v);
    }
    s.push_back('\n');
  }
  for (const auto& [n, v] : headers) {
    s.append(lower(n)).push_back(':');
    s.append(v).push_back('\n');
  }
  s.append(extra).push_back('\n');
  s.append(std::to_string(expiration));
  return s;
}

Result<std::string> SignerV1::do_sign(std::string_view method, std::string_view path,
                                      std::string_view extra, const Pairs& headers,
                                      const Pairs& query, std::int64_t expiration) const {
  const std::string text = string_to_sign(method, path, extra, headers, query, expiration);
  const auto mac = qel_platform::hmac_sha256(secret_key_, text);
  std::string sig =
      qel_platform::base64_url_encode(qel_platform::ByteSpan(mac.data(), mac.size()), false);
  return sig.substr(0, 30);
}

std::string SignerV1::authorization(std::int64_t expiration, std::string_view signature,
                                    qel_platform::UtcDateTime at, std::string_view region) const {
  std::string out =
      fmt::format("QEL-HMAC-SHA256 expiration={},signame=,signature={}", expiration, signature);
  if (!access_key_.empty())
    out += fmt::format(",credentials={}/{}/{}/qel/sig_request", access_key_,
                       qel_platform::format_date_stamp(at), region);
  return out;
}

Result<void> SignerImpl::sign_header_parts(http::HttpMethod method, std::string_view bucket,
                                           std::string_view key, common::TextMap& header,
                                           const std::optional<common::TextMap>& query,
                                           const config::ConfigHolder& config,
                                           qel_platform::UtcDateTime now) const {
  const SignerV1* s = v1();
  if (!s) return {};
  if (!s->security_token().empty())
    header.insert(std::string(SECURITY_TOKEN_HEADER), s->security_token());
  const Pairs headers = SignerV1::get_signed_headers(header);
  const Pairs q = SignerV1::get_signed_query(query);
  const std::int64_t expiration = now.seconds + 3600;
  auto sig = s->do_sign(qel_platform::to_string(method), resource_path(bucket, key), "", headers, q,
                        expiration);
  if (!sig) return std::unexpected(std::move(sig.error()));
  header.insert(std::string(SIGNATURE_HEADER),
                s->authorization(expiration, *sig, now, config.region));
  return {};
}

Result<void> SignerImpl::sign_copy_parts(http::HttpMethod method, common::TextMap& header,
                                         const config::ConfigHolder& config,
                                         std::string_view copy_source,
                                         qel_platform::UtcDateTime now) const {
  const SignerV1* s = v1();
  if (!s) return {};
  const std::int64_t expiration = now.seconds + 3600;
  auto sig = s->do_sign(qel_platform::to_string(method), copy_source, "", {}, {}, expiration);
  if (!sig) return std::unexpected(std::move(sig.error()));
  header.insert(std::string(COPY_SIGNATURE_HEADER),
                s->authorization(expiration, *sig, now, config.region));
  return {};
}

std::shared_ptr<const SignerImpl> create_signer(const credential::Credentials& credentials) {
  return std::visit(
      [](const auto& c) -> std::shared_ptr<const SignerImpl> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, credential::AnonymousCredentials>) {
          return std::make_shared<const SignerImpl>(AnonymousSigner{});
        } else if constexpr (std::is_same_v<C, credential::TokenCredentials>) {
          return std::make_shared<const SignerImpl>(
              SignerV1(c.access_key, c.secret_key, c.security_token));
        } else {
          return std::make_shared<const SignerImpl>(SignerV1(c.access_key, c.secret_key, ""));
        }
      },
      credentials);
}

}  // namespace morv_qel_sdk::signer
