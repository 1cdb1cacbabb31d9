// The bucket operations of the asynchronous client (head, list, create,
// delete) and the bucket-type lookup served from the client's cache.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "orb_qel_sdk/asynchronous/object_ops.hpp"
#include "orb_qel_sdk/bucket_records.hpp"

namespace orb_qel_sdk::asynchronous::ops {

asio::awaitable<Result<bucket::HeadBucketOutput>> head_bucket(const QelClientImpl& client,
                                                              const bucket::HeadBucketInput& input);
asio::awaitable<Result<bucket::ListBucketsOutput>> list_buckets(
    const QelClientImpl& client, const bucket::ListBucketsInput& input);
asio::awaitable<Result<bucket::CreateBucketOutput>> create_bucket(
    const QelClientImpl& client, const bucket::CreateBucketInput& input);
asio::awaitable<Result<bucket::DeleteBucketOutput>> delete_bucket(
    const QelClientImpl& client, const bucket::DeleteBucketInput& input);

// Whether a bucket is flat or hierarchical, with the rest of its HeadBucket
// answer. Answers from the client's cache while the entry is valid (until
// its expiry, inclusive); a miss sends one HeadBucket request under the
// cache's exclusive lock and keeps a successful answer for 10 to 14 whole
// minutes. Failures are not kept.
asio::awaitable<Result<bucket::GetBucketTypeOutput>> get_bucket_type(
    const QelClientImpl& client, const bucket::GetBucketTypeInput& input);

// The lookup's clock (UTC) and its draw of the extra minutes (0 to 4).
struct BucketTypeClock {
  std::function<DateTime()> now;
  std::function<int()> extra_minutes;
};

// The lookup with a given clock and draw (tests of the entry lifetimes).
asio::awaitable<Result<bucket::GetBucketTypeOutput>> get_bucket_type(
    const QelClientImpl& client, const bucket::GetBucketTypeInput& input,
    const BucketTypeClock& clock);

}  // namespace orb_qel_sdk::asynchronous::ops

namespace orb_qel_sdk::asynchronous::internal {

ORB_QEL_OUTPUT_PARSER(bucket::HeadBucketOutput);
ORB_QEL_OUTPUT_PARSER(bucket::ListBucketsOutput);
ORB_QEL_OUTPUT_PARSER(bucket::CreateBucketOutput);
ORB_QEL_OUTPUT_PARSER(bucket::DeleteBucketOutput);

}  // namespace orb_qel_sdk::asynchronous::internal
