#pragma once

#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Lists every entry below a folder that is neither a folder nor a symbolic
// link, depth first, without following links. A folder below the root that
// cannot be listed is passed over and noted in unlisted(). Each entry is examined
// relative to its open folder, so the kernel does not resolve the whole path
// again for every file of a large tree.
class FileTreeWalk {
 public:
  // Raises std::filesystem::error when `root` cannot be listed.
  explicit FileTreeWalk(const std::string& root);
  ~FileTreeWalk();
  FileTreeWalk(const FileTreeWalk&) = delete;
  FileTreeWalk& operator=(const FileTreeWalk&) = delete;

  struct Unlisted {
    std::string path;
    int error;  // errno
  };

  // Moves to the next entry; false at the end. A folder that vanished is
  // passed over.
  bool next();
  // The folders below the root that could not be listed (or not wholly).
  const std::vector<Unlisted>& unlisted() const { return unlisted_; }
  // "<root>/<path below the root>" of the current entry.
  const std::string& path() const { return path_; }
  std::string_view name() const { return std::string_view(path_).substr(nameStart_); }
  // The current entry's own status (links not followed); false when it
  // vanished since it was listed, raises for any other failure.
  bool status(struct stat& out) const;

 private:
  struct Folder {
    DIR* stream;
    std::size_t pathLength;
  };

  void enter(int parent, const char* name);
  // Lists the open folder `descriptor` (at path_) next; takes it over.
  void push(int descriptor);
  [[noreturn]] void fail(const char* what, int error) const;
  // The root's failure raises; a folder below it is noted and passed over.
  void failFolder(int error);

  std::vector<Folder> folders_;
  std::vector<Unlisted> unlisted_;
  std::string path_;
  std::size_t nameStart_ = 0;
};
