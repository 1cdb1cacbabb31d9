// Write stream benchmark: objects written through core write streams against any HTTP server
// that accepts the upload requests (bench/write_stream/run.sh starts nginx answering them).
// Every object is the same block of part_size pseudo-random bytes repeated and cut to size, so
// every part has the same CRC-64 and a sink can answer with fixed checksums.
//
//   write_stream_bench crcs <size> <part_size>
//       prints "<part crc> <whole-object crc>" for the object the bench writes
//   write_stream_bench object <size> <part_size> <path>
//       writes that object to a file (the Python benchmark writes it through the module)
//   write_stream_bench <endpoint> <bucket> <size> <part_size> <objects> <writers> <write_len>
//                      <upload_tasks> <quota_bytes>
//       <objects> objects of <size> bytes, written by <writers> threads (one stream at a time
//       each) in <write_len> calls, up to <upload_tasks> parts in flight per stream
//
// Prints one line of figures: bytes, objects, seconds, the CPU seconds and context switches of
// the writes (every thread, client set-up left out) and the peak RSS. Never fails on time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../lib/usage.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/crc.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "qelnativeclient_core/write_stream.hpp"

using namespace qelnativeclient_core;

namespace {

std::vector<std::uint8_t> make_block(std::int64_t part_size) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(part_size));
  std::mt19937_64 gen(20261214);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(block.data() + i, &v, 8);
  }
  return block;
}

// CRC-64 of the first n bytes of the repeated block.
std::uint64_t object_crc(const std::vector<std::uint8_t>& block, std::int64_t n) {
  const auto psize = static_cast<std::int64_t>(block.size());
  const std::uint64_t whole = qel_platform::crc64_update(0, block.data(), block.size());
  std::uint64_t crc = 0;
  std::int64_t done = 0;
  for (; done + psize <= n; done += psize)
    crc = combine_crc64(crc, whole, static_cast<std::uint64_t>(psize));
  if (done < n) {
    const auto tail = static_cast<std::size_t>(n - done);
    crc = combine_crc64(crc, qel_platform::crc64_update(0, block.data(), tail), tail);
  }
  return crc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "crcs") {
    const auto block = make_block(std::stoll(argv[3]));
    std::printf(
        "%llu %llu\n",
        static_cast<unsigned long long>(object_crc(block, static_cast<std::int64_t>(block.size()))),
        static_cast<unsigned long long>(object_crc(block, std::stoll(argv[2]))));
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "object") {
    const auto block = make_block(std::stoll(argv[3]));
    const std::int64_t size = std::stoll(argv[2]);
    std::FILE* f = std::fopen(argv[4], "wb");
    if (!f) return 1;
    for (std::int64_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size())));
      if (std::fwrite(block.data(), 1, n, f) != n) return 1;
      done += static_cast<std::int64_t>(n);
    }
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (argc != 10) {
    std::fprintf(
        stderr,
        "usage: %s endpoint bucket size part_size objects writers write_len upload_tasks quota\n"
        "       %s crcs size part_size\n"
        "       %s object size part_size path\n",
        argv[0], argv[0], argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2];
  const std::int64_t size = std::stoll(argv[3]);
  const std::int64_t part_size = std::stoll(argv[4]);
  const int objects = std::stoi(argv[5]);
  const int writers = std::stoi(argv[6]);
  const std::int64_t write_len = std::stoll(argv[7]);
  const std::int64_t upload_tasks = std::stoll(argv[8]);
  const std::int64_t quota = std::stoll(argv[9]);
  const auto block = make_block(part_size);

  ClientConfig c;
  c.cloud_type = kCloudTypeQel;
  c.auth_type = KeyPair{"AK", "SK", std::nullopt};
  c.service_domain_type = Endpoint{"local-1", endpoint};
  c.enable_crc = true;
  c.buffer_quota = quota;
  c.max_upload_part_tasks = upload_tasks;
  c.shared_upload_part_tasks = std::max<std::int64_t>(32, upload_tasks * writers);
  auto client = QelClient::with_cloud_type(c);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().error().c_str());
    return 1;
  }
  std::atomic<int> next{0};
  std::atomic<std::int64_t> written{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto usage0 = bench::Usage::now();
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < objects;) {
        WriteParameters wp;
        wp.write_part_size = part_size;
        auto s = (*client)->put_object(bucket, "obj-" + std::to_string(i), wp, std::nullopt);
        if (!s || !*s) {
          std::fprintf(stderr, "object %d: %s\n", i, s ? "no stream" : s.error().error().c_str());
          failed.fetch_add(1);
          continue;
        }
        auto& stream = static_cast<WriteStream&>(**s);
        std::int64_t off = 0;
        bool ok = true;
        while (ok && off < size) {
          // Writes never straddle the block's end, so the object is the block repeated.
          const std::int64_t in_block = off % part_size;
          const std::int64_t n = std::min({write_len, size - off, part_size - in_block});
          auto r = stream.write(std::span(block.data() + in_block, static_cast<std::size_t>(n)));
          if (!r) {
            std::fprintf(stderr, "object %d: write: %s\n", i, r.error().error().c_str());
            ok = false;
          } else {
            off += n;
          }
        }
        if (ok) {
          if (auto r = stream.close(); !r) {
            std::fprintf(stderr, "object %d: close: %s\n", i, r.error().error().c_str());
            ok = false;
          }
        }
        if (ok) {
          written.fetch_add(off);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::int64_t total = written.load();
  std::printf(
      "stream %dx%.1fMiB part=%.0fMiB writers=%d upload_tasks=%lld write_len=%lld crc=on "
      "objects=%d bytes=%lld seconds=%.3f GiB/s=%.3f objects/s=%.1f quota_MiB=%.0f failed=%d",
      objects, size / 1048576.0, part_size / 1048576.0, writers,
      static_cast<long long>(upload_tasks), static_cast<long long>(write_len), objects,
      static_cast<long long>(total), secs, total / 1073741824.0 / secs, objects / secs,
      quota / 1048576.0, failed.load());
  bench::print_usage_since(usage0);
  std::printf("\n");
  (*client)->close(false);
  return failed.load() == 0 ? 0 : 1;
}
