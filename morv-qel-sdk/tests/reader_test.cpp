// Body streams: in-memory bodies, the length cut, CRC-64 publication and pacing of the wrapping
// reader (fake clock and recorded waits), and local files in both reading modes.
#include "morv_qel_sdk/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <qel_platform/crc64.hpp>

#include "test_support.hpp"

using namespace morv_qel_sdk;
using namespace std::chrono_literals;
using morv_test::run;
using reader::Bytes;

namespace {

// What one full read of a body gave: the chunks in order, plus the failure if it stopped on one.
// Chunks read before a failure are kept, and an unset error means a normal end.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<reader::IoError> error;
  std::string all() const {
    std::string s;
    for (auto& c : chunks) s += c;
    return s;
  }
};

// Pulls until the end or a failure (bounded, so a reader that never ends fails the test).
template <class R>
asio::awaitable<Drained> drain_async(R& r) {
  Drained d;
  for (int i = 0; i < 100000; ++i) {
    // A pull has three outcomes: an error, an empty optional for the end, or a chunk. A chunk of
    // zero bytes is still a chunk, so "ab", "", "cde" gives three entries and does not stop at the
    // second.
    auto c = co_await r.next();
    if (!c) {
      d.error = c.error();
      co_return d;
    }
    if (!*c) co_return d;
    d.chunks.push_back((*c)->to_string());
  }
  ADD_FAILURE() << "body never ended";
  co_return d;
}

// Takes the reader by reference, so a test can look at it or pull again once the drain is over.
template <class R>
Drained drain(R& r) {
  return run(drain_async(r));
}

// Copies every part into its own buffer, so each use count starts at 1 and a higher count shows
// that a reader shares it.
std::vector<Bytes> chunks_of(std::initializer_list<std::string> parts) {
  std::vector<Bytes> v;
  for (auto& p : parts) v.push_back(Bytes::copy_from(p));
  return v;
}

// An inner body that counts its pulls.
class CountingBody final : public reader::BodyStream {
 public:
  CountingBody(std::vector<std::string> parts, std::optional<std::string> fail = std::nullopt)
      : parts_(std::move(parts)), fail_(std::move(fail)) {}
  asio::awaitable<reader::ChunkResult> next() override {
    // Counted before the outcome is known, so the pull that meets the end or the failure counts
    // too: one part read to the end makes 2 pulls.
    ++pulls;
    if (i_ < parts_.size()) co_return std::optional<Bytes>(Bytes::copy_from(parts_[i_++]));
    // The failure comes after the parts run out and repeats on later pulls; without one the body
    // ends normally.
    if (fail_) co_return std::unexpected(reader::IoError{reader::IoError::Kind::Other, *fail_});
    co_return std::optional<Bytes>{};
  }
  int pulls = 0;

 private:
  std::vector<std::string> parts_;
  std::size_t i_ = 0;
  std::optional<std::string> fail_;
};

TEST(InMemoryBodies, ChunksSharedAndCounted) {
  auto one = Bytes::copy_from("hello");
  auto v = reader::new_vec_reader(one);
  EXPECT_EQ(v.size(), 5u);
  auto d = drain(v);
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(one.use_count(), 1);  // handed out and released, never copied

  auto list = chunks_of({"ab", "", "cde"});
  auto l = reader::new_with_bytes_list(list);
  EXPECT_EQ(l.size(), 5u);
  EXPECT_EQ(list[0].use_count(), 2);  // shared with the reader
  EXPECT_EQ(drain(l).chunks, (std::vector<std::string>{"ab", "", "cde"}));

  // A source that ends before its declared size.
  reader::InternalReader<reader::StreamVec> short_body(reader::StreamVec(Bytes::copy_from("abc")),
                                                       10);
  // Three bytes arrive against a declared ten, so the end turns into an error. This reader reports
  // it as Other, while the wrapping reader tested below uses UnexpectedEof.
  auto s = drain(short_body);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->kind, reader::IoError::Kind::Other);
  EXPECT_EQ(s.error->message, "premature end, expected 10, actual 3");
}

using Wrapped = reader::MultifunctionalReader<std::shared_ptr<CountingBody>>;

TEST(MultifunctionalReader, LengthCutAndCrc) {
  // One body and what the wrapper must make of it. An expected length of -1 means unknown, limit
  // switches the cut on, and pulls counts calls to the inner body, including one that meets its
  // end.
  struct Case {
    std::vector<std::string> parts;
    std::int64_t expected;
    bool limit;
    std::optional<std::uint64_t> init;
    std::vector<std::string> want;
    std::optional<std::string> error;
    int pulls;
  };
  // In the first case 5 of 12 bytes are taken, so 7 of the next 10 pass and the inner body is not
  // pulled a third time. With length 0 it is not pulled at all. With length -1 the end must be
  // seen, which makes 4 pulls for 3 chunks.
  const Case cases[] = {
      {{"12345", "abcdefghij"}, 12, true, std::nullopt, {"12345", "abcdefg"}, std::nullopt, 2},
      {{"abc"}, 0, true, std::nullopt, {}, std::nullopt, 0},
      {{"abcdefgh"},
       12,
       true,
       std::nullopt,
       {"abcdefgh"},
       "premature end, expected 12, actual 8",
       2},
      {{"abc", "", "def"}, -1, true, std::nullopt, {"abc", "", "def"}, std::nullopt, 4},
      {{"abcdef"}, 3, false, std::nullopt, {"abcdef"}, std::nullopt, 2},  // no limit: nothing cut
      {{"tail"}, 4, true, 77, {"tail"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<CountingBody>(c.parts);
    // Zero stands for "nothing published yet", the state in which the reader may store its CRC.
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    Wrapped r(inner, cell, c.expected, c.limit);
    r.set_init_crc64(c.init);
    auto d = drain(r);
    EXPECT_EQ(d.chunks, c.want) << c.expected;
    if (c.error) {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->message, *c.error);
      EXPECT_EQ(d.error->kind, reader::IoError::Kind::UnexpectedEof);
      // A short body has no CRC or pull count to compare, so the remaining checks are for bodies
      // that ended normally.
      continue;
    }
    EXPECT_FALSE(d.error);
    EXPECT_EQ(inner->pulls, c.pulls) << c.expected;
    const std::uint64_t body = qel_platform::crc64(d.all());
    // An initial CRC covers bytes that came before this body, so the published value is that of
    // both joined: 77 combined with the CRC of "tail" over 4 bytes.
    const std::uint64_t want =
        c.init ? qel_platform::crc64_combine(*c.init, body, d.all().size()) : body;
    EXPECT_EQ(cell->load(), want) << c.expected;
    // Finished with the limit on: every further pull is the end.
    if (c.limit) {
      auto more = run(r.next());
      EXPECT_TRUE(more && !*more);
    }
  }
  // Expected length 0 with an initial CRC publishes the initial CRC.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  Wrapped zero(std::make_shared<CountingBody>(std::vector<std::string>{"x"}), cell, 0, true);
  zero.set_init_crc64(99);
  EXPECT_TRUE(drain(zero).chunks.empty());
  EXPECT_EQ(cell->load(), 99u);
  // A value once published stays (compare-and-set from 0).
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(5);
  Wrapped later(std::make_shared<CountingBody>(std::vector<std::string>{"abc"}), taken, -1, false);
  drain(later);
  EXPECT_EQ(taken->load(), 5u);
  // Inner failures pass through unchanged.
  Wrapped failing(std::make_shared<CountingBody>(std::vector<std::string>{"a"}, "reset by peer"),
                  nullptr, -1, true);
  // The kind must stay Other: with length -1 the wrapper has no length to miss, so the error can
  // only be the inner one. The missing CRC cell must not matter either.
  auto f = drain(failing);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->message, "reset by peer");
  EXPECT_EQ(f.error->kind, reader::IoError::Kind::Other);
}

TEST(MultifunctionalReader, PacingWaitsOnTheLimiterClock) {
  // The limiter and the sleeper share this fake clock by reference. A wait moves it forward, which
  // is what lets tokens build up; if it stood still, the pull would retry until its attempts ran
  // out.
  std::int64_t now_ms = 1'000'000;
  auto limiter = std::make_shared<common::RateLimiter>(
      1000, 1000, [&now_ms] { return qel_platform::UtcDateTime::from_unix_millis(now_ms); });
  std::vector<std::chrono::milliseconds> waits;
  // Holds references to waits and now_ms, so both must outlive every reader given this sleeper.
  reader::Sleeper sleeper = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    waits.push_back(d);
    now_ms += d.count();
    co_return;
  };
  auto inner = std::make_shared<CountingBody>(
      std::vector<std::string>{std::string(500, 'a'), "", std::string(300, 'b')});
  Wrapped r(inner, nullptr, -1, false, sleeper);
  r.set_rate_limiter(limiter);
  auto d = drain(r);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.all().size(), 800u);
  // 500 bytes from 0 tokens: one wait of 500 ms; the empty chunk never waits; 300 more: 297
  // missing.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 298ms}));

  // A chunk above the capacity: 30 waits are allowed, the 31st fails.
  waits.clear();
  // 5000 bytes can never fit into a capacity of 1000, however long the waits, so the pull has to
  // give up and not loop for ever.
  auto big = std::make_shared<CountingBody>(std::vector<std::string>{std::string(5000, 'x')});
  Wrapped never(big, nullptr, -1, false, sleeper);
  never.set_rate_limiter(limiter);
  auto n = drain(never);
  ASSERT_TRUE(n.error);
  EXPECT_EQ(n.error->message, "exceeded max acquire times");
  EXPECT_EQ(n.error->kind, reader::IoError::Kind::Other);
  EXPECT_EQ(waits.size(), 30u);
}

// ------------------------------------------------------------------- files --

class FileReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("morv-reader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, std::size_t size) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a reader opens it.
    std::ofstream(p, std::ios::binary) << pattern(size);
    return p.string();
  }
  // Repeats a to z by position. As 8192 is not a multiple of 26, the second chunk starts at "c"
  // and the third at "e", so a lost or swapped chunk shows up in the comparison.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  // Opens in the mode under test, true being the blocking one, and goes through the plain factory
  // or the one with an offset, so both get covered.
  Result<reader::FileReader> open(const std::string& path,
                                  std::optional<std::int64_t> offset = std::nullopt) {
    if (offset) return run(reader::FileReader::new_with_offset_and_mode(path, *offset, GetParam()));
    return run(reader::FileReader::new_with_mode(path, GetParam()));
  }
  std::filesystem::path dir_;
};

TEST_P(FileReaderTest, ChunksOffsetsAndErrors) {
  const auto path = file("f", 20000);
  auto r = open(path);
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(r->limit(), 20000u);
  auto d = drain(*r);
  ASSERT_FALSE(d.error);
  std::vector<std::size_t> sizes;
  for (auto& c : d.chunks) sizes.push_back(c.size());
  // 20000 bytes split into two full chunks of 8192 and a rest of 3616, the same in both modes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
  EXPECT_EQ(d.all(), pattern(20000));

  auto mid = open(path, 19990);
  ASSERT_TRUE(mid);
  EXPECT_EQ(drain(*mid).all(), pattern(20000).substr(19990));
  // An offset equal to the size is valid and gives an empty body that ends without error; one byte
  // further is refused when opening.
  auto at_end = open(path, 20000);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->limit(), 0u);
  auto e = drain(*at_end);
  EXPECT_TRUE(e.chunks.empty() && !e.error);

  EXPECT_EQ(open(path, 20001).error().error(), "message: offset exceeds file size");
  EXPECT_EQ(open(path, -1).error().error(), "message: invalid offset for file stream");
  auto missing = open((dir_ / "none").string(), -1);  // opened first: the missing file is reported
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client()->message, "open file error");
  EXPECT_EQ(missing.error().client()->cause->kind(), GenericError::Kind::IoError);
  EXPECT_EQ(missing.error().client()->cause->text(), "No such file or directory");
}

TEST_P(FileReaderTest, TruncatedAndGrownFiles) {
  const auto path = file("t", 10000);
  auto r = open(path);
  ASSERT_TRUE(r);
  // The size was taken at opening, so a file cut down afterwards must be reported as ending early
  // in both modes, not passed off as a complete body.
  std::filesystem::resize_file(path, 9000);
  auto d = drain(*r);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, reader::IoError::Kind::UnexpectedEof);
  EXPECT_EQ(d.error->message, "premature end, expected 10000, actual 9000");

  const auto grow = file("g", 100);
  auto g = open(grow);
  ASSERT_TRUE(g);
  // Append mode keeps the first 100 bytes; the file then holds 104, while the reader was opened at
  // 100.
  std::ofstream(grow, std::ios::binary | std::ios::app) << "MORE";
  auto gd = drain(*g);
  ASSERT_FALSE(gd.error);
  // The blocking mode stops at the size seen at opening; the other reads on to the end.
  EXPECT_EQ(gd.all(), GetParam() ? pattern(100) : pattern(100) + "MORE");
}

INSTANTIATE_TEST_SUITE_P(Modes, FileReaderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocking" : "Streaming"; });

}  // namespace
