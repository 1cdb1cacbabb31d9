#include "qelnativeclient_core/common.hpp"

#include <array>

#include "qel_platform/digest.hpp"
#include "qel_platform/files.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace fs = std::filesystem;

std::expected<std::uint64_t, std::error_code> get_folder_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(st)) {
      auto sub = get_folder_size(it->path());
      if (!sub) return sub;
      total += *sub;
    } else if (fs::is_regular_file(st)) {
      const auto size = it->file_size(ec);
      if (ec) return std::unexpected(ec);
      total += size;
    } else if (fs::is_symlink(st)) {
      // A link counts with the size of the link itself.
      const auto target = fs::read_symlink(it->path(), ec);
      if (ec) return std::unexpected(ec);
      total += target.native().size();
    }
  }
  if (ec) return std::unexpected(ec);
  return total;
}

namespace {

// The two per-object folders are the process's own: one that is a link is refused, so that no
// file lands where it points.
std::expected<void, std::string> make_folder(const std::string& base_dir,
                                             const std::string& below) {
  if (auto made = qel_platform::make_private_folders(base_dir, below); !made)
    return std::unexpected(std::error_code(made.error(), std::system_category()).message());
  return {};
}

}  // namespace

asio::awaitable<std::expected<std::string, orb_qel_sdk::error::QelError>> get_base_path(
    std::string base_dir, std::string first, std::string second) {
  const std::string digest = qel_platform::sha256_hex(first + second);
  std::string below = digest.substr(0, 2) + "/" + digest.substr(2);
  std::string path = base_dir + "/" + below;
  std::expected<void, std::string> made;
  if (auto rt = qel_platform::Runtime::current()) {
    auto job = rt->spawn_blocking([base_dir, below] { return make_folder(base_dir, below); });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(new_qel_error("background task failed"));
    made = std::move(*joined);
  } else {
    made = make_folder(base_dir, below);
  }
  if (!made) co_return std::unexpected(new_qel_error_with_string(std::move(made.error())));
  co_return path;
}

std::expected<std::shared_ptr<qel_platform::Runtime>, orb_qel_sdk::error::QelError>
init_global_runtime() {
  auto rt = qel_platform::Runtime::global();
  if (!rt) {
    return std::unexpected(orb_qel_sdk::error::QelError::client_error_with_cause(
        "build runtime error", orb_qel_sdk::error::GenericError::default_error(
                                   "the process-wide runtime could not start")));
  }
  return rt;
}

std::string_view split_object_name(std::string prefix, std::string_view name) noexcept {
  if (!prefix.empty() && name.starts_with(prefix)) return name.substr(prefix.size());
  return name;
}

std::string_view get_base_folder_name(std::string_view key) noexcept {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto pos = key.rfind('/');
  return pos == std::string_view::npos ? key : key.substr(pos + 1);
}

std::string_view get_base_object_name(std::string_view key) noexcept {
  const auto pos = key.rfind('/');
  return pos == std::string_view::npos ? key : key.substr(pos + 1);
}

std::string_view get_header_value_str(const HeaderMap& headers, std::string_view name) noexcept {
  // The maps look up a std::string: the name is copied into this thread's text, which keeps its
  // room, rather than into a new one (most names looked up are too long for the string itself).
  thread_local std::string key;
  key.assign(name);
  const auto it = headers.find(key);
  return it == headers.end() ? std::string_view{} : std::string_view{it->second};
}

std::string get_header_value_string(const HeaderMap& headers, std::string_view name) {
  return std::string(get_header_value_str(headers, name));
}

StorageClassCode trans_storage_class(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "STANDARD",     "IA",      "ARCHIVE_FR",       "INTELLIGENT_TIERING",
      "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<StorageClassCode>(i);
  }
  return kStorageClassNone;
}

StorageClassCode trans_storage_class(std::string&& text) noexcept {
  const std::string owned = std::move(text);
  return trans_storage_class(std::string_view{owned});
}

}  // namespace qelnativeclient_core
