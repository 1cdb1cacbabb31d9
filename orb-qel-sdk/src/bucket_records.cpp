// Bucket records.
#include "orb_qel_sdk/bucket_records.hpp"

#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"

namespace orb_qel_sdk::bucket {

namespace json = qel_platform::json;
using http::HttpMethod;
using internal::map_insert;
using internal::Request;
using internal::Result;

namespace {

using internal::new_request;

}  // namespace

Result<Request> HeadBucketInput::trans(const config::ConfigHolder&) const {
  return new_request(operation(), HttpMethod::Head, bucket);
}

Result<Request> DeleteBucketInput::trans(const config::ConfigHolder&) const {
  return new_request(operation(), HttpMethod::Delete, bucket);
}

Result<Request> ListBucketsInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Get, "");
  map_insert(r.header, "x-qel-project-name", project_name);
  if (bucket_type)
    r.header.insert_or_assign("x-qel-bucket-type", std::string(enumeration::as_str(*bucket_type)));
  if (auto s = internal::check_header_texts(r.header); !s)
    return std::unexpected(std::move(s.error()));
  return r;
}

Result<Request> CreateBucketInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Put, bucket);
  auto& h = r.header;
  if (auto s = internal::set_acl_header(
          h, {acl, grant_full_control, grant_read, grant_read_acp, grant_write, grant_write_acp});
      !s)
    return std::unexpected(std::move(s.error()));
  if (storage_class)
    h.insert_or_assign("x-qel-storage-class", std::string(enumeration::as_str(*storage_class)));
  if (az_redundancy)
    h.insert_or_assign("x-qel-az-redundancy", std::string(enumeration::as_str(*az_redundancy)));
  map_insert(h, "x-qel-project-name", project_name);
  map_insert(h, "x-qel-tagging", tagging);
  if (bucket_type)
    h.insert_or_assign("x-qel-bucket-type", std::string(enumeration::as_str(*bucket_type)));
  if (auto s = internal::check_header_texts(h); !s) return std::unexpected(std::move(s.error()));
  return r;
}

GetBucketTypeOutput GetBucketTypeOutput::from_head(HeadBucketOutput head, DateTime expire_time) {
  GetBucketTypeOutput out;
  out.request_info = std::move(head.request_info);
  out.region = std::move(head.region);
  out.project_name = std::move(head.project_name);
  out.expire_time = expire_time;
  out.az_redundancy = head.az_redundancy;
  out.bucket_type = head.bucket_type;
  out.storage_class = head.storage_class;
  return out;
}

json::Status read_json(json::Reader& r, ListedBucket& out) {
  return r.read_record("ListedBucket", {
                                           json::field("CreationDate", out.creation_date),
                                           json::field("Name", out.name),
                                           json::field("Location", out.location),
                                           json::field("ExtranetEndpoint", out.extranet_endpoint),
                                           json::field("IntranetEndpoint", out.intranet_endpoint),
                                           json::field("ProjectName", out.project_name),
                                           json::field("BucketType", out.bucket_type),
                                       });
}

json::Status read_json(json::Reader& r, ListBucketsOutput& out) {
  return r.read_record("ListBucketsOutput",
                       {json::field("Owner", out.owner), json::field("Buckets", out.buckets)});
}

}  // namespace orb_qel_sdk::bucket
