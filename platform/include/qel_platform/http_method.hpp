// The engine's method of an SDK's own method enumeration.
#pragma once

#include <type_traits>

#include "qel_platform/http.hpp"

namespace qel_platform {

// Matched by enumerator name: every SDK names its methods Get, Put, Post, Delete and Head.
template <class Method>
  requires std::is_enum_v<Method>
constexpr HttpMethod to_http_method(Method method) noexcept {
  switch (method) {
    case Method::Get:
      return HttpMethod::Get;
    case Method::Put:
      return HttpMethod::Put;
    case Method::Post:
      return HttpMethod::Post;
    case Method::Delete:
      return HttpMethod::Delete;
    case Method::Head:
      return HttpMethod::Head;
  }
  return HttpMethod::Get;
}

}  // namespace qel_platform
