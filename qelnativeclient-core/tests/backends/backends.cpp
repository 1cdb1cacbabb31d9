// The back ends of the conformance suite: one line per back-end fixture.
#include "backends/backend_fixture.hpp"
#include "backends/morv/morv_fixture.hpp"
#include "backends/pav/pav_fixture.hpp"
#include "backends/qel/qel_fixture.hpp"

namespace qelnativeclient_core::testing {

std::vector<BackendParam> conformance_backends() {
  return {
      BackendParam{"qel", &qel_fixture()},
      BackendParam{"pav", &pav_fixture()},
      BackendParam{"morv_qel", &morv_fixture()},
  };
}

}  // namespace qelnativeclient_core::testing
