/*
 * Builds an object URL whose query string carries the signature, so it can be used without handing
 * over the secret key. The endpoint is settled first, then headers, then query parameters; the
 * signature is computed over their canonical form, and only then is the URL text assembled. That
 * order matters, because a parameter added after the canonical request is not covered by the
 * signature. If either credential is empty, the function returns early with an unsigned URL.
 */
#include "orb_qel_sdk/presign.hpp"

#include <fmt/format.h>

#include "orb_qel_sdk/inputs.hpp"
#include "orb_qel_sdk/signer.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::auth {

std::expected<PreSignedURLOutput, QelError> pre_signed_url(const config::ConfigHolder& config,
                                                           std::string_view access_key_id,
                                                           std::string_view secret_access_key,
                                                           std::string_view security_token,
                                                           const PreSignedURLInput& input,
                                                           std::optional<DateTime> now) {
  // 1-2. Custom-domain flag and bucket.
  const bool custom = input.is_custom_domain.value_or(config.is_custom_domain);
  const std::string bucket(internal::trim_space(input.bucket));
  // With a custom domain check_bucket is skipped, and the trimmed bucket goes on to the endpoint
  // functions as it is.
  if (!custom) {
    if (auto ok = internal::check_bucket(bucket); !ok) return std::unexpected(ok.error());
  }

  // 3. Alternative endpoint.
  std::string scheme;
  std::string domain;
  // Both strings stay empty when no alternative endpoint is given. The same domain later feeds the
  // signed Host header and the URL, so change them together.
  if (!input.alternative_endpoint.empty()) {
    auto parts = config::ConfigHolder::split_endpoint(input.alternative_endpoint);
    if (!parts) return std::unexpected(parts.error());
    scheme = std::get<0>(*parts);
    domain = std::get<1>(*parts);
  }

  // 4. Without credentials: the plain object URL.
  if (access_key_id.empty() || secret_access_key.empty()) {
    return PreSignedURLOutput{
        config.get_endpoint_with_domain(bucket, input.key, scheme, domain, true, custom), {}};
  }

  // 5. Time and scope.
  const DateAndScope ds = calc_date_and_credential_scope(config.region, now);

  // 6. Headers to sign and send.
  http::HeaderMap header(input.header.begin(), input.header.end());
  // Replaces any entry the caller supplied under HEADER_HOST, so the signed host is the one
  // derived from the endpoint.
  header.insert_or_assign(std::string(HEADER_HOST),
                          config.get_host_with_domain(bucket, domain, custom));

  // 7. Canonical headers.
  const CanonicalHeaders ch = calc_canonical_headers(header, nullptr, input.sign_all_headers);

  // 8. Query parameters.
  std::optional<http::QueryMap> query(std::in_place, input.query.begin(), input.query.end());
  // Zero and negative lifetimes both become 3600.
  const std::int64_t expires = input.expires > 0 ? input.expires : 3600;
  query->insert_or_assign("X-Qel-Algorithm", std::string(ALGORITHM));
  query->insert_or_assign("X-Qel-Credential",
                          fmt::format("{}/{}", access_key_id, ds.credential_scope));
  query->insert_or_assign("X-Qel-Date", ds.date_time);
  query->insert_or_assign("X-Qel-Expires", fmt::format("{}", expires));
  query->insert_or_assign("X-Qel-SignedHeaders", ch.signed_headers);
  if (!security_token.empty())
    query->insert_or_assign("X-Qel-Security-Token", std::string(security_token));

  // 9-10. Canonical request, string to sign, signature.
  const std::string_view payload_hash =
      ch.content_hash ? std::string_view(*ch.content_hash) : "UNSIGNED-PAYLOAD";
  // Needs the X-Qel parameters set above to be in the query already, the security token included,
  // since they are part of what is signed. Without a content hash from the headers, the literal
  // UNSIGNED-PAYLOAD takes its place.
  const std::string canonical_request =
      calc_canonical_request(qel_platform::to_string(input.http_method), query, input.key,
                             ch.canonical_headers, ch.signed_headers, payload_hash);
  const std::string string_to_sign =
      calc_string_to_sign(ds.date_time, ds.credential_scope, canonical_request);
  auto signature = calc_signature(string_to_sign, ds.date, config.region, secret_access_key);
  if (!signature) return std::unexpected(signature.error());
  // Added only now, as the signature cannot cover itself.
  query->insert_or_assign("X-Qel-Signature", std::move(*signature));

  // 11. URL.
  std::string url =
      config.get_endpoint_with_domain(bucket, input.key, scheme, domain, true, custom);
  // The first pair gets '?' and later ones '&', as in ?a=1&b=2. The query always holds at least
  // X-Qel-Algorithm here, so the loop runs.
  char sep = '?';
  for (const auto& [name, value] : *query) {
    url += sep;
    sep = '&';
    url += internal::url_encode_with_safe(name, "");
    url += '=';
    url += value;
  }
  PreSignedURLOutput out;
  out.signed_url = std::move(url);
  out.signed_header.insert(header.begin(), header.end());
  return out;
}

}  // namespace orb_qel_sdk::auth
