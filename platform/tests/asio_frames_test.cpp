#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <qel_platform/asio_frames.hpp>
#include <thread>
#include <vector>

using qel_platform::detail::give_frame_memory;
using qel_platform::detail::take_frame_memory;

namespace {

struct Block {
  void* p;
  std::size_t size;
  std::size_t align;
};

// Every size class, the largest pooled size and the heap's sizes beyond it, and over-aligned
// blocks: each aligned as asked and writable in full; given back on another thread than the one
// that took it (as a frame resumed elsewhere is), and from threads that end while keeping blocks.
// The sanitizers' build tells a block given to the wrong place or written out of bounds.
TEST(AsioFrames, BlocksOfEverySizeGoBackFromAnyThread) {
  std::vector<Block> blocks;
  for (std::size_t size = 1; size <= 9000; size += 61) blocks.push_back({nullptr, size, 16});
  for (std::size_t size : {8176u, 8177u, 100000u}) blocks.push_back({nullptr, size, 16});
  for (std::size_t align : {32u, 64u, 4096u}) blocks.push_back({nullptr, 300, align});
  for (int round = 0; round < 3; ++round) {
    std::thread taker([&] {
      for (auto& b : blocks) {
        b.p = take_frame_memory(b.size, b.align);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % b.align, 0u) << b.size;
        std::memset(b.p, 0xab, b.size);
      }
    });
    taker.join();
    std::thread giver([&] {
      // Half here; the thread ends keeping what its own lists took.
      for (std::size_t i = 0; i < blocks.size(); i += 2) give_frame_memory(blocks[i].p);
    });
    giver.join();
    for (std::size_t i = 1; i < blocks.size(); i += 2) give_frame_memory(blocks[i].p);
  }
}

// A thread-local object made before the thread's first frame is destroyed after the thread's
// own lists are given away: what it gives back then, and what it takes, goes through the shared
// lists (a frame freed by another thread-local's destructor, as a runtime's thread state is).
struct LateHolder {
  std::vector<void*> blocks;
  ~LateHolder() {
    for (void* p : blocks) give_frame_memory(p);
    void* late = take_frame_memory(200, 16);
    std::memset(late, 0xcd, 200);
    give_frame_memory(late);
  }
};

TEST(AsioFrames, BlocksGoBackWhileTheThreadEnds) {
  for (int round = 0; round < 3; ++round) {
    std::thread t([] {
      thread_local LateHolder holder;  // made before the first take: destroyed after the lists
      for (std::size_t size : {40u, 700u, 5000u, 20000u}) {
        void* p = take_frame_memory(size, 16);
        std::memset(p, 0xab, size);
        holder.blocks.push_back(p);
      }
      give_frame_memory(take_frame_memory(64, 16));  // the thread's lists hold a block at its end
    });
    t.join();
  }
}

// Many blocks of a few classes flow one way, as frames a worker makes and another frees: the
// freeing thread's surplus goes to the shared lists in batches, threads that end give theirs back,
// and the taking threads refill from those batches. No block is handed out twice while in use
// (each is stamped with its index, checked before it is given back), and the blocks are reused
// rather than taken anew from the heap.
TEST(AsioFrames, BatchesMoveBetweenThreadsWholeAndOnce) {
  constexpr std::size_t kSizes[] = {100, 1000, 4000};
  constexpr int kEach = 700;
  std::vector<Block> blocks;
  for (std::size_t size : kSizes)
    for (int i = 0; i < kEach; ++i) blocks.push_back({nullptr, size, 16});
  std::vector<void*> first_round;
  for (int round = 0; round < 4; ++round) {
    std::thread taker([&] {
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].p = take_frame_memory(blocks[i].size, 16);
        std::memset(blocks[i].p, static_cast<int>(i & 0x7f), blocks[i].size);
      }
    });
    taker.join();
    std::vector<void*> seen;
    for (auto& b : blocks) seen.push_back(b.p);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
        << "a block handed out twice";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto* bytes = static_cast<const unsigned char*>(blocks[i].p);
      ASSERT_EQ(bytes[0], i & 0x7f) << i;
      ASSERT_EQ(bytes[blocks[i].size - 1], i & 0x7f) << i;
    }
    if (round == 0) {
      first_round = seen;
    } else {
      // The pool keeps about 1 MiB a class: most of the last round's blocks come back.
      std::vector<void*> again;
      std::set_intersection(seen.begin(), seen.end(), first_round.begin(), first_round.end(),
                            std::back_inserter(again));
      EXPECT_GT(again.size(), blocks.size() / 2);
    }
    // Two givers, each ending with its own short lists still holding blocks.
    std::thread g1([&] {
      for (std::size_t i = 0; i < blocks.size(); i += 2) give_frame_memory(blocks[i].p);
    });
    std::thread g2([&] {
      for (std::size_t i = 1; i < blocks.size(); i += 2) give_frame_memory(blocks[i].p);
    });
    g1.join();
    g2.join();
  }
}

asio::awaitable<int> nested(int depth) {
  char room[3000];  // a frame larger than Asio's own recycling keeps
  std::memset(room, depth, sizeof room);
  if (depth == 0) co_return room[0];
  co_return room[1] + co_await nested(depth - 1);
}

// Coroutine frames made on one io_context's threads and freed on others.
TEST(AsioFrames, CoroutinesRunOnSeveralThreads) {
  asio::io_context io;
  std::atomic<int> sum = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(io, nested(5), [&](std::exception_ptr, int v) { sum += v; });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 200 * (5 + 4 + 3 + 2 + 1));
}

struct alignas(64) Wide {
  char bytes[200];
};
struct Large {
  char bytes[20000];
};
struct Counted : qel_platform::FrameAllocated {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  virtual ~Counted() { --*alive; }
  int* alive;
  char bytes[100] = {};
};
struct CountedWide final : Counted {
  using Counted::Counted;
  alignas(64) char more[64] = {};
};

// The blocks of shared states and jobs: aligned as their types ask (over-aligned and beyond the
// largest class too), destroyed through their base, and given back on other threads. Outside
// AddressSanitizer's build (which takes them from the heap) a block freed is the next of its size
// taken on that thread.
TEST(AsioFrames, SharedStatesAndJobsTakeBlocksOfTheClasses) {
  int alive = 0;
  for (int round = 0; round < 3; ++round) {
    auto wide = qel_platform::make_frame_shared<Wide>();
    auto large = qel_platform::make_frame_shared<Large>();
    std::unique_ptr<Counted> job = std::make_unique<CountedWide>(&alive);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(job.get()) % 64, 0u);
    std::memset(wide->bytes, 1, sizeof wide->bytes);
    std::memset(large->bytes, 2, sizeof large->bytes);
    std::weak_ptr<Wide> weak = wide;
    std::thread([&] {
      wide.reset();
      large.reset();
      job.reset();
    }).join();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(alive, 0);
  }
#if !defined(__SANITIZE_ADDRESS__)
  auto* first = new Counted(&alive);
  const auto first_at = reinterpret_cast<std::uintptr_t>(first);
  delete first;
  auto* second = new Counted(&alive);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second), first_at);
  delete second;
  auto a = qel_platform::make_frame_shared<std::uint64_t>(7);
  const auto a_at = reinterpret_cast<std::uintptr_t>(a.get());
  a.reset();
  auto b = qel_platform::make_frame_shared<std::uint64_t>(8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()), a_at);
  EXPECT_EQ(*b, 8u);
#endif
}

}  // namespace
