// Credentials of an internal SDK client, in their four forms.
#pragma once

#include <string>
#include <variant>

namespace morv_qel_sdk::credential {

// First two-key form: a refresh keeps this form and drops any token.
struct StaticCredentials {
  std::string access_key;
  std::string secret_key;
};
// Second two-key form: a refresh turns it into the three-part form.
struct KeyPairCredentials {
  std::string access_key;
  std::string secret_key;
};
// Three-part form: keys and a security token.
struct TokenCredentials {
  std::string access_key;
  std::string secret_key;
  std::string security_token;
};
// No keys: requests go out unsigned.
struct AnonymousCredentials {};

using Credentials =
    std::variant<StaticCredentials, KeyPairCredentials, TokenCredentials, AnonymousCredentials>;

}  // namespace morv_qel_sdk::credential
