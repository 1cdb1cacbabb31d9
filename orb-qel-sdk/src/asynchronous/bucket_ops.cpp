#include "orb_qel_sdk/asynchronous/bucket_ops.hpp"

#include <random>
#include <utility>

#include "ops_support.hpp"

namespace orb_qel_sdk::asynchronous::internal {

namespace support = ops::support;
using orb_qel_sdk::common::RequestInfo;
using orb_qel_sdk::internal::get_header_value;
using orb_qel_sdk::internal::get_header_value_str;

asio::awaitable<Result<bucket::HeadBucketOutput>> OutputParser<bucket::HeadBucketOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta) {
  const auto headers = support::headers_of(response);
  bucket::HeadBucketOutput out;
  out.region = get_header_value(headers, "x-qel-bucket-region");
  out.project_name = get_header_value(headers, "x-qel-project-name");
  out.storage_class =
      enumeration::storage_class_from(get_header_value_str(headers, "x-qel-storage-class"));
  out.az_redundancy =
      enumeration::az_redundancy_from(get_header_value_str(headers, "x-qel-az-redundancy"));
  out.bucket_type =
      enumeration::bucket_type_from(get_header_value_str(headers, "x-qel-bucket-type"));
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<bucket::ListBucketsOutput>> OutputParser<bucket::ListBucketsOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta) {
  auto out = co_await support::read_json_body<bucket::ListBucketsOutput>(std::move(response));
  if (!out) co_return std::unexpected(std::move(out.error()));
  out->request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<bucket::CreateBucketOutput>> OutputParser<bucket::CreateBucketOutput>::parse(
    Request, HttpResponse response, RequestInfo info, UserMeta) {
  std::string location = get_header_value(support::headers_of(response), "Location");
  co_return bucket::CreateBucketOutput{std::move(info), std::move(location)};
}

asio::awaitable<Result<bucket::DeleteBucketOutput>> OutputParser<bucket::DeleteBucketOutput>::parse(
    Request, HttpResponse, RequestInfo info, UserMeta) {
  co_return bucket::DeleteBucketOutput{std::move(info)};
}

}  // namespace orb_qel_sdk::asynchronous::internal

namespace orb_qel_sdk::asynchronous::ops {

using qel::do_request_common;

asio::awaitable<Result<bucket::HeadBucketOutput>> head_bucket(
    const QelClientImpl& client, const bucket::HeadBucketInput& input) {
  co_return co_await do_request_common<bucket::HeadBucketOutput>(client, input);
}

asio::awaitable<Result<bucket::ListBucketsOutput>> list_buckets(
    const QelClientImpl& client, const bucket::ListBucketsInput& input) {
  co_return co_await do_request_common<bucket::ListBucketsOutput>(client, input);
}

asio::awaitable<Result<bucket::CreateBucketOutput>> create_bucket(
    const QelClientImpl& client, const bucket::CreateBucketInput& input) {
  co_return co_await do_request_common<bucket::CreateBucketOutput>(client, input);
}

asio::awaitable<Result<bucket::DeleteBucketOutput>> delete_bucket(
    const QelClientImpl& client, const bucket::DeleteBucketInput& input) {
  co_return co_await do_request_common<bucket::DeleteBucketOutput>(client, input);
}

// ------------------------------------------------------- bucket-type cache

namespace {

DateTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int draw_extra_minutes() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 4)(gen);
}

const bucket::GetBucketTypeOutput* valid_entry(const qel::BucketTypeCache& cache,
                                               const std::string& name,
                                               const BucketTypeClock& clock) {
  if (cache.entries.empty()) return nullptr;
  auto it = cache.entries.find(name);
  if (it == cache.entries.end()) return nullptr;
  // Valid up to and including the expiry instant.
  if (clock.now() > it->second.expire_time) return nullptr;
  return &it->second;
}

}  // namespace

asio::awaitable<Result<bucket::GetBucketTypeOutput>> get_bucket_type(
    const QelClientImpl& client, const bucket::GetBucketTypeInput& input) {
  static const BucketTypeClock kSystemClock{utc_now, draw_extra_minutes};
  co_return co_await get_bucket_type(client, input, kSystemClock);
}

asio::awaitable<Result<bucket::GetBucketTypeOutput>> get_bucket_type(
    const QelClientImpl& client, const bucket::GetBucketTypeInput& input,
    const BucketTypeClock& clock) {
  // The name is checked as given, whatever the configuration says.
  if (auto ok = orb_qel_sdk::internal::check_bucket(input.bucket); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto& cache = *client.bucket_type_cache;
  {
    auto shared = co_await cache.lock.read();
    if (const auto* hit = valid_entry(cache, input.bucket, clock)) co_return hit->clone();
  }
  // A miss takes the lock exclusively for the whole HeadBucket request, so
  // concurrent misses send one request; another caller may have filled the
  // entry before this one got the lock.
  auto exclusive = co_await cache.lock.write();
  if (const auto* hit = valid_entry(cache, input.bucket, clock)) co_return hit->clone();
  bucket::HeadBucketInput head;
  head.bucket = input.bucket;
  head.generic_input.request_host = input.generic_input.request_host;
  head.generic_input.request_date = input.generic_input.request_date;
  auto answer = co_await head_bucket(client, head);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const DateTime expiry = clock.now() + std::chrono::seconds(600 + 60 * clock.extra_minutes());
  auto record = bucket::GetBucketTypeOutput::from_head(std::move(*answer), expiry);
  cache.entries.insert_or_assign(input.bucket, record.clone());
  co_return record;
}

}  // namespace orb_qel_sdk::asynchronous::ops
