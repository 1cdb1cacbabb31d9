// The umask for one scope, and the modes of what a test finds on disk.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qelnativeclient_core::testing {

// The umask is the process's: a test sets it only while none of its other threads makes files.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// Permission bits of `path` itself (a link is not followed); -1 when there is nothing.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Whether the folder holds anything.
inline bool is_empty_folder(const std::filesystem::path& path) {
  return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

}  // namespace qelnativeclient_core::testing
