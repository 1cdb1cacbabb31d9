// Read stream benchmark: sequential reads of one object through a core client, single reader and
// several concurrent readers, against any HTTP server that serves ranged GETs of the object at
// http://<bucket>.localhost:<port>/<key> (bench/read_stream/run.sh starts nginx for it).
//
//   read_stream_bench <endpoint> <bucket> <key> <size> <crc64|0> <readers> <read_len> <quota_bytes>
//                     [copy]
//
// With "copy" each reader copies every read into a buffer of its own (read_len bytes, reused),
// as a caller that keeps the bytes must: the work a Python read does into its `bytes` object.
// Without it the reads are dropped as they come (a read of bytes that lie in one received buffer
// is a view of it, not a copy).
// Prints one line of figures: bytes, seconds, GiB/s and the CPU seconds and context switches of
// the reads (every thread of the process, client set-up left out), and the peak RSS. Never fails
// on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../lib/usage.hpp"
#include "qelnativeclient_core/qel_client.hpp"

using namespace qelnativeclient_core;

int main(int argc, char** argv) {
  if (argc != 9 && !(argc == 10 && std::string(argv[9]) == "copy")) {
    std::fprintf(stderr, "usage: %s endpoint bucket key size crc64 readers read_len quota [copy]\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], key = argv[3];
  const std::int64_t size = std::stoll(argv[4]);   // expected bytes
  const std::uint64_t crc = std::stoull(argv[5]);  // 0: CRC-64 check off
  const int readers = std::stoi(argv[6]);
  const std::int64_t read_len = std::stoll(argv[7]);
  const std::int64_t quota = std::stoll(argv[8]);
  const bool copy_out = argc == 10;

  ClientConfig c;
  c.cloud_type = kCloudTypeQel;
  c.auth_type = KeyPair{"AK", "SK", std::nullopt};
  c.service_domain_type = Endpoint{"local-1", endpoint};
  c.enable_crc = crc != 0;  // the server sends the CRC-64 header itself
  c.buffer_quota = quota;
  auto client = QelClient::with_cloud_type(c);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().error().c_str());
    return 1;
  }
  std::vector<std::thread> threads;
  std::vector<std::int64_t> got(static_cast<std::size_t>(readers), 0);
  std::vector<std::string> errors(static_cast<std::size_t>(readers));
  const auto usage0 = bench::Usage::now();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      // Neither etag nor size given (a plain get_object(bucket, key)): the stream learns them
      // from its first range's answer and sends the server's etag as If-Match after it.
      auto s = (*client)->get_object(bucket, key, std::nullopt, std::nullopt, std::nullopt, false,
                                     false, false, std::nullopt, std::nullopt);
      if (!s || !*s) {
        errors[i] = "no stream";
        return;
      }
      std::int64_t off = 0;
      std::vector<std::uint8_t> own(copy_out ? static_cast<std::size_t>(read_len) : 0);
      for (;;) {
        auto r = (*s)->read(off, read_len, false);
        if (!r) {
          errors[i] = r.error().error();
          return;
        }
        if (!*r) break;
        if (copy_out) std::memcpy(own.data(), (*r)->data(), (*r)->size());
        off += static_cast<std::int64_t>((*r)->size());
      }
      got[i] = off;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::int64_t total = 0;
  for (int i = 0; i < readers; ++i) {
    if (!errors[i].empty()) std::fprintf(stderr, "reader %d failed: %s\n", i, errors[i].c_str());
    total += got[i];
  }
  std::printf(
      "stream%s %dx%.0fMiB crc=%s read_len=%lld objects=%d bytes=%lld seconds=%.3f GiB/s=%.3f "
      "quota_MiB=%.0f",
      copy_out ? "+copy" : "", readers, size / 1048576.0, crc ? "on" : "off",
      static_cast<long long>(read_len), readers, static_cast<long long>(total), secs,
      total / 1073741824.0 / secs, quota / 1048576.0);
  bench::print_usage_since(usage0);
  std::printf("\n");
  (*client)->close(false);
  return total == static_cast<std::int64_t>(readers) * size ? 0 : 1;
}
