#include "qel_platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel_platform {
namespace {

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The mode of a folder just made, whatever the umask took from it; `dir` is its parent (AT_FDCWD
// for a path), `name` the folder. 0 or the errno.
int settle_new_folder(int dir, const char* name) {
  Fd f(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return errno;
  return ::fchmod(f.fd, kPrivateFolderMode) == 0 ? 0 : errno;
}

// create_directories with private modes for what it makes.
int make_path(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0)
    return settle_new_folder(AT_FDCWD, path.c_str());
  if (errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  // A parent is missing: made first, then this folder again.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  if (slash == std::string::npos || slash == 0) return ENOENT;
  parent.resize(slash);
  if (int err = make_path(parent); err != 0) return err;
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0)
    return settle_new_folder(AT_FDCWD, path.c_str());
  return errno == EEXIST ? 0 : errno;
}

}  // namespace

std::expected<int, int> open_private_file(const std::string& path, int flags,
                                          FileCreation creation) {
  flags = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    if (creation != FileCreation::Existing) {
      const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode);
      if (fd >= 0) {
        if (::fchmod(fd, kPrivateFileMode) != 0) {
          const int err = errno;
          ::close(fd);
          ::unlink(path.c_str());
          return std::unexpected(err);
        }
        return fd;
      }
      // O_EXCL fails on a symbolic link too, dangling or not; the open below refuses it.
      if (errno != EEXIST || creation == FileCreation::New) return std::unexpected(errno);
    }
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    // Removed since it was found: made afresh.
    if (errno == ENOENT && creation == FileCreation::IfMissing) continue;
    return std::unexpected(errno);
  }
}

std::expected<void, int> make_private_folders(const std::string& folder, std::string_view below) {
  if (int err = make_path(folder); err != 0) return std::unexpected(err);
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(errno);
  while (!below.empty()) {
    const auto slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view{} : below.substr(slash + 1);
    if (name.empty()) continue;
    bool made = false;
    if (::mkdirat(dir.fd, name.c_str(), kPrivateFolderMode) == 0)
      made = true;
    else if (errno != EEXIST)
      return std::unexpected(errno);
    Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      // Linux answers ENOTDIR for a link too: a link is told apart by its own error.
      int err = errno;
      struct stat st{};
      if (err == ENOTDIR && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(err);
    }
    if (made && ::fchmod(next.fd, kPrivateFolderMode) != 0) return std::unexpected(errno);
    std::swap(dir.fd, next.fd);
  }
  return {};
}

}  // namespace qel_platform
