/*
 * Implements the fixture that runs the file store against the in-memory cloud. Names passed to
 * root(), write() and setModified() are resolved below roots/ in the temporary folder, so
 * localTree() sees those files beside what a run brings down. Both sync() and syncError() wait for
 * the run through runSync(). The member `transfers` outlives each store and is handed to every new
 * one.
 */
#include "sync_fixture.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.h"

namespace sync_test {

namespace fs = std::filesystem;

Tree treeOf(const QString& folder) {
  Tree tree;
  const fs::path base(QFile::encodeName(folder).toStdString());
  // A missing folder gives an empty tree; the iterator below would throw on it.
  if (!fs::exists(base)) return tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base)) {
    const std::string relative = entry.path().lexically_relative(base).generic_string();
    // Must come before is_regular_file(), which follows links and would record the target's
    // content.
    if (entry.is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      tree[relative] = content.str();
    }
  }
  return tree;
}

SyncEngineTest::SyncEngineTest() {
  identity->setCurrentUser(user);
  store->setTransfers(transfers);
}

void SyncEngineTest::useTransfers(int count) {
  transfers = count;
  store->setTransfers(transfers);
}

QString SyncEngineTest::root(const QString& name) const {
  const QString path = folder.file(QStringLiteral("roots/") + name);
  QDir().mkpath(path);
  return path;
}

QString SyncEngineTest::write(const QString& relative, const QByteArray& content) const {
  return folder.write(QStringLiteral("roots/") + relative, content);
}

void SyncEngineTest::setModified(const QString& relative, std::int64_t milliseconds) const {
  folder.setModified(QStringLiteral("roots/") + relative, milliseconds);
}

FerrolynSyncResult SyncEngineTest::sync(const QList<FerrolynSyncRoot>& roots) {
  return runSync(store->synchronizeDirectories(roots));
}

std::string SyncEngineTest::syncError(const QList<FerrolynSyncRoot>& roots) {
  try {
    runSync(store->synchronizeDirectories(roots));
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  // ADD_FAILURE() does not leave the function, so the caller still gets an empty text.
  ADD_FAILURE() << "the run succeeded";
  return {};
}

void SyncEngineTest::restart() {
  // The new store shares the old one's preferences and service client, so only state held in the
  // store object is lost.
  store = std::make_unique<FerrolynFileStore>(preferences, api);
  store->setTransfers(transfers);
}

const FerrolynFile* SyncEngineTest::record(const QString& cloudPath) const {
  for (const FerrolynFile& file : store->files()) {
    if (file.relativePath() == cloudPath) return &file;
  }
  return nullptr;
}

}  // namespace sync_test
