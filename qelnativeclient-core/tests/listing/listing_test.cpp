// Listing streams against the object-storage emulator: background pagination, delimiter and
// recursion, distributed selection, close, key files and walks.
#include "qelnativeclient_core/listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "backends/qel/qel_fixture.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const std::deque<QelObject>& objects) {
  std::vector<std::string> keys;
  for (const auto& o : objects) keys.push_back(o.key);
  return keys;
}

// ---------------------------------------------------------------- selection and parsing

TEST(ListingSelection, DistributedInfoAcrossPages) {
  auto page = [](int first, int n) {
    std::vector<QelObject> v;
    for (int i = first; i < first + n; ++i)
      v.push_back(QelObject::create("b", std::to_string(i), 1, "", 0, std::nullopt, "", 7));
    return v;
  };
  SelectionCounters counters{0, 0, 0, 0};
  const DistributedInfo halves{2, 0, 1, 0};
  auto [p1, x1] = pick_objects_by_distributed_info(page(0, 3), {}, halves, counters);
  auto [p2, x2] = pick_objects_by_distributed_info(page(3, 3), {}, halves, counters);
  EXPECT_EQ(keys_of(p1), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(keys_of(p2), (std::vector<std::string>{"4"}));
  EXPECT_FALSE(x1.has_value());
  EXPECT_EQ(counters, (SelectionCounters{6, 3, 0, 0}));

  // the second test counts only entries that passed the first
  SelectionCounters c2{0, 0, 0, 0};
  auto [p3, x3] =
      pick_objects_by_distributed_info(page(0, 10), {}, DistributedInfo{2, 1, 3, 0}, c2);
  EXPECT_EQ(keys_of(p3), (std::vector<std::string>{"1", "7"}));

  // prefixes count apart from objects; without information everything is kept
  SelectionCounters c3{0, 0, 0, 0};
  std::vector<QelCommonPrefix> prefixes{
      {"a/", std::nullopt}, {"b/", std::nullopt}, {"c/", std::nullopt}};
  auto [p4, x4] =
      pick_objects_by_distributed_info(page(0, 1), prefixes, DistributedInfo{2, 1, 1, 0}, c3);
  EXPECT_TRUE(p4.empty());
  EXPECT_EQ(x4, (std::vector<std::string>{"b/"}));
  SelectionCounters c4{0, 0, 0, 0};
  auto [p5, x5] = pick_objects_by_distributed_info(page(0, 2), prefixes, std::nullopt, c4);
  EXPECT_EQ(p5.size(), 2u);
  EXPECT_EQ(x5->size(), 3u);
  EXPECT_EQ(c4, (SelectionCounters{2, 2, 3, 3}));
}

TEST(ListingSelection, UnusableOptionsAreRefused) {
  struct Case {
    ListStreamOptions options;
    const char* message;
  };
  std::vector<Case> cases(4);
  cases[0].options.distributed_info = DistributedInfo{0, 0, 1, 0};
  cases[0].message = "distributed_info modulus must not be 0";
  cases[1].options.distributed_info = DistributedInfo{2, 0, 0, 0};
  cases[1].message = "distributed_info modulus must not be 0";
  cases[2].options.distributed_info = DistributedInfo{-2, 0, 0, 0};
  cases[2].message = "distributed_info modulus must not be 0";
  cases[3].options.list_background_buffer_count = -1;
  cases[3].message = "list_background_buffer_count must not be negative";
  for (const auto& c : cases) {
    auto e = check_list_stream_options(c.options);
    ASSERT_TRUE(e.has_value()) << c.message;
    EXPECT_EQ(e->message(), c.message);
  }
  EXPECT_FALSE(check_list_stream_options(ListStreamOptions{}).has_value());
  // negative values are selections (see NegativeDistributedInfo), not errors
  ListStreamOptions negative;
  negative.distributed_info = DistributedInfo{-2, -1, -3, -1};
  EXPECT_FALSE(check_list_stream_options(negative).has_value());
}

TEST(ListingSelection, KeyFileLines) {
  auto rt = shared_test_runtime();
  const std::pair<const char*, std::pair<const char*, const char*>> good[] = {
      {"  qel://bkt/dir/a.bin \t", {"bkt", "dir/a.bin"}},
      {"bkt/x", {"bkt", "x"}},
      {"qel://bkt", {"bkt", ""}},
      {"qel://bkt/", {"bkt", ""}},
      {"qel://bkt/a//b", {"bkt", "a//b"}},
      {"QEL://bkt/x", {"QEL:", "/bkt/x"}},
      {"\xE3\x80\x80qel://b/k\xC2\xA0", {"b", "k"}},
  };
  for (const auto& [line, expected] : good) {
    auto r = rt->block_on(parse_qel_url(line, nullptr, false));
    ASSERT_TRUE(r && *r) << line;
    EXPECT_EQ((*r)->bucket, expected.first) << line;
    EXPECT_EQ((*r)->key, expected.second) << line;
    EXPECT_EQ((*r)->size, -1);
    EXPECT_EQ((*r)->storage_class, kStorageClassNone);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"qel:///x", "bucket is empty"}, {"qel://", "bucket is empty"}, {"/x", "bucket is empty"},
      {"  \t ", "url is empty"},       {"", "url is empty"},
  };
  for (const auto& [line, message] : bad) {
    auto r = rt->block_on(parse_qel_url(line, nullptr, false));
    ASSERT_TRUE(r && !*r) << line;
    EXPECT_EQ((*r).error().message(), message) << "'" << line << "'";
  }
}

// ---------------------------------------------------------------- against the emulator

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start());
    auto made = qel_fixture().make_client();
    ASSERT_TRUE(made) << made.error().to_string();
    client = *made;
  }
  void TearDown() override {
    if (client) {
      // The bucket is shared with the other suites of the binary: the keys put here go again.
      for (auto key = written.rbegin(); key != written.rend(); ++key)
        (void)client->delete_object(bucket, *key, false);
      client->close(false);
    }
    for (const auto& f : files) fs::remove(f);
  }
  void put(const std::string& key, const std::string& data = "x") {
    written.push_back(key);
    auto r = client->runtime->block_on(client->async_put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), {}, std::nullopt));
    ASSERT_TRUE(r && *r) << key;
  }
  ListStreamPtr list(std::string prefix, std::string delimiter, bool recursive,
                     std::int64_t max_keys, ListStreamOptions options = {}, std::string token = "",
                     std::string start_after = "") {
    return new_list_stream(ListStreamArgs{client->runtime,
                                          client,
                                          bucket,
                                          std::move(prefix),
                                          {std::move(delimiter), recursive},
                                          max_keys,
                                          std::move(token),
                                          std::move(start_after),
                                          options});
  }
  // Every page until the end: (prefix, keys, common prefixes) per page.
  struct Seen {
    std::string prefix;
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> prefixes;
  };
  std::vector<Seen> drain(ListStreamApi& s) {
    std::vector<Seen> pages;
    for (int i = 0; i < 100; ++i) {
      auto page = s.next();
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page || !*page) break;
      pages.push_back(
          {s.current_prefix().value_or("?"), keys_of((*page)->objects), (*page)->common_prefixes});
    }
    return pages;
  }
  std::string file(const std::string& content) {
    auto path = fs::temp_directory_path() /
                ("keys-" + std::to_string(::getpid()) + "-" + std::to_string(files.size()));
    std::ofstream(path, std::ios::binary) << content;
    files.push_back(path);
    return path.string();
  }
  IteratorStreamPtr iterate(std::vector<std::string> paths, std::int64_t max_keys,
                            ListStreamOptions options = {}) {
    return new_iterator_stream(IteratorStreamArgs{
        client->runtime, client, new_multi_file_iterator(client->runtime, std::move(paths)),
        max_keys, options});
  }

  QelClient::Ptr client;
  std::string bucket = qel_fixture().bucket();
  std::vector<fs::path> files;
  std::vector<std::string> written;
};

TEST_F(Listing, FlatPagesWithContinuationTokens) {
  for (int i = 0; i < 5; ++i) put("flat/" + std::to_string(i));
  qel_fixture().reset_journal();
  auto s = list("flat/", "", true, 2);
  EXPECT_EQ(qel_fixture().journal(), "[]") << "nothing is listed before the first next";
  EXPECT_FALSE(s->current_prefix());
  EXPECT_FALSE(s->current_continuation_token());

  auto first = s->next();
  ASSERT_TRUE(first && *first) << first.error().to_string();
  EXPECT_EQ(keys_of((*first)->objects), (std::vector<std::string>{"flat/0", "flat/1"}));
  EXPECT_FALSE((*first)->common_prefixes.has_value());
  EXPECT_FALSE((*first)->read_streams.has_value());
  EXPECT_EQ(s->current_prefix(), "flat/");
  EXPECT_EQ(s->current_continuation_token(), "");
  auto second = s->next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(keys_of((*second)->objects), (std::vector<std::string>{"flat/2", "flat/3"}));
  EXPECT_FALSE(s->current_continuation_token().value_or("").empty());
  auto third = s->next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(keys_of((*third)->objects), (std::vector<std::string>{"flat/4"}));
  for (int i = 0; i < 2; ++i) {
    auto end = s->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }

  // an empty prefix: one empty page, then the end
  auto none = list("nothing-here/", "", false, 10);
  auto empty = none->next();
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->objects.empty());
  EXPECT_FALSE((*empty)->common_prefixes.has_value());
  EXPECT_FALSE(none->next()->has_value());

  // start-after and a starting continuation token are honoured
  auto after = list("flat/", "", false, 100, {}, "", "flat/2");
  auto pages = drain(*after);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].keys, (std::vector<std::string>{"flat/3", "flat/4"}));
}

TEST_F(Listing, DelimiterAndBreadthFirstRecursion) {
  for (const char* k : {"t/a", "t/x/b", "t/x/y/c", "t/z/d", "t/z/e"}) put(k);
  auto shallow = list("t/", "/", false, 100);
  auto pages = drain(*shallow);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].keys, std::vector<std::string>{"t/a"});
  EXPECT_EQ(pages[0].prefixes, (std::vector<std::string>{"t/x/", "t/z/"}));

  auto deep = list("t/", "/", true, 100);
  pages = drain(*deep);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].prefix, "t/");
  EXPECT_EQ(pages[1].prefix, "t/x/");
  EXPECT_EQ(pages[1].keys, std::vector<std::string>{"t/x/b"});
  EXPECT_EQ(pages[1].prefixes, std::vector<std::string>{"t/x/y/"});
  EXPECT_EQ(pages[2].prefix, "t/z/");
  EXPECT_EQ(pages[2].keys, (std::vector<std::string>{"t/z/d", "t/z/e"}));
  EXPECT_FALSE(pages[2].prefixes.has_value());
  EXPECT_EQ(pages[3].prefix, "t/x/y/");
  EXPECT_EQ(pages[3].keys, std::vector<std::string>{"t/x/y/c"});

  // recursion without a delimiter is a flat listing
  auto flat = list("t/", "", true, 100);
  pages = drain(*flat);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].keys.size(), 5u);
  EXPECT_FALSE(pages[0].prefixes.has_value());
}

TEST_F(Listing, DistributedSelectionOverPages) {
  for (int i = 0; i < 10; ++i) put("d/" + std::to_string(i));
  ListStreamOptions options;
  options.distributed_info = DistributedInfo{2, 1, 3, 0};
  auto s = list("d/", "", false, 3, options);
  std::vector<std::string> keys;
  for (const auto& p : drain(*s)) keys.insert(keys.end(), p.keys.begin(), p.keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"d/1", "d/7"}));

  // every (b, d) share together selects each key once
  std::vector<std::string> all;
  for (int b = 0; b < 2; ++b) {
    for (int d = 0; d < 2; ++d) {
      options.distributed_info = DistributedInfo{2, b, 2, d};
      auto part = list("d/", "", false, 4, options);
      for (const auto& p : drain(*part)) all.insert(all.end(), p.keys.begin(), p.keys.end());
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());

  // a zero modulus is refused before anything is listed
  qel_fixture().reset_journal();
  options.distributed_info = DistributedInfo{0, 0, 1, 0};
  auto refused = list("d/", "", false, 3, options);
  for (int i = 0; i < 2; ++i) {
    auto r = refused->next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "distributed_info modulus must not be 0");
  }
  EXPECT_EQ(qel_fixture().journal(), "[]");
}

// A negative modulus acts as its absolute value, a negative remainder matches nothing; the same
// for listed pages and for key files.
TEST_F(Listing, NegativeDistributedInfo) {
  std::string lines;
  for (int i = 0; i < 10; ++i) {
    put("n/" + std::to_string(i));
    lines += "qel://" + bucket + "/n/" + std::to_string(i) + "\n";
  }
  const std::string key_file = file(lines);
  struct Case {
    DistributedInfo info;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{-2, 1, 3, 0}, {"n/1", "n/7"}},
      {{2, 1, -3, 0}, {"n/1", "n/7"}},
      {{-2, 0, -1, 0}, {"n/0", "n/2", "n/4", "n/6", "n/8"}},
      {{std::numeric_limits<std::int64_t>::min(), 3, 1, 0}, {"n/3"}},
      {{-2, -1, 1, 0}, {}},
      {{2, 0, 3, -1}, {}},
  };
  for (const auto& c : cases) {
    const auto [a, b, m, d] = c.info;
    SCOPED_TRACE(::testing::Message() << a << ", " << b << ", " << m << ", " << d);
    ListStreamOptions options;
    options.distributed_info = c.info;
    std::vector<std::string> listed;
    for (const auto& p : drain(*list("n/", "", false, 3, options)))
      listed.insert(listed.end(), p.keys.begin(), p.keys.end());
    EXPECT_EQ(listed, c.keys);

    auto it = iterate({key_file}, 4, options);
    std::vector<std::string> from_file;
    for (int i = 0; i < 20; ++i) {
      auto page = it->next();
      ASSERT_TRUE(page) << page.error().to_string();
      if (!*page) break;
      for (const auto& o : (*page)->objects) from_file.push_back(o.key);
    }
    EXPECT_EQ(from_file, c.keys);
  }
}

TEST_F(Listing, CloseBeforeAndDuringListing) {
  auto early = list("c/", "", false, 1);
  early->close();
  early->close();
  auto r = early->next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ListStream is closed");

  for (int i = 0; i < 8; ++i) put("c/" + std::to_string(i));
  ListStreamOptions one;
  one.list_background_buffer_count = 1;
  auto s = list("c/", "", false, 1, one);
  auto first = s->next();
  ASSERT_TRUE(first && *first);
  s->close();  // waits for the lister, which stops at its next send
  int queued = 0;
  for (;;) {
    auto page = s->next();
    if (!page) {
      EXPECT_EQ(page.error().message(), "no next page error");
      break;
    }
    ASSERT_TRUE(page->has_value()) << "the end must follow the error";
    ++queued;
    ASSERT_LE(queued, 2);
  }
  EXPECT_FALSE(s->next()->has_value());
  EXPECT_FALSE(s->next()->has_value());
}

TEST_F(Listing, FailureIsRepeated) {
  auto s = new_list_stream(ListStreamArgs{
      client->runtime, client, "no-such-bucket", "", {"", false}, 10, "", "", ListStreamOptions{}});
  auto first = s->next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_server_error());
  auto again = s->next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), first.error().to_string());
  EXPECT_EQ(s->current_prefix(), "");
}

TEST_F(Listing, KeyFilesWithHeadsSelectionAndErrors) {
  put("k/a", "1");
  put("k/b", "22");
  put("k/c", "333");
  const std::string f1 = file("qel://" + bucket + "/k/a\r\n" + bucket + "/k/b\n");
  const std::string f2 =
      file("  qel://" + bucket + "/k/c  \r\nqel://" + bucket + "/k/a");  // no LF at the end
  auto s = iterate({f1, f2}, 2);
  auto p1 = s->next();
  ASSERT_TRUE(p1 && *p1) << p1.error().to_string();
  ASSERT_EQ((*p1)->objects.size(), 2u);
  EXPECT_EQ((*p1)->objects[0].key, "k/a");
  EXPECT_EQ((*p1)->objects[0].size, 1);  // headed
  EXPECT_EQ((*p1)->objects[1].size, 2);
  EXPECT_FALSE((*p1)->read_streams.has_value());
  auto p2 = s->next();
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ(keys_of((*p2)->objects), (std::vector<std::string>{"k/c", "k/a"}));
  auto p3 = s->next();  // the count was a multiple of the page size: an empty last page
  ASSERT_TRUE(p3 && *p3);
  EXPECT_TRUE((*p3)->objects.empty());
  EXPECT_FALSE(s->next()->has_value());
  s->close();
  auto closed = s->next();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "UrlStream is closed");

  // (2, 1, 1, 0) takes every second line across files; a blank line not selected is skipped
  ListStreamOptions options;
  options.distributed_info = DistributedInfo{2, 1, 1, 0};
  auto share =
      iterate({file(bucket + "/k/a\n" + bucket + "/k/b\n\n"), file(bucket + "/k/c\n")}, 0, options);
  auto only = share->next();
  ASSERT_TRUE(only && *only) << only.error().to_string();
  EXPECT_EQ(keys_of((*only)->objects), (std::vector<std::string>{"k/b", "k/c"}));

  // a blank line ends the listing after the pages before it; its page is lost
  auto broken = iterate(
      {file(bucket + "/k/a\n" + bucket + "/k/b\n" + bucket + "/k/c\n   \n" + bucket + "/k/a\n")},
      2);
  auto ok = broken->next();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->objects.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto bad = broken->next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "url is empty");
  }

  // a missing object fails the head; a missing file is an error item
  auto missing = iterate({file(bucket + "/k/none\n")}, 10);
  auto m = missing->next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is_server_error());
  auto no_file = iterate({"/nonexistent/keys.txt"}, 10);
  EXPECT_FALSE(no_file->next());

  // bytes that are not UTF-8 end the listing with the line reader's error
  auto not_text = iterate({file(bucket + "/k/a\n" + bucket + "/k/\xFF\xFE\n")}, 10);
  auto nt = not_text->next();
  ASSERT_FALSE(nt);
  EXPECT_EQ(nt.error().message(), "Unable to decode input as UTF8");

  // no files at all: an empty page, then the end
  auto nothing = iterate({}, 10);
  auto e = nothing->next();
  ASSERT_TRUE(e && *e);
  EXPECT_TRUE((*e)->objects.empty());
  EXPECT_FALSE(nothing->next()->has_value());
}

TEST_F(Listing, WalkDepth) {
  for (const char* k : {"w/a", "w/dir/", "w/dir/b", "w/dir/sub/c", "w/other/d"}) put(k);
  auto steps = [&](std::optional<std::int64_t> depth) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    auto walk = new_walk_stream(client, bucket, "w/", 1, depth);
    for (int i = 0; i < 50; ++i) {
      auto step = walk->next();
      EXPECT_TRUE(step) << step.error().to_string();
      if (!step || !*step) break;
      out.emplace_back((*step)->prefix, keys_of((*step)->objects));
    }
    EXPECT_FALSE(walk->next()->has_value());
    walk->close();
    return out;
  };
  // depth 1: every page of the starting prefix (pages of one key each), nothing below
  auto one = steps(1);
  ASSERT_FALSE(one.empty());
  for (const auto& [prefix, keys] : one) EXPECT_EQ(prefix, "w/");
  std::vector<std::string> all;
  for (const auto& [prefix, keys] : steps(std::nullopt))
    all.insert(all.end(), keys.begin(), keys.end());
  // folder markers are left out
  EXPECT_EQ(all, (std::vector<std::string>{"w/a", "w/dir/b", "w/other/d", "w/dir/sub/c"}));
  auto two = steps(2);
  std::set<std::string> prefixes;
  for (const auto& [prefix, keys] : two) prefixes.insert(prefix);
  EXPECT_EQ(prefixes, (std::set<std::string>{"w/", "w/dir/"}));
  // a walk of depth 0 lists one page, drops it and ends
  auto none = WalkStream(
      new_list_stream(ListStreamArgs{
          client->runtime, client, bucket, "w/", {"/", true}, 1, "", "", ListStreamOptions{}}),
      client->runtime, 0);
  auto nothing = none.next();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(none.next()->has_value());
  none.close();
}

}  // namespace
}  // namespace qelnativeclient_core::testing
