#include "orb_qel_sdk/enums.hpp"

#include <algorithm>
#include <utility>

namespace orb_qel_sdk::enumeration {

namespace {

template <class E, std::size_t... I>
constexpr auto enum_table(std::index_sequence<I...>) {
  return std::array<std::pair<std::string_view, E>, sizeof...(I)>{
      std::pair<std::string_view, E>{WireTexts<E>::texts[I], static_cast<E>(I)}...};
}

template <class E>
qel_platform::json::Status read_wire_enum(qel_platform::json::Reader& r, E& out,
                                          std::string_view name) {
  static constexpr auto table =
      enum_table<E>(std::make_index_sequence<std::size(WireTexts<E>::texts)>{});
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
