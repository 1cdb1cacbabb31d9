// Records of the bucket operations: head, list, create and delete, and the
// result of the client's cached bucket-type lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::bucket {

struct HeadBucketInput {
  common::GenericInput generic_input;
  std::string bucket;

  std::string_view operation() const { return constant::HEAD_BUCKET; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

// The input of the bucket-type lookup; it has no request of its own.
struct GetBucketTypeInput {
  common::GenericInput generic_input;
  std::string bucket;
};

struct DeleteBucketInput {
  common::GenericInput generic_input;
  std::string bucket;

  std::string_view operation() const { return constant::DELETE_BUCKET; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

// Names no bucket: its descriptor answers "unsupported".
struct ListBucketsInput {
  common::GenericInput generic_input;
  std::string project_name;
  std::optional<enumeration::BucketType> bucket_type;

  std::string_view operation() const { return constant::LIST_BUCKETS; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct CreateBucketInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string project_name;
  std::string tagging;
  std::optional<enumeration::AzRedundancyType> az_redundancy;
  std::optional<enumeration::BucketType> bucket_type;
  std::optional<enumeration::ACLType> acl;
  std::optional<enumeration::StorageClassType> storage_class;

  std::string_view operation() const { return constant::CREATE_BUCKET; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct HeadBucketOutput {
  common::RequestInfo request_info;
  std::string region;
  std::string project_name;
  std::optional<enumeration::AzRedundancyType> az_redundancy;
  std::optional<enumeration::BucketType> bucket_type;
  std::optional<enumeration::StorageClassType> storage_class;
};

struct GetBucketTypeOutput {
  common::RequestInfo request_info;
  std::string region;
  std::string project_name;
  DateTime expire_time{};  // until when the lookup keeps this result
  std::optional<enumeration::AzRedundancyType> az_redundancy;
  std::optional<enumeration::BucketType> bucket_type;
  std::optional<enumeration::StorageClassType> storage_class;

  // A HeadBucket answer kept until `expire_time`.
  static GetBucketTypeOutput from_head(HeadBucketOutput head, DateTime expire_time);
  // A deep copy.
  GetBucketTypeOutput clone() const { return *this; }
};

struct ListedBucket {
  std::string creation_date;
  std::string name;
  std::string location;
  std::string extranet_endpoint;
  std::string intranet_endpoint;
  std::string project_name;
  enumeration::BucketType bucket_type = enumeration::BucketType::Fns;

  friend bool operator==(const ListedBucket&, const ListedBucket&) = default;
};

struct ListBucketsOutput {
  common::RequestInfo request_info;
  common::Owner owner;
  std::vector<ListedBucket> buckets;
};

struct CreateBucketOutput {
  common::RequestInfo request_info;
  std::string location;
};

struct DeleteBucketOutput {
  common::RequestInfo request_info;
};

qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedBucket& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListBucketsOutput& out);

}  // namespace orb_qel_sdk::bucket
