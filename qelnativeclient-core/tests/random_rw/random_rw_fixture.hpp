// Helpers of the random read-write stream tests: a core client over the scriptable fake back end
// with a recording metrics sink, write contexts for it, a scripted remote reader and byte staging.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "backends/backend_fixture.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "random_rw/random_rw.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::testing {

namespace rrw = qelnativeclient_core::random_rw;
namespace fs = std::filesystem;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// The message of a core error (not its display text), or "YieldForGC".
inline std::string message_of(const rrw::InternalQelError& e) {
  return e.is_yield() ? std::string("YieldForGC") : e.qel_error()->message();
}

inline std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder under the system's temporary folder, removed with the object.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& tag) {
    path = fs::temp_directory_path() /
           ("qel_rrw_" + tag + "_" + std::to_string(::getpid()) + "_" + qel_platform::uuid_v4());
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  // Regular files below the folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() || it->is_symlink()) out.push_back(it->path().string());
    }
    return out;
  }
};

// A core client over the fake back end, with a recording metrics sink.
struct FakeClientHarness {
  std::shared_ptr<qel_platform::Runtime> rt = shared_test_runtime();
  std::shared_ptr<FakeUniClient> fake = std::make_shared<FakeUniClient>();
  std::shared_ptr<RecordingMClient> sink = std::make_shared<RecordingMClient>();
  QelClient::Ptr client;

  explicit FakeClientHarness(std::int64_t buffer_quota = 0) {
    auto f = std::make_shared<ClientFactories>();
    f->backends = {orbinel_qel_backend(
        [this](OrbinelQelArgs) -> QelResult<std::shared_ptr<UniClient>> { return fake; })};
    ClientConfig config;
    config.runtime = rt;
    config.buffer_quota = buffer_quota;
    InnerOptions inner;
    inner.metrics_sink = sink;
    inner.factories = f;
    inner.metrics_report_period = std::chrono::hours(24);
    auto c = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    EXPECT_TRUE(c.has_value() && c->has_value());
    if (c && *c) client = **c;
  }
  ~FakeClientHarness() {
    if (client) client->close(false);
  }
  std::vector<std::string> counters() {
    std::vector<std::string> out;
    for (auto& l : sink->lines())
      if (l.starts_with("counter qelclient.") && l.find(".file.failed") != std::string::npos)
        out.push_back(l);
    return out;
  }
};

template <class T>
T run_on(const std::shared_ptr<qel_platform::Runtime>& rt, asio::awaitable<T> op) {
  auto r = rt->block_on(std::move(op));
  EXPECT_TRUE(r.has_value()) << "the task did not finish";
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A remote reader whose answers a test scripts: each read takes the next answer (or serves
// `object` from the asked offset, at most `chunk` bytes, when the script is empty).
struct ScriptedReader {
  struct Answer {
    std::optional<QelError> error;
    bool end = false;    // no data
    bool empty = false;  // a buffer with no bytes
  };
  std::string object;
  std::size_t chunk = 1 << 30;
  std::mutex mu;
  std::deque<Answer> script;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // (offset, length)
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  // When set, every read waits for it first.
  std::shared_ptr<qel_platform::Notify> gate;
  std::atomic<bool> gate_open{true};

  struct Reader final : rrw::PartRemoteReader {
    ScriptedReader* s;
    explicit Reader(ScriptedReader* owner) : s(owner) {}
    asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> read(
        std::int64_t offset, std::int64_t length) override {
      while (!s->gate_open.load()) {
        auto reg = s->gate->register_waiter();
        if (s->gate_open.load()) break;
        co_await reg.wait();
      }
      std::optional<Answer> a;
      {
        std::lock_guard lk(s->mu);
        s->reads.emplace_back(offset, length);
        if (!s->script.empty()) {
          a = std::move(s->script.front());
          s->script.pop_front();
        }
      }
      if (a) {
        if (a->error) co_return std::unexpected(*a->error);
        if (a->end) co_return std::optional<qel_platform::Bytes>();
        if (a->empty) co_return std::optional<qel_platform::Bytes>(qel_platform::Bytes());
      }
      if (offset >= static_cast<std::int64_t>(s->object.size()))
        co_return std::optional<qel_platform::Bytes>();
      const auto n = std::min<std::int64_t>({length, static_cast<std::int64_t>(s->chunk),
                                             static_cast<std::int64_t>(s->object.size()) - offset});
      co_return std::optional<qel_platform::Bytes>(
          qel_platform::Bytes::copy_from(std::string_view(s->object).substr(offset, n)));
    }
    asio::awaitable<void> close() override {
      ++s->closed;
      co_return;
    }
  };

  rrw::PartRemoteReaderFactory factory() {
    return [this](std::shared_ptr<rrw::WriteContext>, rrw::ObjectInfo,
                  std::int64_t) -> asio::awaitable<std::unique_ptr<rrw::PartRemoteReader>> {
      ++opened;
      co_return std::make_unique<Reader>(this);
    };
  }
};

// Stages `data` at `offset` of a part the way the stream's write path does: under the part's write
// lock, into its storage (made when absent), recording the range.
inline asio::awaitable<QelResult<void>> stage_bytes(rrw::PartDataPtr part,
                                                    std::shared_ptr<rrw::WriteContext> ctx,
                                                    std::int64_t start_offset,
                                                    std::int64_t part_number, std::int64_t offset,
                                                    std::string data) {
  auto guard = co_await part->write();
  if (!part->inner) part->inner.emplace();
  auto& pid = *part->inner;
  if (!pid.inner_data) {
    auto made = co_await rrw::PartData::make_inner_data(ctx, start_offset, part_number);
    if (!made) co_return std::unexpected(made.error());
    pid.inner_data.emplace(std::move(*made));
  }
  std::int64_t fresh = static_cast<std::int64_t>(data.size());
  for (auto& [s, e] : pid.local_ranges) {
    const auto a = std::max(s, offset), b = std::min(e, offset + fresh);
    if (a < b) fresh -= b - a;
  }
  auto w = co_await pid.inner_data->write(as_span(data), offset, fresh, ctx);
  if (!w) {
    if (w.error().is_yield()) co_return std::unexpected(new_qel_error("YieldForGC"));
    co_return std::unexpected(*w.error().qel_error());
  }
  rrw::PartData::insert_and_merge(pid.local_ranges, offset,
                                  offset + static_cast<std::int64_t>(data.size()));
  co_return QelResult<void>{};
}

// The part's stored bytes [0, n): memory buffer or part file.
inline asio::awaitable<std::string> stored_bytes(rrw::PartDataPtr part, std::size_t n) {
  auto guard = co_await part->read();
  if (!part->inner || !part->inner->inner_data) co_return std::string("<none>");
  auto& d = *part->inner->inner_data;
  if (auto* m = d.memory())
    co_return std::string(reinterpret_cast<const char*>(m->buffer.data()),
                          std::min(n, m->buffer.size()));
  co_return read_file(d.file()->path).substr(0, n);
}

}  // namespace qelnativeclient_core::testing
