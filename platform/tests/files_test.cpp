/*
 * Checks the file and folder helpers against a real file system, comparing errno values,
 * permission bits and file contents. Each scenario builds its fixtures in a fresh temporary
 * folder, sets the umask, makes the call, then inspects what lies on disk. The umask belongs to
 * the whole process, so it is changed only through a scope object that puts it back, also when a
 * failed ASSERT returns early.
 */
#include "qel_platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "qel_platform/uuid.hpp"

using namespace qel_platform;
namespace fs = std::filesystem;

namespace {

struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// Uses lstat, so a symbolic link reports its own mode (0777 on Linux) rather than its target's. A
// failed lstat gives -1, which the tables use for "nothing there".
int mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The random name keeps runs apart. Removal takes an error_code so that the destructor cannot
// throw, and remove_all deletes links without following them.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qel_files_test_" + uuid_v4());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What lies at the path before the open.
enum class Before { Nothing, File, LinkToFile, DanglingLink, Folder };

}  // namespace

// Every way of opening against every thing that may lie at the path: a file the call makes gets
// 0600 whatever the umask, a file that exists keeps its mode, and a link is never gone through.
TEST(PrivateFiles, OpenAgainstWhatLiesAtThePath) {
  using C = FileCreation;
  // Modes are checked after refusals too. For LinkToFile with New, the call must give EEXIST and
  // the path must still read 0777, showing that the link was not replaced by a 0600 file.
  const struct {
    Before before;
    C creation;
    int error;  // 0: opened
    int mode;   // of the path afterwards; -1: nothing there
  } cases[] = {
      {Before::Nothing, C::New, 0, 0600},
      {Before::Nothing, C::IfMissing, 0, 0600},
      {Before::Nothing, C::Existing, ENOENT, -1},
      {Before::File, C::New, EEXIST, 0640},
      {Before::File, C::IfMissing, 0, 0640},
      {Before::File, C::Existing, 0, 0640},
      {Before::LinkToFile, C::New, EEXIST, 0777},
      {Before::LinkToFile, C::IfMissing, ELOOP, 0777},
      {Before::LinkToFile, C::Existing, ELOOP, 0777},
      {Before::DanglingLink, C::New, EEXIST, 0777},
      {Before::DanglingLink, C::IfMissing, ELOOP, 0777},
      {Before::Folder, C::IfMissing, EISDIR, 0750},
  };
  // Umask 0 clears no bits, so a file requested as 0666 would show up as 0666 and fail the 0600
  // check.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    for (const auto& c : cases) {
      // The mask prints in decimal, so 022 appears as 18; the enums print as positions, with
      // Folder as 4.
      SCOPED_TRACE(::testing::Message()
                   << "umask " << mask << ", before " << static_cast<int>(c.before) << ", creation "
                   << static_cast<int>(c.creation));
      TempDir d;
      const fs::path path = d.path / "f";
      const fs::path target = d.path / "target";
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // open below.
      std::ofstream(target) << "theirs";
      switch (c.before) {
        case Before::Nothing:
          break;
        case Before::File:
          std::ofstream(path) << "mine";
          // Set explicitly because the creation mode depends on the umask; 0640 differs from 0600,
          // so a reset mode would be noticed.
          fs::permissions(path, fs::perms(0640));
          break;
        case Before::LinkToFile:
          fs::create_symlink(target, path);
          break;
        case Before::DanglingLink:
          fs::create_symlink(d.path / "nowhere", path);
          break;
        case Before::Folder:
          fs::create_directory(path);
          fs::permissions(path, fs::perms(0750));
          break;
      }
      // Comes after the fixtures, so that they are made under the ordinary umask.
      UmaskScope umask(mask);
      auto fd = open_private_file(path.string(), O_WRONLY | O_APPEND, c.creation);
      if (c.error == 0) {
        ASSERT_TRUE(fd.has_value()) << std::system_category().message(fd.error());
        EXPECT_EQ(::write(*fd, "+", 1), 1);
        EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ::close(*fd);
      } else {
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error(), c.error);
      }
      EXPECT_EQ(mode_of(path), c.mode);
      EXPECT_EQ(read_file(target), "theirs");
      // Creating through the dangling link would have made this file.
      EXPECT_FALSE(fs::exists(d.path / "nowhere"));
    }
  }
}

// Folders made get 0700 whatever the umask; those that exist keep their modes. The folder named
// first may be reached through a link; the folders below it may not, and nothing is made through
// one.
TEST(PrivateFiles, FoldersMadeAndFoldersFound) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir d;
    fs::create_directories(d.path / "found");
    fs::permissions(d.path / "found", fs::perms(0755));
    UmaskScope umask(mask);
    ASSERT_TRUE(make_private_folders((d.path / "found" / "a" / "b").string(), "c/d"));
    // Both missing parents of the first argument and the levels of the second are checked one by
    // one.
    for (const char* made : {"found/a", "found/a/b", "found/a/b/c", "found/a/b/c/d"})
      EXPECT_EQ(mode_of(d.path / made), 0700) << made;
    EXPECT_EQ(mode_of(d.path / "found"), 0755);
    // Again: everything is there.
    ASSERT_TRUE(make_private_folders((d.path / "found" / "a" / "b").string(), "c/d"));
  }

  TempDir d;
  fs::create_directories(d.path / "real" / "x");
  fs::create_directory_symlink(d.path / "real", d.path / "named");
  ASSERT_TRUE(make_private_folders((d.path / "named").string(), "x/y"));
  EXPECT_TRUE(fs::is_directory(d.path / "real" / "x" / "y"));

  fs::create_directories(d.path / "target");
  fs::create_directories(d.path / "base" / "p");
  fs::create_directory_symlink(d.path / "target", d.path / "base" / "p" / "q");
  std::ofstream(d.path / "base" / "file") << "x";
  const struct {
    const char* below;
    // The link is refused as the last component (p/q) and as a middle one (p/q/r).
    int error;
  } refused[] = {{"p/q", ELOOP}, {"p/q/r", ELOOP}, {"file/r", ENOTDIR}};
  for (const auto& c : refused) {
    auto made = make_private_folders((d.path / "base").string(), c.below);
    ASSERT_FALSE(made.has_value()) << c.below;
    EXPECT_EQ(made.error(), c.error) << c.below;
  }
  // Going through the link would have left r in here.
  EXPECT_TRUE(fs::is_empty(d.path / "target"));
  auto not_folder = make_private_folders((d.path / "base" / "file").string());
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error(), ENOTDIR);
}
