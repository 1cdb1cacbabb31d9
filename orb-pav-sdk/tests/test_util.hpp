// Shared helpers of the file-service SDK tests: a runtime to run coroutines
// on, a log sink that records the SDK's events, and small stream helpers.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <qel_platform/runtime.hpp>
#include <stdexcept>
#include <string>
#include <test_runtime.hpp>
#include <vector>

#include "orb_pav_sdk/client.hpp"

namespace pav_test {

using qel_test::run;
using qel_test::test_runtime;

// Records the formatted messages of the loggers it is attached to.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }
  std::size_t count(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                        std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Attaches one recording sink to both SDK log targets (at debug level).
inline std::shared_ptr<RecordingSink> log_sink() {
  static auto sink = [] {
    auto s = std::make_shared<RecordingSink>();
    for (const char* name : {"orb_pav_sdk::client", "orb_pav_sdk::credential"}) {
      auto l = std::make_shared<spdlog::logger>(name, s);
      l->set_level(spdlog::level::debug);
      spdlog::register_logger(l);
    }
    return s;
  }();
  return sink;
}

// Reads a chunk stream to its end: (bytes, error text or empty).
inline std::pair<std::string, std::string> drain(orb_pav_sdk::ChunkStream& s,
                                                 std::vector<std::size_t>* sizes = nullptr) {
  return run(
      [](orb_pav_sdk::ChunkStream& st,
         std::vector<std::size_t>* sz) -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string out;
        for (;;) {
          auto item = co_await st.next();
          if (!item) co_return std::pair<std::string, std::string>{out, item.error().message};
          if (!*item) co_return std::pair<std::string, std::string>{out, std::string()};
          if (sz) sz->push_back((*item)->size());
          out.append((*item)->view());
        }
      }(s, sizes));
}

}  // namespace pav_test
