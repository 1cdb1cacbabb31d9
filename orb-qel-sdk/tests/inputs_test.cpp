/*
 * Checks the steps an operation's input goes through before a request exists: the bucket and key
 * rules, the default methods of the input traits, and the trimming done by new_request. TestInput
 * stands in for a real operation and can leave out its bucket or key, which lets
 * check_bucket_and_key be tried on operations that name neither. Errors are compared by message,
 * so the wording and the order of the rules are both fixed here.
 */
#include "orb_qel_sdk/inputs.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "orb_qel_sdk/config.hpp"

using namespace orb_qel_sdk;
using internal::check_bucket;
using internal::check_bucket_and_key;
using internal::Result;

namespace {

constexpr std::string_view kLen = "invalid bucket name, the length must be [3, 63]";
constexpr std::string_view kHyphen =
    "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
constexpr std::string_view kCharset = "invalid bucket name, the character set is illegal";

// Turns the result into text for the tables below: empty means the name passed.
std::string check_message(std::string_view bucket) {
  auto r = check_bucket(bucket);
  return r ? std::string() : r.error().message();
}

// An input with a bucket and optionally a key.
class TestInput : public internal::InputDescriptor {
 public:
  TestInput(std::string op, std::optional<std::string> bucket, std::optional<std::string> key)
      : op_(std::move(op)), bucket_(std::move(bucket)), key_(std::move(key)) {}
  std::string_view operation() const override { return op_; }
  Result<std::string_view> bucket() const override {
    if (!bucket_) return std::unexpected(QelError::client_error("unsupported"));
    return std::string_view(*bucket_);
  }
  // With no key set, this falls back to the base method, which returns an error.
  // check_bucket_and_key must read that error as "this operation has no key" and not as a failure.
  Result<std::string_view> key() const override {
    if (!key_) return InputDescriptor::key();
    return std::string_view(*key_);
  }

 private:
  std::string op_;
  std::optional<std::string> bucket_, key_;
};

}  // namespace

TEST(CheckBucketTest, Rules) {
  // The rules run in the order length, hyphen, character set, and the first one broken gives the
  // message. Length is counted in bytes: 62 letters plus a two-byte character make 64, so that
  // name fails on length before its characters are looked at.
  const std::pair<std::string, std::string_view> cases[] = {
      {"abc", ""},
      {"ab", kLen},
      {"", kLen},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), kLen},
      {"-abc", kHyphen},
      {"abc-", kHyphen},
      {"-ABC", kHyphen},  // hyphen rule before character set
      {"Abc", kCharset},
      {"ab_c", kCharset},
      {"ab c", kCharset},
      {"caf\xC3\xA9", kCharset},
      {"\xE4\xB8\xAD", kCharset},                 // 3 bytes: length fine
      {std::string(62, 'a') + "\xC3\xA9", kLen},  // 64 bytes
      {"a-b-1", ""},
  };
  for (const auto& [bucket, want] : cases) EXPECT_EQ(check_message(bucket), want) << bucket;
}

TEST(CheckBucketTest, ErrorIsPlainClientError) {
  auto r = check_bucket("ab");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_client_error());
  EXPECT_FALSE(r.error().source());
  EXPECT_TRUE(r.error().request_url().empty());
}

TEST(CheckBucketAndKeyTest, Table) {
  struct Case {
    std::optional<std::string> bucket, key;
    bool custom_domain;
    std::string_view want_error;  // empty: passes
  };
  // An empty key fails before the bucket is looked at, so "A" with an empty key reports the object
  // name although the bucket is too short as well. An absent key or bucket is skipped, not treated
  // as empty. A custom domain turns off the bucket rules.
  const Case cases[] = {
      {"photos", "a", false, ""},
      {"photos", " ", false, ""},  // a blank key is fine
      {"photos", "/lead", false, ""},
      {"photos", "", false, "invalid object name"},
      {"A", "", false, "invalid object name"},         // key first
      {" photos\t", "k", false, ""},                   // trimmed before checking
      {"\xE3\x80\x80photos\xC2\xA0", "k", false, ""},  // Unicode white space
      {"AB", "k", false, kLen},
      {"AB", "k", true, ""},                // custom domain: not checked
      {"photos", std::nullopt, false, ""},  // names no key
      {"ab", std::nullopt, false, kLen},
      {std::nullopt, std::nullopt, false, ""},  // ListBuckets
  };
  for (const auto& c : cases) {
    TestInput in("Op", c.bucket, c.key);
    auto r = check_bucket_and_key(in, c.custom_domain);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().error();
      EXPECT_EQ(r->operation, "Op");
      // Trimming is for the check alone: " photos\t" passes as "photos", yet the result carries
      // the text as the caller gave it.
      EXPECT_EQ(r->bucket, c.bucket.value_or(""));  // untrimmed
      EXPECT_EQ(r->key, c.key.value_or(""));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST(InputTraitsTest, DefaultsAndPlaceholder) {
  TestInput in("Op", "b", std::nullopt);
  EXPECT_EQ(in.key().error().message(), "invoke InputDescriptor.key");

  internal::MockAsyncInputTranslator<std::string> mock;
  EXPECT_EQ(mock.operation(), "MockAsyncInputTranslator");
  EXPECT_EQ(mock.bucket().error().message(), "invoke MockAsyncInputTranslator.bucket");
  EXPECT_EQ(mock.key().error().message(), "invoke InputDescriptor.key");
  const config::ConfigHolder cfg;
  EXPECT_EQ(mock.trans(cfg).error().message(), "invoke InputTranslator.trans");

  asio::io_context io;
  auto fut = asio::co_spawn(io, mock.async_trans(cfg), asio::use_future);
  // The coroutine runs only inside run(), on this same thread, so run() has to come before get(),
  // which would otherwise wait forever.
  io.run();
  EXPECT_EQ(fut.get().error().message(), "invoke MockAsyncInputTranslator.trans");
}

TEST(RequestTest, NewRequestTrimsBucketOnly) {
  auto r = internal::new_request<std::string>("PutObject", " \u3000bkt\t", " a key ");
  EXPECT_EQ(r.bucket, "bkt");
  EXPECT_EQ(r.key, " a key ");
  EXPECT_EQ(r.method, http::HttpMethod::Get);
  EXPECT_FALSE(r.query);
  EXPECT_FALSE(r.meta);
  EXPECT_FALSE(r.request_context);
  EXPECT_EQ(r.retry_count, 0);
  EXPECT_FALSE(r.enable_crc);
  // A context with no field set is not stored, so request_context stays empty. One set field, as
  // in the next call, is enough to keep it.
  r.set_request_context({});
  EXPECT_FALSE(r.request_context);
  r.set_request_context({.pre_data_crc64 = 5});
  EXPECT_TRUE(r.request_context);
}

TEST(RequestTest, TrimSpace) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xAFa"
  // would be read as one escape that includes the letter a. White space inside the text, as in "a
  // b", is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xE2\x80\xAF"
       "a b"
       "\xE2\x80\x8A",
       "a b"},  // U+202F, U+200A
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                           // U+200B is not White_Space
      {"a\xC2\x85", "a"},              // U+0085
      {"\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::trim_space(in), want);
}
