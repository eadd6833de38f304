#include "platform/folder_watch.h"

#include <QFile>
#include <QSocketNotifier>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Below a root a link is never followed, as the scan follows none.
constexpr std::uint32_t kBelowRootEvents = kFolderEvents | IN_DONT_FOLLOW;

bool startsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The folder's entries: sub-folders by name, and whether a file the name
// rules keep is among them. A folder that cannot be listed has none.
struct Listing {
  std::vector<std::string> folders;
  bool keptFile = false;
};

// A root given as a link is followed, as the scan does.
Listing list(const std::string& path, bool isRoot, const FolderWatch::IgnoredName& ignored) {
  Listing listing;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
  if (descriptor < 0) return listing;
  DIR* stream = ::fdopendir(descriptor);
  if (!stream) {
    ::close(descriptor);
    return listing;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      listing.folders.emplace_back(name);
    } else if (type != DT_LNK && !ignored(name)) {
      listing.keptFile = true;
    }
  }
  ::closedir(stream);
  return listing;
}

}  // namespace

struct FolderWatch::State {
  struct Watched {
    std::string path;
    std::string root;
  };
  struct Root {
    QString path;
    std::string bytes;
    enum class Phase { Unwatched, Watched, OverLimit } phase = Phase::Unwatched;
  };
  // How adding a tree went.
  struct Added {
    bool overLimit = false;
    bool keptFile = false;
  };

  FolderWatch& owner;
  std::size_t budget;
  IgnoredName ignored;
  int descriptor = -1;
  std::unique_ptr<QSocketNotifier> notifier;
  std::vector<Root> roots;
  std::unordered_map<int, Watched> byDescriptor;
  std::map<std::string, int> byPath;

  State(FolderWatch& watch, std::size_t watchBudget, IgnoredName ignoredName)
      : owner(watch), budget(watchBudget), ignored(std::move(ignoredName)) {
    open();
  }

  ~State() {
    notifier.reset();
    close();
  }

  void open() {
    descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
      // Out of inotify instances: the timer alone keeps the folders in step.
      qWarning("Folder watch unavailable: %s", std::strerror(errno));
      return;
    }
    notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &owner, [this] { readEvents(); });
  }

  // Called from the notifier's own signal, too: it goes on a later turn.
  void close() {
    if (notifier) {
      notifier->setEnabled(false);
      notifier.release()->deleteLater();
    }
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
    byDescriptor.clear();
    byPath.clear();
  }

  Root* rootNamed(const std::string& bytes) {
    for (Root& root : roots) {
      if (root.bytes == bytes) return &root;
    }
    return nullptr;
  }

  // Watches `path` and every folder below it as part of `root`. A folder
  // created before its watch was in place is found by the listing after it.
  Added addTree(const std::string& root, const std::string& path) {
    Added added;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      if (byDescriptor.size() >= budget) {
        added.overLimit = true;
        return added;
      }
      const std::uint32_t events = folder == root ? kFolderEvents : kBelowRootEvents;
      const int watch = ::inotify_add_watch(descriptor, folder.c_str(), events);
      if (watch < 0) {
        if (errno == ENOSPC) {
          added.overLimit = true;
          return added;
        }
        // Vanished, swapped for a link or unreadable: the scan passes it over too.
        continue;
      }
      // The same folder reached twice (a bind mount): its tree is watched.
      if (byDescriptor.contains(watch)) continue;
      // A folder deleted and made again at the same path, its old watch
      // not yet reported gone.
      if (const auto old = byPath.find(folder); old != byPath.end()) forget(old->second);
      byDescriptor.emplace(watch, Watched{folder, root});
      byPath.emplace(folder, watch);
      Listing listing = list(folder, folder == root, ignored);
      added.keptFile = added.keptFile || listing.keptFile;
      for (std::string& name : listing.folders) pending.push_back(folder + '/' + name);
    }
    return added;
  }

  // Forgets the watches of `path` and below; the kernel's own, where the
  // folder still exists, are removed.
  void removeTree(const std::string& path) {
    std::vector<int> gone;
    if (auto exact = byPath.find(path); exact != byPath.end()) gone.push_back(exact->second);
    for (auto it = byPath.lower_bound(path + '/'); it != byPath.end() && startsBelow(it->first, path); ++it) {
      gone.push_back(it->second);
    }
    for (int watch : gone) forget(watch);
  }

  void forget(int watch) {
    const auto found = byDescriptor.find(watch);
    if (found == byDescriptor.end()) return;
    if (const auto path = byPath.find(found->second.path); path != byPath.end() && path->second == watch) byPath.erase(path);
    byDescriptor.erase(found);
    // Fails harmlessly when the kernel has dropped it already.
    ::inotify_rm_watch(descriptor, watch);
  }

  // Watches the root if it is not; whether that went over the limit.
  void watchRoot(Root& root) {
    if (root.phase != Root::Phase::Unwatched || descriptor < 0) return;
    const Added added = addTree(root.bytes, root.bytes);
    if (added.overLimit) {
      goOverLimit(root);
    } else if (byPath.contains(root.bytes)) {
      root.phase = Root::Phase::Watched;
    }
  }

  void goOverLimit(Root& root) {
    removeTree(root.bytes);
    root.phase = Root::Phase::OverLimit;
    Q_EMIT owner.limitReached(root.path);
  }

  void loseRoot(Root& root) {
    removeTree(root.bytes);
    root.phase = Root::Phase::Unwatched;
  }

  void setRoots(const QStringList& paths) {
    std::vector<Root> next;
    for (const QString& path : paths) {
      const std::string bytes = QFile::encodeName(path).toStdString();
      if (std::any_of(next.begin(), next.end(), [&](const Root& r) { return r.bytes == bytes; })) continue;
      const Root* known = rootNamed(bytes);
      next.push_back(known ? *known : Root{path, bytes});
    }
    for (const Root& root : roots) {
      if (std::none_of(next.begin(), next.end(), [&](const Root& r) { return r.bytes == root.bytes; })) {
        removeTree(root.bytes);
      }
    }
    roots = std::move(next);
    for (Root& root : roots) watchRoot(root);
  }

  // Events were lost: every watch starts afresh on a new instance, so that
  // folders created meanwhile are watched too. Removing the old watches one
  // by one would queue an event for each, enough to overflow again.
  void rebuild() {
    close();
    open();
    for (Root& root : roots) {
      if (root.phase == Root::Phase::Watched) root.phase = Root::Phase::Unwatched;
      watchRoot(root);
    }
  }

  void readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool change = false;
    bool lost = false;
    bool overflow = false;
    while (!overflow) {
      const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length && !overflow;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
        } else {
          handle(*event, change, lost);
        }
      }
    }
    if (overflow) rebuild();
    if (change) Q_EMIT owner.changed();
    if (lost || overflow) Q_EMIT owner.needsFullRun();
  }

  void handle(const inotify_event& event, bool& change, bool& lost) {
    const auto found = byDescriptor.find(event.wd);
    // A watch already forgotten: its folder left the tree.
    if (found == byDescriptor.end()) return;
    const Watched watched = found->second;
    Root* root = rootNamed(watched.root);
    if (!root) return;
    const bool isRoot = watched.path == watched.root;
    if (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (isRoot) {
        loseRoot(*root);
        lost = true;
      } else if (event.mask & IN_UNMOUNT) {
        removeTree(watched.path);
        lost = true;
      } else if (event.mask & IN_IGNORED) {
        // Its folder is gone; those below it report their own.
        forget(event.wd);
      }
      return;
    }
    if (event.len == 0) return;
    const std::string_view name(event.name);
    const std::string path = watched.path + '/' + std::string(name);
    if (!(event.mask & IN_ISDIR)) {
      if (!ignored(name)) change = true;
      return;
    }
    if (event.mask & IN_MOVED_FROM) {
      removeTree(path);
      change = true;
    } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      const Added added = addTree(watched.root, path);
      if (added.overLimit) {
        goOverLimit(*root);
      } else if (added.keptFile) {
        change = true;
      }
    }
  }
};

FolderWatch::FolderWatch(std::size_t watchBudget, IgnoredName ignoredName, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>(*this, watchBudget, std::move(ignoredName))) {}

FolderWatch::~FolderWatch() = default;

std::size_t FolderWatch::defaultBudget() {
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  std::size_t watches = 0;
  if (!(limit >> watches) || watches == 0) watches = 8192;
  return watches / 2;
}

void FolderWatch::setRoots(const QStringList& roots) { state_->setRoots(roots); }

QStringList FolderWatch::overLimit() const {
  QStringList over;
  for (const State::Root& root : state_->roots) {
    if (root.phase == State::Root::Phase::OverLimit) over.append(root.path);
  }
  return over;
}

std::size_t FolderWatch::watchCount() const { return state_->byDescriptor.size(); }
