// Files and folders that hold the process's own data (temporary part files, cache blocks, log
// files): what the process creates is readable by its owner alone whatever the umask (files
// 0600, folders 0700), and nothing is opened or made through a symbolic link planted where one of
// them is to be. Files and folders that already exist keep their modes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qel_platform {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

enum class FileCreation {
  Existing,   // the file must exist
  IfMissing,  // an existing file is opened, a missing one created
  New,        // the file is created; one that exists already fails with EEXIST
};

// Opens `path` with `flags` (access mode and O_APPEND, O_TRUNC and the like; O_CREAT and O_EXCL
// come from `creation`), close-on-exec, never through a symbolic link at its last component
// (ELOOP). A file the call creates gets mode 0600. Result: the descriptor, or the errno.
std::expected<int, int> open_private_file(const std::string& path, int flags,
                                          FileCreation creation);

// Makes `folder` with its missing parents; each folder made gets mode 0700, folders that exist
// are taken as they are (the caller's folder may well be a link). Then, when `below` is not
// empty, the folders of that relative path under `folder`, one by one, made the same way; there a
// symbolic link fails with ELOOP and anything else that is no folder with ENOTDIR, and nothing is
// made through it. Result: nothing, or the errno.
std::expected<void, int> make_private_folders(const std::string& folder,
                                              std::string_view below = {});

}  // namespace qel_platform
