// Space listing and reading.
#include "ops_support.hpp"
#include "orb_pav_sdk/path.hpp"

namespace orb_pav_sdk {

// ---------------------------------------------------------------- spaces

Result<ListSpacesOutput> Client::list_spaces(ListSpacesInput in) const {
  // The chained call returns an lvalue reference, and build() takes an rvalue, hence the
  // std::move.
  auto path = std::move(PathBuilder(in.instance_id).word("spaces")).build();
  if (!path) co_return std::unexpected(std::move(path.error()));
  QueryPairs q = in.to_query_pairs();
  // With no filter set the request carries no query at all, rather than an empty list of pairs.
  std::optional<QueryPairs> query;
  if (!q.empty()) query = std::move(q);
  co_return co_await do_request_json<ListSpacesOutput>(HttpMethod::Get, std::move(*path),
                                                       std::move(query), std::nullopt);
}

Result<GetSpaceOutput> Client::get_space(std::string instance_id, std::string space_id) const {
  // The space id is checked as one segment, so "." or ".." comes back as a client error and no
  // request is made.
  auto path = std::move(PathBuilder(instance_id).word("spaces").id(space_id)).build();
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await do_request_json<GetSpaceOutput>(HttpMethod::Get, std::move(*path),
                                                     std::nullopt, std::nullopt);
}

}  // namespace orb_pav_sdk
