// The request methods: one enumeration for the HTTP engine and for every SDK's request records.
#pragma once

#include <string_view>

namespace qel_platform {

// In this order (codes 0 to 4).
enum class HttpMethod { Get, Put, Post, Delete, Head };

// The upper-case name the method is sent and signed as.
constexpr std::string_view to_string(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
  }
  return "GET";
}

}  // namespace qel_platform
