// Part range lists and read plans, file slots, part storage and the part preparation of the
// random read-write stream (local side), with a scripted remote reader and the object-storage
// emulator for remote bytes.
#include <gtest/gtest.h>

#include <regex>

#include "backends/qel/qel_fixture.hpp"
#include "file_modes.hpp"
#include "qel_platform/digest.hpp"
#include "random_rw/random_rw_fixture.hpp"

namespace qelnativeclient_core::testing {
namespace {

using rrw::PartData;
using rrw::RangeList;
using rrw::ReadSegment;
using rrw::SegmentKind;

// ---------------------------------------------------------------- ranges and plans

TEST(RandomRwRanges, InsertRemoveQueryAndCoverage) {
  // One edit on a range list. Ranges are half-open, so [0, 3) and [3, 5) touch without
  // overlapping, and an edit with equal ends covers nothing.
  struct Case {
    const char* what;
    RangeList list;
    char op;  // 'i' insert, 'r' remove
    std::int64_t s, e;
    RangeList expect;
  };
  // An insert joins whatever it overlaps or touches: [3, 5) closes the gap between [0, 3) and [5,
  // 8) into [0, 8), while [4, 5) touches neither 3 nor 6 and stays apart. A removal may split one
  // range in two or trim several at once.
  const std::vector<Case> cases = {
      {"touching both sides merge", {{0, 3}, {5, 8}}, 'i', 3, 5, {{0, 8}}},
      {"overlapping both merge", {{0, 3}, {5, 8}}, 'i', 2, 6, {{0, 8}}},
      {"gaps stay", {{0, 3}, {6, 8}}, 'i', 4, 5, {{0, 3}, {4, 5}, {6, 8}}},
      {"into empty", {}, 'i', 1, 2, {{1, 2}}},
      {"cut the middle", {{0, 8}}, 'r', 2, 6, {{0, 2}, {6, 8}}},
      {"remove all", {{0, 8}}, 'r', 0, 8, {}},
      {"empty span", {{0, 8}}, 'r', 5, 5, {{0, 8}}},
      {"across ranges", {{0, 3}, {5, 8}, {9, 12}}, 'r', 2, 10, {{0, 2}, {10, 12}}},
  };
  for (const auto& c : cases) {
    // Both edits work in place, so they get a copy and the table stays constant.
    RangeList l = c.list;
    if (c.op == 'i')
      PartData::insert_and_merge(l, c.s, c.e);
    else
      PartData::remove_range(l, c.s, c.e);
    EXPECT_EQ(l, c.expect) << c.what;
  }
  // True means that some byte of the span is missing from the list. Asking for [0, 11) of [0, 10)
  // misses byte 10, and [0, 4) with [5, 10) misses byte 4. An empty span misses nothing, even in
  // an empty list.
  EXPECT_TRUE(PartData::query_ranges({}, 0, 1));
  EXPECT_FALSE(PartData::query_ranges({}, 0, 0));
  EXPECT_FALSE(PartData::query_ranges({{0, 10}}, 0, 10));
  EXPECT_TRUE(PartData::query_ranges({{0, 10}}, 0, 11));
  EXPECT_TRUE(PartData::query_ranges({{0, 4}, {5, 10}}, 0, 10));
  EXPECT_FALSE(PartData::query_ranges({{0, 4}, {5, 10}}, 5, 5));
  // Both lists count together: [0, 4) and [4, 10) meet at 4 and cover the span, whereas a second
  // range starting at 5 leaves byte 4 in neither.
  EXPECT_TRUE(PartData::has_full_coverage({{0, 4}}, {{4, 10}}, 0, 10));
  EXPECT_FALSE(PartData::has_full_coverage({{0, 4}}, {{5, 10}}, 0, 10));
  EXPECT_TRUE(PartData::has_full_coverage({}, {}, 0, 0));
}

TEST(RandomRwRanges, ReadPlans) {
  using K = SegmentKind;
  auto remote = [](std::int64_t size) {
    return std::optional<rrw::ObjectInfo>(rrw::ObjectInfo{"k", "e", size, {}});
  };
  // `local`, `zero` and the expected segments are offsets within the part. `start` is the part's
  // position in the object, so it matters only for finding where the remote bytes end.
  struct Case {
    const char* what;
    RangeList local, zero;
    std::int64_t length, start;
    std::optional<rrw::ObjectInfo> info;
    std::vector<ReadSegment> expect;
    bool needs_remote;
  };
  // Remote bytes reach to size - start, cut to the part: an object of 100 with a part at 40 gives
  // 60 remote bytes, then zeros up to 100. An object of 80 ends before a part at 100, so the plan
  // is all zeros and asks for no reader. Where a local and a zero range overlap, local bytes win:
  // [0, 5) stays local and only [5, 10) becomes zero.
  const std::vector<Case> cases = {
      {"no object: zeros", {}, {}, 100, 0, std::nullopt, {{K::Zero, 0, 100}}, false},
      {"short object",
       {},
       {},
       100,
       40,
       remote(100),
       {{K::FromRemote, 0, 60}, {K::Zero, 60, 100}},
       true},
      {"long object", {}, {}, 100, 0, remote(500), {{K::FromRemote, 0, 100}}, true},
      {"object ends before the part", {}, {}, 50, 100, remote(80), {{K::Zero, 0, 50}}, false},
      {"local in the middle, remote ends inside",
       {{10, 20}},
       {},
       30,
       0,
       remote(15),
       {{K::FromRemote, 0, 10}, {K::Local, 10, 20}, {K::Zero, 20, 30}},
       true},
      {"local at the tail",
       {{20, 30}},
       {},
       30,
       0,
       remote(10),
       {{K::FromRemote, 0, 10}, {K::Zero, 10, 20}, {K::Local, 20, 30}},
       true},
      {"all local, cut at the length",
       {{0, 40}},
       {},
       30,
       0,
       remote(100),
       {{K::Local, 0, 30}},
       false},
      {"zero list wins its span",
       {{0, 10}},
       {{10, 20}},
       30,
       0,
       remote(100),
       {{K::Local, 0, 10}, {K::Zero, 10, 20}, {K::FromRemote, 20, 30}},
       true},
      {"local first at an equal start",
       {{0, 5}},
       {{0, 10}},
       10,
       0,
       std::nullopt,
       {{K::Local, 0, 5}, {K::Zero, 5, 10}},
       false},
      {"remote then local then remote then zero",
       {{10, 20}},
       {},
       100,
       0,
       remote(60),
       {{K::FromRemote, 0, 10}, {K::Local, 10, 20}, {K::FromRemote, 20, 60}, {K::Zero, 60, 100}},
       true},
      {"length 0", {{0, 5}}, {}, 0, 0, remote(10), {}, false},
  };
  // Besides the segments, the flag is checked on its own, since a plan without remote segments
  // must not cause a reader to be opened.
  for (const auto& c : cases) {
    auto plan = PartData::build_part_read_plan(c.local, c.zero, c.length, c.start, c.info);
    EXPECT_EQ(plan.segments, c.expect) << c.what;
    EXPECT_EQ(plan.needs_remote, c.needs_remote) << c.what;
  }
}

// ---------------------------------------------------------------- harness

struct StorageHarness : FakeClientHarness {
  TempFolder folder{"storage"};
  explicit StorageHarness(std::int64_t buffer_quota = 0) : FakeClientHarness(buffer_quota) {}

  // Builds a context with defaults that put parts in files: 1024 bytes do not fit a 512-byte
  // chunk. `tweak` runs last and can replace any of these settings before the context is created.
  std::shared_ptr<rrw::WriteContext> context(
      std::function<void(rrw::WriteContextMembers&)> tweak = {}) {
    rrw::WriteContextMembers m;
    m.client = client;
    m.param.bucket = "bkt";
    m.param.key = "dir/obj";
    m.temp_file_folder = folder.str();
    m.part_size = 1024;
    m.buffer_pool = BufferPool(512, 512 * 4, QuotaLimiter::create(0));  // parts of 1024: files
    m.file_slot_capacity = 8;
    if (tweak) tweak(m);
    return rrw::WriteContext::create(std::move(m));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(rt, std::move(op));
  }
};

// A part file storage at `path` writing to the file `target` opened here (for special files: the
// path is unlinked when the storage goes, so pass a link to them as `path`; part files are never
// opened through a link).
rrw::InnerData file_storage(StorageHarness&, const std::shared_ptr<rrw::WriteContext>& ctx,
                            const std::string& path, const std::string& target) {
  // Opens an existing target without creating or truncating it. Going round `make_inner_data` is
  // what allows a device as the target.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << target;
  auto handle = std::make_unique<rrw::PartFileHandle>(fd, rrw::PartFileHandle::kWriterBufferLimit);
  auto slot = rrw::FileSlot::new_writer(path, ctx->file_slots, std::move(handle));
  slot->touch_lru();
  return rrw::InnerData(
      rrw::InnerData::File{path, std::make_shared<rrw::DiskReadPool>(path, ctx->file_slots), slot,
                           0, ctx->temp_file_quota});
}

// `data` is taken by value so that the bytes stay in this coroutine's frame while `write` works on
// a span of them. `d` is only a reference and has to outlive the call.
asio::awaitable<rrw::InternalResult<std::int64_t>> write_at(
    rrw::InnerData& d, std::string data, std::int64_t offset,
    std::shared_ptr<rrw::WriteContext> ctx) {
  co_return co_await d.write(as_span(data), offset, static_cast<std::int64_t>(data.size()), ctx);
}

// ---------------------------------------------------------------- file slots

TEST(RandomRwFileSlots, EvictionReopensWithoutTruncationAndSeeksOnce) {
  StorageHarness h;
  // A single slot means that opening a second part file must close the first one's handle, which
  // makes each eviction predictable.
  auto ctx = h.context([](auto& m) { m.file_slot_capacity = 1; });
  auto a = h.run(PartData::make_inner_data(ctx, 0, 1));
  ASSERT_TRUE(a.has_value()) << a.error().error();
  auto slot_a = a->file()->slot;
  ASSERT_TRUE(h.run(write_at(*a, "0123456789", 0, ctx)).has_value());
  // The first write leaves the position at 10, exactly where this one starts, so the file is
  // written on without a seek.
  ASSERT_TRUE(h.run(write_at(*a, "abcdefghij", 10, ctx)).has_value());
  EXPECT_EQ(slot_a->seeks.load(), 0u) << "adjacent writes from position 0 need no seek";

  auto b = h.run(PartData::make_inner_data(ctx, 1024, 2));
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(slot_a->state().file) << "the least recently used slot was closed";
  // -1 stands for an unknown position. It matches no write offset, so the next write is bound to
  // seek.
  EXPECT_EQ(slot_a->state().position, -1);
  EXPECT_FALSE(ctx->file_slots->contains(slot_a->id));

  ASSERT_TRUE(h.run(write_at(*a, "XY", 20, ctx)).has_value());
  EXPECT_EQ(slot_a->seeks.load(), 1u) << "a reopened handle seeks to the write offset";
  EXPECT_EQ(read_file(a->file()->path), "0123456789abcdefghijXY") << "reopen does not truncate";
  EXPECT_FALSE(b->file()->slot->state().file) << "and the other slot was evicted in turn";
  // 10 + 10 + 2 bytes. The tally belongs to the storage and not to the open handle, so closing and
  // reopening does not reset it.
  EXPECT_EQ(a->file()->reserved_bytes, 22);
}

TEST(RandomRwFileSlots, BusySlotStaysOpenAndUntrackedUntilTouched) {
  StorageHarness h;
  auto ctx = h.context([](auto& m) { m.file_slot_capacity = 1; });
  auto a = h.run(PartData::make_inner_data(ctx, 0, 1));
  ASSERT_TRUE(a.has_value());
  auto slot_a = a->file()->slot;
  {
    // Holding the state lock plays the part of a write in progress. Eviction cannot close the
    // handle under it, so opening `b` must succeed without waiting for this lock, which the test
    // itself holds until the end of the block.
    auto busy = h.run(slot_a->lock_state());
    auto b = h.run(PartData::make_inner_data(ctx, 1024, 2));
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(slot_a->state().file) << "a busy slot keeps its handle";
    EXPECT_FALSE(ctx->file_slots->contains(slot_a->id)) << "but leaves the registry";
  }
  ASSERT_TRUE(h.run(write_at(*a, "abc", 0, ctx)).has_value());
  EXPECT_TRUE(ctx->file_slots->contains(slot_a->id)) << "its next write registers it again";
  // `b` went away with the block above, so only the slot of `a` is registered and the capacity of
  // one is kept.
  EXPECT_EQ(ctx->file_slots->size(), 1u);
}

TEST(RandomRwFileSlots, FailedFlushAndReopenAreCountedAndForceASeek) {
  StorageHarness h;
  auto ctx = h.context([](auto& m) { m.file_slot_capacity = 2; });
  const std::string link = h.folder.str() + "/full";
  // /dev/full opens normally but fails writes with ENOSPC, which gives a repeatable full disk. The
  // storage gets a link because it removes its path when it goes.
  fs::create_symlink("/dev/full", link);
  {
    auto full = file_storage(h, ctx, link, "/dev/full");
    auto slot = full.file()->slot;
    auto w = h.run(write_at(full, "abc", 0, ctx));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(message_of(w.error()), std::system_category().message(ENOSPC));
    // A failed write leaves it unclear how much reached the file, so the position is forgotten
    // instead of being trusted at its old value.
    EXPECT_EQ(slot->state().position, -1);
    const auto seeks = slot->seeks.load();
    EXPECT_FALSE(h.run(write_at(full, "abc", 0, ctx)).has_value());
    EXPECT_EQ(slot->seeks.load(), seeks + 1) << "after a failure the same offset seeks again";
    // Both failed writes of 3 bytes stay reserved, 3 + 3 = 6; a failure does not hand its
    // reservation back on its own.
    EXPECT_EQ(full.file()->reserved_bytes, 6) << "reservations stay with the storage";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "dropped storage removes its path";
  EXPECT_TRUE(fs::exists("/dev/full"));
  // One counter for each of the two failed writes. Removing the link at the end of the block added
  // none.
  EXPECT_EQ(h.counters().size(), 2u);

  // A part file deleted while its slot was evicted fails the reopen.
  h.sink->clear();
  // The sink was emptied just before, so the final comparison sees only what the failed reopen
  // reports.
  auto a = h.run(PartData::make_inner_data(ctx, 0, 1));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(h.run(write_at(*a, "abc", 0, ctx)).has_value());
  // Closing the handle by hand forces the next write to reopen by path. With the handle still
  // open, the write would go on into the deleted file and succeed.
  EXPECT_TRUE(a->file()->slot->try_evict());
  fs::remove(a->file()->path);
  auto w = h.run(write_at(*a, "def", 3, ctx));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(message_of(w.error()), std::system_category().message(ENOENT));
  EXPECT_FALSE(fs::exists(a->file()->path)) << "a reopen never creates the file";
  EXPECT_EQ(h.counters(),
            (std::vector<std::string>{"counter qelclient.write.file.failed 1 bucket=bkt;"}));
}

TEST(RandomRwFileSlots, EmptyAndMemoryWrites) {
  StorageHarness h;
  auto ctx = h.context();
  auto d = h.run(PartData::make_inner_data(ctx, 0, 1));
  ASSERT_TRUE(d.has_value());
  // An empty write reports 0 bytes but still moves to its offset, so the position becomes 5
  // although nothing was stored.
  auto w = h.run(d->write({}, 5, 0, ctx));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 0);
  EXPECT_EQ(d->file()->slot->state().position, 5);

  // At 512 the part equals the pool's chunk size, the largest that is still kept in memory.
  auto mctx = h.context([](auto& m) { m.part_size = 512; });
  auto mem = h.run(PartData::make_inner_data(mctx, 0, 1));
  ASSERT_TRUE(mem.has_value() && mem->memory());
  // Writing at 100 into an empty buffer first fills [0, 100) with zeros, so the size becomes 100 +
  // 10 = 110 and no stale chunk content can be read from the gap.
  ASSERT_TRUE(h.run(write_at(*mem, "0123456789", 100, mctx)).has_value());
  EXPECT_EQ(mem->memory()->buffer.size(), 110u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem->memory()->buffer.data()), 100),
            std::string(100, '\0'));
}

// ---------------------------------------------------------------- storage

TEST(RandomRwStorage, MemoryOrFileChoice) {
  struct Case {
    const char* what;
    std::int64_t part_size;
    std::uint64_t capacity, used;
    bool memory;
  };
  // Memory needs two things: the part must fit one chunk, and the chunk must fit within half the
  // quota. With a capacity of 4096 the half is 2048: 1800 + 512 = 2312 is over it and goes to a
  // file, 1536 + 512 = 2048 just fits.
  const std::vector<Case> cases = {
      {"part equal to the chunk, room", 512, 4096, 0, true},
      {"part one byte larger", 513, 4096, 0, false},
      {"room only above half the quota", 512, 4096, 1800, false},
      {"exactly half", 512, 4096, 1536, true},
      {"capacity 0 admits all", 512, 0, 0, true},
  };
  for (const auto& c : cases) {
    StorageHarness h;
    auto quota = QuotaLimiter::create(c.capacity);
    if (c.used) {
      // A null flag reserves as primary, so this stands for quota already taken elsewhere before
      // the part asks for its chunk.
      ASSERT_TRUE(quota->try_reserve_with_primary(c.used, nullptr));
    }
    auto ctx = h.context([&](auto& m) {
      m.part_size = c.part_size;
      m.buffer_pool = BufferPool(512, 2048, quota);
    });
    auto d = h.run(PartData::make_inner_data(ctx, 0, 1));
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ(d->memory() != nullptr, c.memory) << c.what;
    const std::uint64_t held = quota->used();
    h.run(PartData::release_inner_data(std::move(*d), ctx));
    // A capacity of 0 counts nothing, so there is no usage to compare in that case.
    if (c.memory && c.capacity) {
      EXPECT_EQ(held, c.used + 512) << c.what;
      EXPECT_EQ(quota->used(), c.used) << c.what << ": release gives the chunk back";
    }
  }
}

TEST(RandomRwStorage, PartFilePathAndRelease) {
  StorageHarness h;
  auto quota = QuotaLimiter::create(1 << 20);
  auto ctx = h.context([&](auto& m) {
    m.param.bucket = "b";
    m.param.key = "k/x";
    m.temp_file_quota = quota;
  });
  auto d = h.run(PartData::make_inner_data(ctx, 16777216, 3));
  ASSERT_TRUE(d.has_value() && d->file());
  // The folder name is the SHA-256 of bucket and key joined without a separator, "b" + "k/x". Its
  // first two hex digits form one level and the other 62 the next; the file name carries part
  // number, start offset and a unique id.
  const std::string hex = qel_platform::sha256_hex("bk/x");
  const std::string path = d->file()->path;
  EXPECT_TRUE(
      std::regex_match(path, std::regex(h.folder.str() + "/" + hex.substr(0, 2) + "/" +
                                        hex.substr(2) + "/3_16777216_[0-9a-f-]{36}\\.temp")))
      << path;
  ASSERT_TRUE(h.run(write_at(*d, "hello", 0, ctx)).has_value());
  // File quota is charged by the bytes written, 5 here, and not by the size of the part.
  EXPECT_EQ(quota->used(), 5u);
  h.run(PartData::release_inner_data(std::move(*d), ctx));
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(fs::path(path).parent_path())) << "folders stay";
  EXPECT_TRUE(h.counters().empty());

  // A file that vanished: counted and logged, the release still completes.
  auto gone = h.run(PartData::make_inner_data(ctx, 0, 1));
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(h.run(write_at(*gone, "abc", 0, ctx)).has_value());
  // Removes the file behind the storage's back. The 3 reserved bytes must still come back,
  // otherwise each vanished file would shrink the quota for good.
  fs::remove(gone->file()->path);
  h.run(PartData::release_inner_data(std::move(*gone), ctx));
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_EQ(h.counters(),
            (std::vector<std::string>{"counter qelclient.delete.file.failed 1 bucket=b;"}));
}

// Staged bytes are their owner's alone whatever the umask: the object's folders get 0700 and its
// part files 0600; the temporary-file folder, which the caller made, keeps its mode.
TEST(RandomRwStorage, PartFilesAndFoldersAreTheOwnersAlone) {
  // With a mask of 0, default creation modes would leave folders open to everyone, and with 022
  // readable by others. The results below must be the same for both.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    StorageHarness h;
    // Set explicitly before the mask changes, so a mode other than 0755 at the end would mean that
    // preparing the part altered the caller's folder.
    fs::permissions(h.folder.path, fs::perms(0755));
    testing::UmaskScope umask(mask);
    auto ctx = h.context();
    auto d = h.run(PartData::make_inner_data(ctx, 0, 1));
    ASSERT_TRUE(d.has_value() && d->file());
    const fs::path file = d->file()->path;
    const struct {
      fs::path path;
      int mode;
    } expected[] = {{h.folder.path, 0755},
                    {file.parent_path().parent_path(), 0700},
                    {file.parent_path(), 0700},
                    {file, 0600}};
    for (const auto& e : expected) EXPECT_EQ(testing::mode_of(e.path), e.mode) << e.path;
    h.run(PartData::release_inner_data(std::move(*d), ctx));
  }
}

// A link planted at an object's folder fails the part's storage; nothing reaches its target.
TEST(RandomRwStorage, LinkAtAnObjectFolderIsRefused) {
  const std::string hex = qel_platform::sha256_hex("bktdir/obj");
  // Tries both levels the storage creates: the two-digit folder, and the longer one inside it. In
  // the second case the two-digit folder is a real one and only the last step is a link.
  for (const std::string& below : {hex.substr(0, 2), hex.substr(0, 2) + "/" + hex.substr(2)}) {
    SCOPED_TRACE(below);
    StorageHarness h;
    const fs::path target = h.folder.path / "target";
    const fs::path link = h.folder.path / below;
    fs::create_directories(target);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    auto ctx = h.context();
    auto d = h.run(PartData::make_inner_data(ctx, 0, 1));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), std::system_category().message(ELOOP));
    // The error alone would not show whether something was created through the link first; the
    // empty target does.
    EXPECT_TRUE(testing::is_empty_folder(target));
  }
}

TEST(RandomRwStorage, DroppedStorageGivesItsQuotaBackAndRemovesItsFile) {
  StorageHarness h;
  auto temp_quota = QuotaLimiter::create(1 << 20);
  auto mem_quota = QuotaLimiter::create(1 << 20);
  auto fctx = h.context([&](auto& m) { m.temp_file_quota = temp_quota; });
  std::string path;
  {
    // `release_inner_data` is not called on purpose: leaving the block must return the quota and
    // delete the file, as happens when an operation is dropped halfway.
    auto d = h.run(PartData::make_inner_data(fctx, 0, 1));
    ASSERT_TRUE(d.has_value());
    path = d->file()->path;
    ASSERT_TRUE(h.run(write_at(*d, "abcdef", 0, fctx)).has_value());
    EXPECT_EQ(temp_quota->used(), 6u);
  }
  EXPECT_EQ(temp_quota->used(), 0u);
  EXPECT_FALSE(fs::exists(path));

  auto mctx = h.context([&](auto& m) {
    m.part_size = 512;
    m.buffer_pool = BufferPool(512, 1024, mem_quota);
  });
  {
    auto d = h.run(PartData::make_inner_data(mctx, 0, 1));
    ASSERT_TRUE(d.has_value() && d->memory());
    // Memory storage is charged a whole chunk as soon as it is made, before any byte is written,
    // while file storage is charged as it grows.
    EXPECT_EQ(mem_quota->used(), 512u);
  }
  EXPECT_EQ(mem_quota->used(), 0u);
}

TEST(RandomRwStorage, EnsureSize) {
  StorageHarness h;
  auto ctx = h.context();
  rrw::PartInnerData pid;
  EXPECT_TRUE(pid.ensure_size(0, *ctx).has_value());
  auto e = pid.ensure_size(1, *ctx);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(
      e.error().message(),
      "part inner data max covered end 0 is less than expected size 1, bucket bkt, key dir/obj");
  // The largest end over both lists decides, max(4, 10) = 10. So 10 is accepted although [4, 6) is
  // in neither list; completeness is what `has_full_coverage` answers.
  pid.local_ranges = {{0, 4}};
  pid.zero_ranges = {{6, 10}};
  EXPECT_TRUE(pid.ensure_size(10, *ctx).has_value()) << "a zero range counts, gaps do not matter";
}

// ---------------------------------------------------------------- preparation (scripted reader)

struct PrepareHarness : StorageHarness {
  ScriptedReader remote;
  std::shared_ptr<rrw::WriteContext> ctx;
  rrw::PartDataPtr part = std::make_shared<PartData>();
  // The object has 4000 bytes and parts are 1000, which is above the 512-byte chunk, so staged
  // content lands in files.
  PrepareHarness() {
    remote.object = random_bytes(4000, 3);
    ctx = context([this](auto& m) {
      m.part_size = 1000;
      m.remote_reader_factory = remote.factory();
    });
  }
  rrw::ObjectInfo info(std::int64_t size) { return rrw::ObjectInfo{"dir/obj", "etag-1", size, 77}; }
  // Derives the part number from the start, counting from 1: a start of 1000 gives part 2. Starts
  // should therefore be multiples of 1000.
  rrw::InternalResult<void> prepare(std::optional<rrw::ObjectInfo> oi, std::int64_t start,
                                    std::int64_t length) {
    return run(part->prepare_for_flush(ctx, std::move(oi), start, start / 1000 + 1, length));
  }
  // Reads under the part's lock. The impossible range [-1, -1) marks a part with no staged
  // content, so that it cannot be confused with staged content whose list is empty.
  RangeList local() {
    auto g = run(part->read());
    return part->inner ? part->inner->local_ranges : RangeList{{-1, -1}};
  }
};

TEST(RandomRwPrepare, FillsFromRemoteAndZerosAroundLocalBytes) {
  PrepareHarness h;
  h.remote.chunk = 7;  // short reads continue right after what came
  // Ten staged bytes at [10, 20) of the part that begins at object offset 1000. They split the
  // remote span in two and must survive the filling around them.
  ASSERT_TRUE(h.run(stage_bytes(h.part, h.ctx, 1000, 2, 10, "LOCALBYTES")).has_value());
  auto r = h.prepare(h.info(1060), 1000, 100);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The object ends at 1060, so the part gets 10 remote bytes from 1000, the 10 staged ones, 40
  // remote bytes from 1020 and zeros for the last 40.
  const std::string expect = h.remote.object.substr(1000, 10) + "LOCALBYTES" +
                             h.remote.object.substr(1020, 40) + std::string(40, '\0');
  EXPECT_EQ(h.run(stored_bytes(h.part, 100)), expect);
  EXPECT_EQ(h.local(), (RangeList{{0, 100}}));
  EXPECT_EQ(h.remote.opened, 1);
  EXPECT_EQ(h.remote.closed, 1);
  ASSERT_FALSE(h.remote.reads.empty());
  EXPECT_EQ(h.remote.reads.front(), (std::pair<std::int64_t, std::int64_t>{1000, 10}));
  // The first request wanted 10 bytes at 1000 and got 7, so the next one asks for the missing 3 at
  // 1007.
  EXPECT_EQ(h.remote.reads[1], (std::pair<std::int64_t, std::int64_t>{1007, 3}));

  // Complete now: no second reader.
  ASSERT_TRUE(h.prepare(h.info(1060), 1000, 100).has_value());
  EXPECT_EQ(h.remote.opened, 1);
}

TEST(RandomRwPrepare, NoObjectLengthZeroAndZeroRanges) {
  PrepareHarness h;
  ASSERT_TRUE(h.prepare(std::nullopt, 0, 0).has_value());
  EXPECT_EQ(h.local(), RangeList{}) << "length 0 leaves an empty staged record";
  {
    // The write lock is held while the list is changed by hand, and the block gives it back before
    // the preparation below needs it.
    auto g = h.run(h.part->write());
    // One zero range lies within the 1000 bytes to prepare and the other beyond them, to show that
    // only the written one is moved to the local list.
    h.part->inner->zero_ranges = {{100, 200}, {2000, 3000}};
  }
  ASSERT_TRUE(h.prepare(std::nullopt, 0, 1000).has_value());
  // Asks for 2000 bytes but expects 1000: nothing is stored past the prepared length, not even for
  // the zero range beyond it.
  EXPECT_EQ(h.run(stored_bytes(h.part, 2000)), std::string(1000, '\0'));
  EXPECT_EQ(h.remote.opened, 0) << "nothing remote to read";
  auto g = h.run(h.part->read());
  EXPECT_EQ(h.part->inner->local_ranges, (RangeList{{0, 1000}}));
  EXPECT_EQ(h.part->inner->zero_ranges, (RangeList{{2000, 3000}}))
      << "written zeros leave the zero list";
}

TEST(RandomRwPrepare, ScriptedReaderFailures) {
  struct Case {
    const char* what;
    // One answer per remote read. The empty first entry serves the read normally, so the scripted
    // trouble always hits the second remote segment, which starts at 15.
    std::deque<ScriptedReader::Answer> script;
    std::optional<std::string> error;  // message; nothing: success
    RangeList local_after;
    std::string stored;  // first 20 bytes expected
  };
  const std::string obj = random_bytes(4000, 3);
  const std::vector<Case> cases = {
      {"read error keeps the earlier segments",
       {{}, {QelError(new_qel_error("remote broke")), false, false}},
       "remote broke",
       {{0, 5}, {10, 15}},
       ""},
      {"empty chunk",
       {{}, {std::nullopt, false, true}},
       "remote read returned empty chunk at pos 15, stream_id=sid, seg=[15, 1000), bucket=bkt, "
       "key=dir/obj",
       {{0, 5}, {10, 15}},
       ""},
      {"early end fills zeros",
       {{}, {std::nullopt, true, false}},
       std::nullopt,
       {{0, 1000}},
       obj.substr(0, 5) + "LOCALMORE!" + std::string(5, '\0')},
  };
  for (const auto& c : cases) {
    PrepareHarness h;
    h.remote.object = obj;
    h.ctx = h.context([&](auto& m) {
      m.part_size = 1000;
      m.stream_id = "sid";
      m.remote_reader_factory = h.remote.factory();
    });
    ASSERT_TRUE(h.run(stage_bytes(h.part, h.ctx, 0, 1, 5, "LOCAL")).has_value());
    ASSERT_TRUE(h.run(stage_bytes(h.part, h.ctx, 0, 1, 10, "MORE!")).has_value());
    h.remote.script = c.script;
    auto r = h.prepare(h.info(4000), 0, 1000);
    // The reader must be closed exactly once on failure as well as on success.
    EXPECT_EQ(h.remote.closed, 1) << c.what;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(message_of(r.error()), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(h.run(stored_bytes(h.part, 20)), c.stored) << c.what;
    }
    // A read error on the second segment: the first one [0, 5) was recorded.
    RangeList expect = c.local_after;
    // [0, 5) from the first read joins the staged [5, 15), so a later attempt can carry on at 15
    // without reading the start again.
    if (c.error) expect = {{0, 15}};
    EXPECT_EQ(h.local(), expect) << c.what;
  }
}

TEST(RandomRwPrepare, YieldForGCWithATinyQuotaWhileClosing) {
  PrepareHarness h;
  // The ten staged bytes use up the whole quota, so the first remote bytes at offset 10 find no
  // room.
  auto quota = QuotaLimiter::create(10);
  h.ctx = h.context([&](auto& m) {
    m.part_size = 1000;
    m.temp_file_quota = quota;
    m.quota_wait_seconds = 30;  // never waited for: the stream is closing
    m.closing = true;
    m.remote_reader_factory = h.remote.factory();
  });
  ASSERT_TRUE(h.run(stage_bytes(h.part, h.ctx, 0, 1, 0, "0123456789")).has_value());
  const auto started = std::chrono::steady_clock::now();
  auto r = h.prepare(h.info(4000), 0, 1000);
  // Well below the 30 seconds of configured waiting, so passing shows that closing cut the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_yield());
  EXPECT_EQ(r.error().to_string(), "YieldForGC");
  EXPECT_EQ(h.local(), (RangeList{{0, 10}})) << "the staged content is put back as it was";
  EXPECT_EQ(h.run(stored_bytes(h.part, 10)), "0123456789");
  // Still just the staged bytes: the attempt that gave up left no reservation behind.
  EXPECT_EQ(quota->used(), 10u);
  EXPECT_EQ(h.remote.closed, 1);
}

TEST(RandomRwPrepare, ConcurrentPreparationsReadOnce) {
  PrepareHarness h;
  // The gate stops the first preparation in the middle of its read, so the second one is sure to
  // start while the part is still incomplete.
  h.remote.gate = std::make_shared<qel_platform::Notify>();
  h.remote.gate_open = false;
  auto first = h.rt->spawn(h.part->prepare_for_flush(h.ctx, h.info(4000), 0, 1, 1000));
  // The first holds the write lock once its reader is open and waiting at the gate.
  while (h.remote.opened == 0) std::this_thread::yield();
  auto second = h.rt->spawn(h.part->prepare_for_flush(h.ctx, h.info(4000), 0, 1, 1000));
  // The flag goes up before the wake; in the other order, a woken reader could still find the gate
  // shut.
  h.remote.gate_open = true;
  h.remote.gate->notify_waiters();
  auto a = h.rt->block_on(first.join());
  auto b = h.rt->block_on(second.join());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(h.remote.opened, 1) << "the second waited and found the part complete";
  EXPECT_EQ(h.run(stored_bytes(h.part, 1000)), h.remote.object.substr(0, 1000));
}

TEST(RandomRwPrepare, WriteErrorDropsTheStagedContent) {
  PrepareHarness h;
  const std::string link = h.folder.str() + "/full";
  fs::create_symlink("/dev/full", link);
  {
    // Stages content by hand on a device that refuses writes, with [0, 1) marked as present. The
    // preparation has no object to read, so its first step is writing zeros from 1 on, and that
    // fails.
    auto g = h.run(h.part->write());
    h.part->inner.emplace();
    h.part->inner->inner_data.emplace(file_storage(h, h.ctx, link, "/dev/full"));
    h.part->inner->local_ranges = {{0, 1}};
  }
  auto r = h.prepare(std::nullopt, 0, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), std::system_category().message(ENOSPC));
  auto g = h.run(h.part->read());
  // Unlike a failed remote read, which puts the staged content back, a failed write leaves a file
  // whose content is uncertain, so the storage goes together with its ranges.
  EXPECT_FALSE(h.part->inner.has_value()) << "the part is left without staged content";
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(h.counters(),
            (std::vector<std::string>{"counter qelclient.write.file.failed 1 bucket=bkt;"}));
}

TEST(RandomRwPrepare, RecycleGivesTheStorageBackAndWakesWaiters) {
  PrepareHarness h;
  auto quota = QuotaLimiter::create(1 << 20);
  h.ctx = h.context([&](auto& m) {
    m.part_size = 1000;
    m.temp_file_quota = quota;
  });
  ASSERT_TRUE(h.run(stage_bytes(h.part, h.ctx, 0, 1, 0, "abc")).has_value());
  auto files = h.folder.files();
  ASSERT_EQ(files.size(), 1u);
  // Registered before recycling, so the wake sent by `recycle` finds this waiter.
  auto reg = h.part->notify.register_waiter();
  h.run(h.part->recycle(h.ctx));
  EXPECT_TRUE(reg.is_notified());
  EXPECT_TRUE(h.folder.files().empty());
  EXPECT_EQ(quota->used(), 0u);
  h.run(h.part->recycle(h.ctx));  // nothing left: only wakes
  auto g = h.run(h.part->read());
  EXPECT_FALSE(h.part->inner.has_value());
}

// ---------------------------------------------------------------- preparation (emulator)

TEST(RandomRwPrepareEmulator, ReadsTheObjectUnderItsEtag) {
  ASSERT_TRUE(qel_fixture().start());
  auto c = qel_fixture().make_client();
  ASSERT_TRUE(c.has_value()) << c.error().error();
  QelClient::Ptr client = *c;
  TempFolder folder("emu");
  // Part 2 covers [200000, 400000) of an object with 300000 bytes, so half of the part is remote
  // and half is zeros.
  const std::string data = random_bytes(300000, 9);
  auto put = client->put_object_from_buffer(
      qel_fixture().bucket(), "rrw/prep",
      make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
      static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
  ASSERT_TRUE(put.has_value()) << put.error().error();
  auto head = client->head_object(qel_fixture().bucket(), "rrw/prep", std::nullopt);
  ASSERT_TRUE(head.has_value());

  rrw::WriteContextMembers m;
  m.client = client;
  m.param.bucket = qel_fixture().bucket();
  m.param.key = "rrw/prep";
  m.temp_file_folder = folder.str();
  m.part_size = 200000;
  auto ctx = rrw::WriteContext::create(std::move(m));
  // Etag and size come from this one head request, so the preparation can tie its reads to that
  // state of the object without asking again.
  const rrw::ObjectInfo info{"rrw/prep", head->first.etag, head->first.size, head->first.crc64};
  auto part = std::make_shared<PartData>();
  ASSERT_TRUE(client->runtime->block_on(stage_bytes(part, ctx, 200000, 2, 50, "HELLO"))
                  .value()
                  .has_value());
  // Clears the put and head requests made by the test itself; otherwise the search for HeadObject
  // below would find them.
  qel_fixture().reset_journal();
  auto r = client->runtime->block_on(part->prepare_for_flush(ctx, info, 200000, 2, 200000));
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !*r ? r->error().to_string() : "");
  // Five staged bytes sit at 50, so remote data resumes at 200055 and runs for 100000 - 55 = 99945
  // bytes to the end of the object.
  std::string expect = data.substr(200000, 50) + "HELLO" + data.substr(200055, 100000 - 55) +
                       std::string(100000, '\0');
  EXPECT_EQ(client->runtime->block_on(stored_bytes(part, 200000)).value(), expect);
  const std::string journal = qel_fixture().journal();
  EXPECT_NE(journal.find("GetObject"), std::string::npos);
  EXPECT_EQ(journal.find("HeadObject"), std::string::npos) << "etag and size were given";
  // Finds the If-Match header as a name and value pair in the journal text. The value may contain
  // escaped quotes, so the pattern steps over backslash pairs and does not stop at the first
  // quote.
  std::regex if_match("\\[\"[Ii]f-[Mm]atch\", \"((?:[^\"\\\\]|\\\\.)*)\"\\]");
  std::smatch mt;
  ASSERT_TRUE(std::regex_search(journal, mt, if_match)) << journal.substr(0, 2000);
  // Etags are usually quoted and the journal escapes those quotes, so both sides are stripped of
  // quotes and backslashes before they are compared.
  auto bare = [](std::string t) {
    std::erase(t, '"');
    std::erase(t, '\\');
    return t;
  };
  EXPECT_EQ(bare(mt[1].str()), bare(head->first.etag));
  // Gives the staged file back while the client is still open, and the folder must then hold no
  // files.
  client->runtime->block_on(part->recycle(ctx));
  EXPECT_TRUE(folder.files().empty());
  client->close(false);
}

}  // namespace
}  // namespace qelnativeclient_core::testing
