// The back-end conformance suite: one set of end-to-end tests of the UniClient slots, run through
// a core client against each back end's local emulator.
//
// Adding a back end to the suite takes one fixture:
//   1. Derive from BackendFixture (below): start the emulator once (EmulatorProcess runs a
//      tests/emulators module as a child process), build a core client for it, name a bucket
//      the client may write to, list the slots the back end refuses with their messages
//      (RefusedSlots; slot names as in the UniClient, options as "slot::option"), and set the
//      BackendTraits in which it differs.
//   2. Add one line for it to conformance_backends() in tests/backends/backends.cpp.
// Every test of the suite then runs once per back end (named BackendConformance/<name>); a test
// of a slot the fixture refuses checks the refusal instead of the main path.
#pragma once

#include <gtest/gtest.h>

#include <emulator_process.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient_core::testing {

// A local service emulator run as a child process (tests/support/emulator_process.hpp).
using qel_test::EmulatorProcess;

// One runtime for every client of the test process (never stopped: emulator clients and
// statics may still complete on it at exit).
inline std::shared_ptr<qel_platform::Runtime> shared_test_runtime() {
  static auto* rt = new std::shared_ptr<qel_platform::Runtime>([] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 2;
    return *qel_platform::Runtime::create(o);
  }());
  return *rt;
}

// Slot (or "slot::option") to the message of its refusal.
using RefusedSlots = std::map<std::string, std::string>;

// Where a back end answers a request of the suite differently from the public cloud, within its
// own rules (the suite checks the public cloud's answer only where the flag is set).
struct BackendTraits {
  // A range text that is no byte range fails before anything is sent.
  bool refuses_malformed_range = true;
  // Completion takes the parts in any order.
  bool sorts_completed_parts = true;
  // A completion without parts fails before anything is sent.
  bool refuses_empty_completion = true;
  // A copy answers the new object's etag.
  bool copy_result_has_etag = true;
  // A batch delete of no keys fails.
  bool refuses_empty_batch_delete = true;
  // A ranged read reports the length of the range as its size (else the object's size).
  bool ranged_get_size_is_range_length = true;
  // A put stores the cache control it is given.
  bool put_keeps_cache_control = true;
};

class BackendFixture {
 public:
  virtual ~BackendFixture() = default;
  // Starts the emulator when it is not running yet; false when it could not be started.
  virtual bool start() = 0;
  // A new core client for the emulator, built as a user builds one (QelClient::with_cloud_type).
  virtual QelResult<QelClient::Ptr> make_client() = 0;
  // The configuration make_client uses, for a test's own variant of it.
  virtual ClientConfig config() const = 0;
  // Scripted faults of the emulator (tests/emulators/base/faults.py); add_fault throws when the
  // emulator refuses one.
  virtual void add_fault(const std::string& json) = 0;
  virtual void clear_faults() = 0;
  // A flat bucket (or space) the client may read and write.
  virtual std::string bucket() const = 0;
  // A name the back end accepts for a new bucket, and the bucket-type text it is created with.
  virtual std::string new_bucket_name() const = 0;
  virtual const RefusedSlots& refused() const = 0;
  virtual BackendTraits traits() const { return {}; }
  // The object's stored bytes as the emulator holds them; none when absent.
  virtual std::optional<std::string> stored_object(const std::string& bucket,
                                                   const std::string& key) = 0;
};

struct BackendParam {
  std::string name;
  BackendFixture* fixture = nullptr;
};

// The back ends the suite runs against (tests/backends/backends.cpp).
std::vector<BackendParam> conformance_backends();

inline std::string backend_param_name(const ::testing::TestParamInfo<BackendParam>& info) {
  return info.param.name;
}

}  // namespace qelnativeclient_core::testing
