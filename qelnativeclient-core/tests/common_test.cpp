#include "qelnativeclient_core/common.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qel_platform/process.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("qel_core_common_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

void write_file(const fs::path& p, std::size_t n) {
  std::ofstream f(p, std::ios::binary);
  f << std::string(n, 'x');
}

TEST(FolderSize, EmptyMissingAndNested) {
  TempDir dir;
  EXPECT_EQ(get_folder_size(dir.path).value(), 0u);
  EXPECT_FALSE(get_folder_size(dir.path / "missing").has_value());
  fs::create_directories(dir.path / "a" / "b");
  write_file(dir.path / "top", 10);
  write_file(dir.path / "a" / "f", 100);
  write_file(dir.path / "a" / "b" / "g", 1000);
  EXPECT_EQ(get_folder_size(dir.path).value(), 1110u);
  // A link to a big file is not followed.
  fs::create_symlink(dir.path / "a" / "b" / "g", dir.path / "link");
  const auto link_len = (dir.path / "a" / "b" / "g").native().size();
  EXPECT_EQ(get_folder_size(dir.path).value(), 1110u + link_len);
}

TEST(KeyHelpers, SplitAndBaseNames) {
  EXPECT_EQ(split_object_name("", "a/b"), "a/b");
  EXPECT_EQ(split_object_name("a/", "a/b"), "b");
  EXPECT_EQ(split_object_name("a/b/c/d", "a/b"), "a/b");
  EXPECT_EQ(split_object_name("x/", "a/b"), "a/b");

  struct Case {
    std::string_view key, folder, object;
  };
  for (const Case& c :
       {Case{"a/b/c//", "c", ""}, Case{"abc/", "abc", ""}, Case{"///", "", ""}, Case{"", "", ""},
        Case{"abc", "abc", "abc"}, Case{"a/b/c", "c", "c"}, Case{"a/b/", "b", ""}}) {
    EXPECT_EQ(get_base_folder_name(c.key), c.folder) << c.key;
    EXPECT_EQ(get_base_object_name(c.key), c.object) << c.key;
  }
}

TEST(HeaderHelpers, ExactLookup) {
  HeaderMap h{{"x-qel-hash-crc64ecma", "123"}, {"ETag", "e"}};
  EXPECT_EQ(get_header_value_str(h, "x-qel-hash-crc64ecma"), "123");
  EXPECT_EQ(get_header_value_str(h, "etag"), "");
  EXPECT_EQ(get_header_value_string(h, "ETag"), "e");
  EXPECT_EQ(get_header_value_string(h, "missing"), "");
}

TEST(StorageClass, TableAndNames) {
  const char* names[] = {"STANDARD",     "IA",      "ARCHIVE_FR",       "INTELLIGENT_TIERING",
                         "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(trans_storage_class(std::string_view{names[i]}), i);
    EXPECT_EQ(trans_storage_class(std::string{names[i]}), i);
    EXPECT_EQ(storage_class_name(static_cast<StorageClassCode>(i)).value(), names[i]);
  }
  EXPECT_EQ(trans_storage_class(std::string_view{"standard"}), kStorageClassNone);
  EXPECT_EQ(trans_storage_class(std::string_view{""}), kStorageClassNone);
  EXPECT_EQ(trans_storage_class(std::string_view{"GLACIER"}), kStorageClassNone);
  EXPECT_FALSE(storage_class_name(kStorageClassNone).has_value());
}

TEST(Model, ObjectCreateAndListedCrc) {
  const auto o = QelObject::create("b", "k", -1, "", 0, std::nullopt, "", kStorageClassNone);
  EXPECT_EQ(o.bucket, "b");
  EXPECT_EQ(o.size, -1);
  EXPECT_FALSE(o.last_modified.has_value());
  EXPECT_EQ(o.meta, MetaParameters{});
  EXPECT_TRUE(o.website_redirect_location.empty());

  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  for (const Case& c : {Case{"", 0}, Case{"+", 0}, Case{"-", 0}, Case{"12a", 0}, Case{"-5", 0},
                        Case{"18446744073709551615", 18446744073709551615ULL},
                        Case{"18446744073709551616", 0}, Case{"+42", 42}, Case{"007", 7}}) {
    EXPECT_EQ(parse_listed_crc64(c.text), c.value) << c.text;
  }
  EXPECT_EQ(metadata_directive_text(MetadataDirective::ReplaceNew), "REPLACE_NEW");
}

TEST(Model, MillisToDateTime) {
  using namespace std::chrono;
  const auto t = date_time_from_millis(1'700'000'000'123).value();
  EXPECT_EQ(duration_cast<milliseconds>(t.time_since_epoch()).count(), 1'700'000'000'123);
  EXPECT_EQ((t.time_since_epoch() % seconds{1}).count(), 123'000'000);
  EXPECT_FALSE(date_time_from_millis(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_FALSE(date_time_from_millis(std::numeric_limits<std::int64_t>::max()).has_value());
}

}  // namespace
}  // namespace qelnativeclient_core

#include "qel_platform/digest.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient_core {
namespace {

TEST(BasePath, HashedFolderMadeOnTheBlockingPool) {
  TempDir dir;
  auto rt =
      qel_platform::Runtime::create(qel_platform::RuntimeOptions{.worker_threads = 2}).value();
  const std::string base = dir.path.string();
  auto got = rt->block_on(get_base_path(base, "bucket", "key")).value();
  ASSERT_TRUE(got.has_value()) << got.error().error();
  const std::string h = qel_platform::sha256_hex("bucketkey");
  EXPECT_EQ(*got, base + "/" + h.substr(0, 2) + "/" + h.substr(2));
  EXPECT_TRUE(fs::is_directory(*got));
  // Again with the same texts: still fine. Swapped texts: another folder.
  EXPECT_EQ(rt->block_on(get_base_path(base, "bucket", "key")).value().value(), *got);
  EXPECT_NE(rt->block_on(get_base_path(base, "key", "bucket")).value().value(), *got);
  // A file in the way is an I/O error turned into a client error.
  write_file(dir.path / "blocker", 1);
  auto bad = rt->block_on(get_base_path((dir.path / "blocker").string(), "a", "b")).value();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_client_error());
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(GlobalRuntime, SharedAndSizedByCpus) {
  auto a = init_global_runtime();
  auto b = init_global_runtime();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  const auto cpus = qel_platform::available_parallelism();
  EXPECT_EQ((*a)->worker_threads(), cpus == 0 ? 16u : cpus);
  auto own = qel_platform::Runtime::create({}).value();
  EXPECT_NE(own.get(), a->get());
  own.reset();
  EXPECT_EQ(init_global_runtime()->get(), a->get());
  EXPECT_FALSE((*a)->is_shut_down());
}

}  // namespace
}  // namespace qelnativeclient_core
