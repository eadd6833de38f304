/*
 * Walks a tree without recursion: a stack holds one open directory stream per level, and next()
 * reads from the top one, pushes each folder it can open and pops one that is exhausted. All
 * levels share one path buffer, cut back to the top folder's length before each read, so path(),
 * name() and status() describe an entry only until the next call.
 */
#include "platform/file_tree_walk.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

FileTreeWalk::FileTreeWalk(const std::string& root) : path_(root) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // No O_NOFOLLOW, unlike in enter(): a root given as a link is followed.
  const int descriptor = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) fail("cannot list folder", errno);
  push(descriptor);
}

FileTreeWalk::~FileTreeWalk() {
  for (const Folder& folder : folders_) ::closedir(folder.stream);
}

bool FileTreeWalk::next() {
  while (!folders_.empty()) {
    const Folder& folder = folders_.back();
    path_.resize(folder.pathLength);
    // readdir() returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(folder.stream);
    if (!entry) {
      const int error = errno;
      ::closedir(folder.stream);
      folders_.pop_back();
      if (error != 0) {
        if (folders_.empty()) fail("cannot list folder", error);
        unlisted_.push_back({path_, error});
      }
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The root "/" keeps its slash, so "etc" below it gives "/etc", not "//etc".
    if (path_.back() != '/') path_ += '/';
    nameStart_ = path_.size();
    path_ += name;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (!this->status(status)) continue;
      if (S_ISDIR(status.st_mode)) type = DT_DIR;
      else if (S_ISLNK(status.st_mode)) type = DT_LNK;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      // push() may reallocate folders_, so `folder` must not be used after this call.
      enter(::dirfd(folder.stream), entry->d_name);
      continue;
    }
    return true;
  }
  return false;
}

// Needs a preceding next() that returned true: the top of the stack is then the entry's own
// folder.
bool FileTreeWalk::status(struct stat& out) const {
  if (::fstatat(::dirfd(folders_.back().stream), path_.c_str() + nameStart_, &out, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (vanished(errno)) return false;
  fail("cannot read file status", errno);
}

void FileTreeWalk::enter(int parent, const char* name) {
  const int descriptor = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    // Replaced by a file or a link since it was listed: not a folder to enter.
    if (vanished(errno) || errno == ELOOP) return;
    failFolder(errno);
    return;
  }
  push(descriptor);
}

void FileTreeWalk::failFolder(int error) {
  if (folders_.empty()) fail("cannot list folder", error);
  unlisted_.push_back({path_, error});
}

void FileTreeWalk::push(int descriptor) {
  DIR* stream = ::fdopendir(descriptor);
  if (!stream) {
    // fdopendir() takes the descriptor over only on success; errno is saved because close() may
    // change it.
    const int error = errno;
    ::close(descriptor);
    failFolder(error);
    return;
  }
  folders_.push_back({stream, path_.size()});
}

void FileTreeWalk::fail(const char* what, int error) const {
  throw std::filesystem::filesystem_error(what, std::filesystem::path(path_), std::error_code(error, std::generic_category()));
}
