/*
 * Checks when a failed call may be tried again, how long to wait first, and when a slow transfer
 * counts as worth logging. Two small builders make server and client errors, and a table feeds
 * them to check_need_retry together with the attempt number, the limit and the operation name. The
 * other tests look at the operation name sets, the latency rule and the step from a Retry-After
 * number to a duration. The tests share no mutable state, so their order does not matter.
 */
#include "orb_qel_sdk/retry.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace orb_qel_sdk;
using orb_qel_sdk::error::QelServerError;
using Kind = orb_qel_sdk::GenericError::Kind;

namespace {

QelError server(std::int64_t status, common::ResponseHeaderMap header = {}) {
  QelServerError e;
  e.status_code = status;
  e.header = std::move(header);
  return QelError(std::move(e));
}

// Passing nullopt gives a client error with no cause attached, which the table expects to be
// final, unlike one caused by IoError or HttpRequestError.
QelError client(std::optional<Kind> kind) {
  if (!kind) return QelError::client_error("boom");
  return QelError::client_error_with_cause("boom", GenericError(*kind, "why"));
}

}  // namespace

// The attempt must be below the limit: attempt 2 with limit 3 retries, 3 with 3 does not, and a
// limit of 0 or -1 rules retries out. The operation then counts differently per error:
// CreateBucket is final on 408 but retried on 429, while UploadPart is final even on 429.
// PutObjectFromBuffer is retried on 408 where PutObject is not.
TEST(RetryRules, Table) {
  struct Case {
    const char* name;
    QelError error;
    std::int64_t attempt;
    std::int64_t max;
    const char* op;
    // Seconds read from the header, reported apart from the decision: the 429 UploadPart row
    // expects 9 without a retry. The text must be one whole signed 64-bit integer, so "+7" gives
    // 7, while "7s", " 7" and a number one past the maximum give 0 and still retry. Retry-After is
    // looked up before retry-after, and an unreadable value there does not fall back to the second
    // key.
    std::int64_t after;
    bool retry;
  } cases[] = {
      {"503 below limit", server(503), 2, 3, "GetObject", 0, true},
      {"503 at limit", server(503), 3, 3, "GetObject", 0, false},
      {"limit 0", server(503), 0, 0, "GetObject", 0, false},
      {"negative limit", server(500), 0, -1, "GetObject", 0, false},
      {"408 complete", server(408), 0, 3, "CompleteMultipartUpload", 0, false},
      {"408 append", server(408), 0, 3, "AppendObject", 0, false},
      {"408 create bucket", server(408), 0, 3, "CreateBucket", 0, false},
      {"408 get", server(408), 0, 3, "GetObject", 0, true},
      {"408 put stream", server(408), 0, 3, "PutObject", 0, false},
      {"408 put buffer", server(408), 0, 3, "PutObjectFromBuffer", 0, true},
      {"io get", client(Kind::IoError), 0, 3, "GetObject", 0, true},
      {"http get", client(Kind::HttpRequestError), 1, 3, "HeadObject", 0, true},
      {"io rename", client(Kind::IoError), 0, 3, "RenameObject", 0, false},
      {"io upload part stream", client(Kind::HttpRequestError), 0, 3, "UploadPart", 0, false},
      {"io at limit", client(Kind::IoError), 3, 3, "GetObject", 0, false},
      {"json", client(Kind::JsonError), 0, 3, "GetObject", 0, false},
      {"url", client(Kind::UrlParseError), 0, 3, "GetObject", 0, false},
      {"date", client(Kind::DateTimeParseError), 0, 3, "GetObject", 0, false},
      {"default", client(Kind::DefaultError), 0, 3, "GetObject", 0, false},
      {"no cause", client(std::nullopt), 0, 3, "GetObject", 0, false},
      {"429 create bucket", server(429), 0, 3, "CreateBucket", 0, true},
      {"429 complete", server(429), 0, 3, "CompleteMultipartUpload", 0, true},
      {"429 upload part keeps after", server(429, {{"Retry-After", "9"}}), 0, 3, "UploadPart", 9,
       false},
      {"503 after 7", server(503, {{"Retry-After", "7"}}), 0, 3, "GetObject", 7, true},
      {"503 after +7", server(503, {{"Retry-After", "+7"}}), 0, 3, "GetObject", 7, true},
      {"503 after -4", server(503, {{"Retry-After", "-4"}}), 0, 3, "GetObject", -4, true},
      {"503 after 7s", server(503, {{"Retry-After", "7s"}}), 0, 3, "GetObject", 0, true},
      {"503 after blank 7", server(503, {{"Retry-After", " 7"}}), 0, 3, "GetObject", 0, true},
      {"503 after empty", server(503, {{"Retry-After", ""}}), 0, 3, "GetObject", 0, true},
      {"503 after sign only", server(503, {{"Retry-After", "+"}}), 0, 3, "GetObject", 0, true},
      {"503 after +-1", server(503, {{"Retry-After", "+-1"}}), 0, 3, "GetObject", 0, true},
      {"503 after overflow", server(503, {{"Retry-After", "9223372036854775808"}}), 0, 3,
       "GetObject", 0, true},
      {"503 after max", server(503, {{"Retry-After", "9223372036854775807"}}), 0, 3, "GetObject",
       9223372036854775807, true},
      {"503 after min", server(503, {{"Retry-After", "-9223372036854775808"}}), 0, 3, "GetObject",
       std::numeric_limits<std::int64_t>::min(), true},
      {"503 lower-case key", server(503, {{"retry-after", "5"}}), 0, 3, "GetObject", 5, true},
      {"503 other case key", server(503, {{"RETRY-AFTER", "5"}}), 0, 3, "GetObject", 0, true},
      {"503 exact key wins", server(503, {{"Retry-After", "x"}, {"retry-after", "5"}}), 0, 3,
       "GetObject", 0, true},
      {"500 ignores after", server(500, {{"Retry-After", "5"}}), 0, 3, "GetObject", 0, true},
      {"599", server(599), 0, 3, "GetObject", 0, true},
      {"500 stream upload", server(500), 0, 3, "ModifyObject", 0, false},
      {"500 non-idempotent", server(500), 0, 3, "CreateMultipartUpload", 0, true},
      {"499", server(499), 0, 3, "GetObject", 0, false},
      {"404", server(404), 0, 3, "GetObject", 0, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name tells
  // which one failed.
  for (auto& c : cases) {
    auto [after, retry] = internal::check_need_retry(c.error, c.attempt, c.max, c.op);
    EXPECT_EQ(after, c.after) << c.name;
    EXPECT_EQ(retry, c.retry) << c.name;
  }
}

TEST(RetryRules, OperationSets) {
  using namespace orb_qel_sdk::constant;
  EXPECT_TRUE(contains(STREAM_UPLOAD_OPERATIONS, "PutObject"));
  // Names match whole and case-sensitively: the lower-case spelling misses, and
  // PutObjectFromBuffer is not caught through its prefix PutObject.
  EXPECT_FALSE(contains(STREAM_UPLOAD_OPERATIONS, "putobject"));
  EXPECT_FALSE(contains(STREAM_UPLOAD_OPERATIONS, "PutObjectFromBuffer"));
  EXPECT_TRUE(contains(NO_IDEMPOTENT_OPERATIONS, "PutFetchTask"));
  EXPECT_TRUE(contains(NO_IDEMPOTENT_OPERATIONS, "RestoreObject"));
  EXPECT_TRUE(contains(ALL_UPLOAD_OPERATIONS, "ModifyObjectFromFile"));
  EXPECT_FALSE(contains(ALL_UPLOAD_OPERATIONS, "CreateMultipartUpload"));
  EXPECT_FALSE(internal::server_error_retryable("AppendObject"));
  EXPECT_TRUE(internal::server_error_retryable("AppendObjectFromBuffer"));
}

// A hit needs a positive threshold, a positive length and a matching operation; GetObject and
// PutObjectTagging stay out even at 100000. With threshold 100, an elapsed value of 500 is still
// too short and 501 is enough, and the length limit lies between 102399 and 102400.
TEST(RetryRules, HighLatency) {
  struct Case {
    std::int64_t threshold;
    // Wide enough for the last row: 2 to the power of 100 cut down to 64 bits would be 0 and the
    // call would look instant.
    unsigned __int128 elapsed;
    std::int64_t length;
    const char* op;
    bool want;
  } cases[] = {
      {100, 501, 102399, "PutObject", true},
      {100, 501, 102400, "PutObject", false},
      {100, 500, 102399, "PutObject", false},
      {100, 501, -1, "PutObject", false},
      {100, 501, 0, "PutObject", false},
      {100, 501, 1, "GetObjectToFile", true},
      {100, 501, 1, "UploadPartFromFile", true},
      {100, 100000, 1, "GetObject", false},
      {100, 100000, 1, "PutObjectTagging", false},
      {0, 100000, 1, "PutObject", false},
      {-1, 100000, 1, "PutObject", false},
      {100, static_cast<unsigned __int128>(1) << 100, 1, "PutObject", true},
  };
  // The elapsed value is narrowed just for the failure text, because streams have no operator for
  // 128-bit integers; the last row would therefore print 0.
  for (auto& c : cases)
    EXPECT_EQ(internal::exceed_high_latency_log_threshold(c.threshold, c.elapsed, c.length, c.op),
              c.want)
        << c.op << " " << c.length << " " << static_cast<std::uint64_t>(c.elapsed);
}

TEST(RetryRules, RetryAfterDuration) {
  using namespace std::chrono;
  // A server may send a negative number, which becomes no wait at all instead of a negative
  // duration.
  EXPECT_EQ(internal::retry_after_duration(-4), milliseconds(0));
  EXPECT_EQ(internal::retry_after_duration(0), milliseconds(0));
  EXPECT_EQ(internal::retry_after_duration(7), milliseconds(7000));
  // The largest input times 1000 does not fit a 64-bit millisecond count, so the result has to be
  // capped, yet it must stay above one year.
  auto huge = internal::retry_after_duration(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(huge, hours(24 * 365));
  // Converting to the clock's nanoseconds and adding now stays in range.
  auto deadline = steady_clock::now() + duration_cast<nanoseconds>(huge);
  EXPECT_GT(deadline, steady_clock::now());
}
