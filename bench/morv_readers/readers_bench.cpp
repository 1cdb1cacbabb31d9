// Body-reader benchmark of the internal SDK: the wrapping reader with CRC-64 over a 1 GiB chunk
// list (8 MiB chunks), the file reader over a 1 GiB file in both modes, next to the platform
// CRC-64's own speed. Prints GiB/s; never fails on time.
//
//   morv_readers_bench <file of 1 GiB>
#include <chrono>
#include <cstdio>
#include <memory>
#include <qel_platform/crc64.hpp>
#include <qel_platform/runtime.hpp>
#include <string>
#include <vector>

#include "morv_qel_sdk/reader.hpp"

using namespace morv_qel_sdk;
using Clock = std::chrono::steady_clock;

namespace {

// Dividing by 1u << 30 turns bytes into GiB, and the double-based duration keeps fractions of a
// second: 1 GiB in 0.25 s gives 4.0.
double gib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1u << 30) / std::chrono::duration<double>(d).count();
}

// Pulls chunks until the end and counts their bytes. The coroutine keeps only a reference, so the
// reader must outlive the await. A read error ends the loop with the bytes counted so far, so a
// failed run shows up as a short count.
template <class R>
asio::awaitable<std::uint64_t> drain(R& r) {
  std::uint64_t n = 0;
  for (;;) {
    auto c = co_await r.next();
    if (!c) {
      std::fprintf(stderr, "read error: %s\n", c.error().message.c_str());
      co_return n;
    }
    // An empty optional marks the end; a chunk of zero bytes does not, it just adds 0.
    if (!*c) co_return n;
    n += (*c)->size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  auto rt = *qel_platform::Runtime::create({});
  constexpr std::size_t kChunk = 8u << 20;
  constexpr std::size_t kTotal = 1u << 30;
  std::vector<std::uint8_t> block(kChunk);
  // The cast keeps the low byte, so i = 2 gives 262 - 256 = 6; the pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131);
  reader::Bytes chunk(std::move(block));
  // 1 GiB / 8 MiB makes 128 entries, all with the same content.
  std::vector<reader::Bytes> chunks(kTotal / kChunk, chunk);

  auto t0 = Clock::now();
  std::uint64_t crc = 0;
  // Each call continues from the previous CRC, so the result covers all chunks as one stream.
  for (const auto& c : chunks) crc = qel_platform::crc64_update(crc, c.data(), c.size());
  std::printf("platform crc64                 %6.2f GiB/s (crc %016llx)\n",
              gib_per_s(kTotal, Clock::now() - t0), static_cast<unsigned long long>(crc));

  // Shared with the reader; main keeps its own pointer to load the CRC after the drain.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader::MultifunctionalReader<reader::BytesListReader> wrapped(
      reader::new_with_bytes_list(chunks), cell, static_cast<std::int64_t>(kTotal), true);
  t0 = Clock::now();
  auto n = rt->block_on(drain(wrapped));
  std::printf("wrapping reader, crc on        %6.2f GiB/s (%llu bytes, crc %016llx)\n",
              gib_per_s(n.value_or(0), Clock::now() - t0),
              static_cast<unsigned long long>(n.value_or(0)),
              static_cast<unsigned long long>(cell->load()));

  for (bool blocking : {true, false}) {
    auto opened = rt->block_on(reader::FileReader::new_with_mode(path, blocking));
    // The outer check covers block_on itself, the inner one the open.
    if (!opened || !*opened) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
    }
    auto file = std::move(**opened);
    // Restarted here so that opening the file is not timed.
    t0 = Clock::now();
    auto got = rt->block_on([](reader::FileReader& f) -> asio::awaitable<std::uint64_t> {
      co_return co_await drain(f);
    }(file));
    std::printf("file reader, %-9s mode      %6.2f GiB/s (%llu bytes)\n",
                blocking ? "blocking" : "streaming", gib_per_s(got.value_or(0), Clock::now() - t0),
                static_cast<unsigned long long>(got.value_or(0)));
  }
  return 0;
}
