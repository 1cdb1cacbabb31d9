// Listing pages that name what the listing of their prefix cannot hold: the check every page
// passes, and what the lister, the walk and the folder delete do with such pages (a scripted back
// end answers the listings).
#include <gtest/gtest.h>

#include <map>

#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::testing {
namespace {

QelObject object(const std::string& key) {
  return QelObject::create("b", key, 1, "e", 0, std::nullopt, "", kStorageClassNone);
}

ObjectList page_of(std::vector<std::string> keys, std::vector<std::string> prefixes,
                   std::string next_token = "") {
  ObjectList page;
  for (auto& k : keys) page.objects.push_back(object(k));
  for (auto& p : prefixes) page.common_prefixes.push_back(QelCommonPrefix{p, std::nullopt});
  page.is_truncated = !next_token.empty();
  page.next_continuation_token = std::move(next_token);
  return page;
}

TEST(ListedPage, EntriesOutsideThePrefixAreErrors) {
  struct Case {
    std::string prefix;
    std::string delimiter;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    std::optional<std::string> stray;  // the entry the error names; none: the page is good
  };
  const std::nullopt_t good = std::nullopt;
  const Case cases[] = {
      // keys start with the prefix; the folder's own marker is one of them
      {"a/", "", {"a/", "a/x", "a/y/z"}, {}, good},
      {"", "", {"x", "zzz/other"}, {}, good},
      {"a/", "", {"a/x", "zzz/other"}, {}, "zzz/other"},
      {"a/", "/", {"b"}, {}, "b"},
      // a common prefix is one folder level below the prefix
      {"a/", "/", {}, {"a/b/", "a/c/"}, good},
      {"", "/", {}, {"a/", "/"}, good},
      {"b/", "/", {}, {"b//"}, good},
      {"ab", "/", {}, {"ab/", "abc/"}, good},
      {"p", "--", {}, {"px--", "p-x--"}, good},
      {"a/", "/", {}, {"a/b/", "a/"}, "a/"},
      {"a/", "/", {}, {""}, ""},
      {"a/", "/", {}, {"zzz/"}, "zzz/"},
      {"a/", "/", {}, {"a/b/c/"}, "a/b/c/"},
      {"a/", "/", {}, {"a/b"}, "a/b"},
      {"", "/", {}, {"b//"}, "b//"},
      {"p", "--", {}, {"p--x--"}, "p--x--"},
      // without a delimiter only a strict extension of the prefix is asked for
      {"a/", "", {}, {"a/b/c/"}, good},
      {"a/", "", {}, {"a/"}, "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "' delimiter '" + c.delimiter + "'");
    const auto e = check_listed_page("bkt", c.prefix, c.delimiter, page_of(c.keys, c.prefixes));
    if (!c.stray) {
      EXPECT_FALSE(e.has_value()) << e->message();
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_client_error());
    EXPECT_NE(e->message().find("\"" + *c.stray + "\""), std::string::npos) << e->message();
    EXPECT_NE(e->message().find("prefix \"" + c.prefix + "\" in bucket bkt"), std::string::npos)
        << e->message();
  }
}

// A client over a back end whose listings `pages` answers, keyed by prefix and continuation token.
class ListingAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake->list_hook = [this](const std::string& prefix, const std::string&,
                             const std::string& token) {
      auto it = pages.find({prefix, token});
      return it == pages.end() ? ObjectList{} : it->second;
    };
    auto factories = std::make_shared<ClientFactories>();
    factories->backends = {orbinel_qel_backend(
        [this](OrbinelQelArgs) -> QelResult<std::shared_ptr<UniClient>> { return fake; })};
    factories->streams = default_stream_builder();
    ClientConfig config;
    config.runtime = rt;
    InnerOptions inner;
    inner.factories = factories;
    auto c = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    ASSERT_TRUE(c && *c);
    client = **c;
  }
  void TearDown() override {
    if (client) client->close(false);
  }

  // The prefixes of the list requests made so far, in order.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& c : fake->take_calls())
      if (c.op == "list_objects") out.push_back(c.args[1]);
    return out;
  }
  // The prefixes of a walk from `prefix`, and its error (at most 20 steps).
  std::pair<std::vector<std::string>, std::optional<QelError>> walk(const std::string& prefix) {
    auto w = client->walk("b", prefix, 1000, std::nullopt);
    std::vector<std::string> steps;
    for (int i = 0; i < 20; ++i) {
      auto step = w->next();
      if (!step) return {steps, step.error()};
      if (!*step) return {steps, std::nullopt};
      steps.push_back((*step)->prefix);
    }
    ADD_FAILURE() << "the walk did not end";
    return {steps, std::nullopt};
  }

  std::shared_ptr<qel_platform::Runtime> rt = [] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 2;
    return *qel_platform::Runtime::create(o);
  }();
  std::shared_ptr<FakeUniClient> fake = std::make_shared<FakeUniClient>();
  std::map<std::pair<std::string, std::string>, ObjectList> pages;
  QelClient::Ptr client;
};

// A listing that names, among the sub-folders of "a/", "a/" itself, the root, or a folder elsewhere
// ends the walk with that error after the one request; it is not listed.
TEST_F(ListingAnswers, WalkEndsAtACommonPrefixNotBelowItsPrefix) {
  for (const std::string named : {"a/", "", "zzz/"}) {
    SCOPED_TRACE("'" + named + "'");
    pages = {{{"", ""}, page_of({"top"}, {"a/"})}, {{"a/", ""}, page_of({"a/x"}, {named})}};
    auto [steps, error] = walk("");
    EXPECT_EQ(steps, std::vector<std::string>{""});
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message().find("common prefix \"" + named + "\""), std::string::npos)
        << error->message();
    EXPECT_EQ(listed(), (std::vector<std::string>{"", "a/"}));
  }
}

// A common prefix named again on a later page of the same prefix, or twice on one page, is listed
// once.
TEST_F(ListingAnswers, WalkListsEachPrefixOnce) {
  pages = {
      {{"", ""}, page_of({"top"}, {"a/", "a/"}, "t1")},
      {{"", "t1"}, page_of({}, {"a/", "b/"})},
      {{"a/", ""}, page_of({"a/x"}, {})},
      {{"b/", ""}, page_of({"b/y"}, {})},
  };
  auto [steps, error] = walk("");
  EXPECT_FALSE(error.has_value()) << error->message();
  EXPECT_EQ(steps, (std::vector<std::string>{"", "", "a/", "b/"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"", "", "a/", "b/"}));
}

// A folder delete whose listing names a key outside the folder deletes nothing at all.
TEST_F(ListingAnswers, FolderDeleteStopsAtAKeyOutsideTheFolder) {
  pages = {{{"a/", ""}, page_of({"a/x", "zzz/other", "a/y"}, {})}};
  auto deleted = rt->block_on(client->do_async_delete_folder("b", "a/", true, false));
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(*deleted);
  EXPECT_NE(deleted->error().message().find("key \"zzz/other\""), std::string::npos)
      << deleted->error().message();
  for (const auto& c : fake->take_calls()) {
    EXPECT_NE(c.op, "delete_multi_objects");
    EXPECT_NE(c.op, "delete_object");
  }
}

}  // namespace
}  // namespace qelnativeclient_core::testing
