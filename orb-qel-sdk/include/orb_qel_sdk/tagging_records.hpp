// Records of the object tagging operations: read, replace and remove the
// tag set of an object or of one of its versions.
#pragma once

#include <string>
#include <string_view>

#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::object {

struct GetObjectTaggingInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;

  std::string_view operation() const { return constant::GET_OBJECT_TAGGING; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct PutObjectTaggingInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  common::TagSet tag_set;

  std::string_view operation() const { return constant::PUT_OBJECT_TAGGING; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct DeleteObjectTaggingInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;

  std::string_view operation() const { return constant::DELETE_OBJECT_TAGGING; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct GetObjectTaggingOutput {
  common::RequestInfo request_info;
  std::string version_id;  // "x-qel-version-id", set by the parser
  common::TagSet tag_set;
};

struct PutObjectTaggingOutput {
  common::RequestInfo request_info;
  std::string version_id;
};

struct DeleteObjectTaggingOutput {
  common::RequestInfo request_info;
  std::string version_id;
};

// The compact JSON of a tag set as a tagging request sends it.
// Fails with "trans json error" when the writer refuses a text.
internal::Result<std::string> tag_set_json(const common::TagSet& tag_set);

qel_platform::json::Status read_json(qel_platform::json::Reader& r, GetObjectTaggingOutput& out);

}  // namespace orb_qel_sdk::object
