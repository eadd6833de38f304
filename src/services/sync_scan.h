#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/ferrolyn_file.h"
#include "models/ferrolyn_sync_result.h"
#include "platform/anchored_path.h"

// A folder below a root that could not be listed: nothing below it is
// uploaded, downloaded or forgotten in that run.
struct UnlistedFolder {
  QString localPath;
  QString cloudPath;
};

// Orders UTF-8 texts as QString orders the same texts (by UTF-16 code
// units), so that paths kept as bytes sort as the index's paths do.
int compareInUtf16Order(std::string_view a, std::string_view b);

// What the listing of one root found. A tree of 100,000 files is alive
// beside the cloud list while a run plans: each file takes a few numbers
// and its path's bytes in one block shared by all, and becomes a record
// (record()) only where the run needs one.
class LocalScan {
 public:
  LocalScan() = default;
  LocalScan(QString cleanRoot, QString cleanPrefix);

  // Notes a file at `below` (its path below the root, UTF-8, as the folder
  // listing spells it) with the index of its MIME type (mimeTypeIndex());
  // its position until sortByPath().
  qsizetype add(std::string_view below, std::int64_t sizeBytes, std::int64_t modifiedMicros, FileIdentity identity,
                std::uint32_t mimeType);
  // The index of a MIME type for add(); each type is held once.
  std::uint32_t mimeTypeIndex(const QString& type);
  // By cloud path, then by local path, both in QString's order.
  void sortByPath();

  qsizetype size() const { return static_cast<qsizetype>(files_.size()); }
  bool isEmpty() const { return files_.empty(); }
  QString cloudPath(qsizetype at) const;
  QString localPath(qsizetype at) const;
  std::int64_t sizeBytes(qsizetype at) const { return file(at).sizeBytes; }
  std::int64_t modifiedMilliseconds(qsizetype at) const;
  // The file the scan saw there: reads later in the run only go to that same file.
  FileIdentity identity(qsizetype at) const { return file(at).identity; }
  // The index record of the file as it was found, without anything of its cloud copy.
  FerrolynFile record(qsizetype at) const;
  // The same where the caller holds its cloudPath() already.
  FerrolynFile record(qsizetype at, const QString& cloudPath) const;
  // Whether two files share one cloud path.
  bool sameCloudPath(qsizetype a, qsizetype b) const { return cloudBelow(file(a)) == cloudBelow(file(b)); }
  // Whether a file has this cloud path (once sorted).
  bool hasCloudPath(const QString& cloudPath) const;

  QList<UnlistedFolder> unlistedFolders;
  // Folders that could not be listed and names that are not UTF-8.
  QList<FerrolynSkippedFile> skipped;
  // Local path to the message of a listed file that could not be read; the
  // run fills in those whose digest failed.
  QHash<QString, QString> unreadable;

 private:
  struct File {
    // Spans of bytes_: the path below the root, and the cloud path below
    // the prefix (the same span unless a "\" in a name made it another).
    std::uint32_t localAt = 0;
    std::uint32_t localSize = 0;
    std::uint32_t cloudAt = 0;
    std::uint32_t cloudSize = 0;
    std::uint32_t mimeType = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedMicros = 0;
    FileIdentity identity;
  };

  const File& file(qsizetype at) const { return files_[static_cast<std::size_t>(at)]; }
  std::string_view localBelow(const File& f) const { return std::string_view(bytes_).substr(f.localAt, f.localSize); }
  std::string_view cloudBelow(const File& f) const { return std::string_view(bytes_).substr(f.cloudAt, f.cloudSize); }
  std::uint32_t append(std::string_view bytes);

  QString cleanRoot_;
  QString cleanPrefix_;
  std::string bytes_;
  std::vector<File> files_;
  QStringList mimeTypes_;
};

// One root's scan with what the run read of its files before planning.
struct RootScan {
  FerrolynSyncRoot root;
  QString prefix;  // the root's cloud prefix, cleaned
  LocalScan local;
  // Local path to the fresh content digest of a file whose signature changed
  // and that has a stored digest to compare with.
  QHash<QString, QString> digests;
};
