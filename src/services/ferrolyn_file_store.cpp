#include "services/ferrolyn_file_store.h"

#include <QDir>
#include <QFile>
#include <QMimeType>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <unistd.h>
#include <vector>

#include "core/stop.h"
#include "core/worker.h"
#include "platform/file_tree_walk.h"
#include "services/index_codec.h"
#include "services/sync_name_rules.h"

namespace fs = std::filesystem;

namespace {

const QString kFilesKey = QStringLiteral("ferrolyn_desktop_files_v1");
const QString kLocalStateKey = QStringLiteral("ferrolyn_desktop_local_state_v1");
const QString kLocalHashStateKey = QStringLiteral("ferrolyn_desktop_local_hash_state_v1");
// The identity provider's user id of the account the three keys belong to.
const QString kIndexAccountKey = QStringLiteral("ferrolyn_desktop_index_account_v1");

// Where an account's index waits while another account is signed in.
QString setAsideKey(const QString& key, const QString& account) { return key + u':' + account; }

constexpr std::size_t kReadChunk = 256 * 1024;

bool byRelativePath(const FerrolynFile& a, const FerrolynFile& b) { return a.relativePath() < b.relativePath(); }

// Fetched once: looking the algorithm up on every use costs more than
// hashing a short path.
const EVP_MD* sha1Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!algorithm) throw std::runtime_error("SHA-1 is not available from OpenSSL");
  return algorithm;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newSha1() {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), sha1Algorithm(), nullptr) != 1) throw std::bad_alloc();
  return context;
}

QString hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  QString text(static_cast<qsizetype>(length) * 2, Qt::Uninitialized);
  QChar* out = text.data();
  for (unsigned int i = 0; i < length; ++i) {
    *out++ = QChar(kDigits[bytes[i] >> 4]);
    *out++ = QChar(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

QString finishHex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw std::bad_alloc();
  return hex(digest, length);
}

[[noreturn]] void failWithErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// SHA-1 of the descriptor's content from offset 0, as lowercase hex. Runs
// on a worker thread; `stop` is looked at after every chunk.
QString sha1Of(int descriptor, const QString& path, const std::stop_token& stop) {
  DigestContext context = newSha1();
  // No larger than the file: a buffer of this size is a mapping of its own,
  // zeroed page by page, which costs more than hashing a small file.
  struct stat status {};
  const off_t size = ::fstat(descriptor, &status) == 0 ? status.st_size : 0;
  std::vector<unsigned char> chunk(static_cast<std::size_t>(std::clamp<off_t>(size + 1, 4096, kReadChunk)));
  for (off_t at = 0;;) {
    throwIfStopped(stop);
    const ssize_t n = ::pread(descriptor, chunk.data(), chunk.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWithErrno("cannot read file", fs::path(QFile::encodeName(path).toStdString()));
    }
    if (n == 0) break;
    at += n;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  return finishHex(context.get());
}

// Segments of `path` split at "/" after turning "\" into "/", without empty
// segments and without those that `drop` names.
template <typename Drop>
QList<QStringView> segments(QStringView path, QString& storage, Drop drop) {
  storage = path.toString();
  storage.replace(u'\\', u'/');
  QList<QStringView> kept;
  for (QStringView segment : QStringView(storage).split(u'/', Qt::SkipEmptyParts)) {
    if (!drop(segment)) kept.append(segment);
  }
  return kept;
}

QString joinSegments(const QList<QStringView>& parts) {
  QString joined;
  for (QStringView part : parts) {
    if (!joined.isEmpty()) joined += u'/';
    joined += part;
  }
  return joined;
}

// True when no "\", no empty and no "." segment needs cleaning away; paths
// from a directory listing almost always are.
bool isCleanRelative(QStringView path) {
  qsizetype start = 0;
  for (qsizetype i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == u'\\') return false;
    if (i == path.size() || path[i] == u'/') {
      const QStringView segment = path.sliced(start, i - start);
      if (segment.isEmpty() || segment == u".") return false;
      start = i + 1;
    }
  }
  return true;
}

// A relative path with "\" turned into "/" and empty and "." segments
// dropped; ".." stays.
QString cleanRelative(QStringView relativePath) {
  if (isCleanRelative(relativePath)) return relativePath.toString();
  QString storage;
  return joinSegments(segments(relativePath, storage, [](QStringView s) { return s == u"."; }));
}

QString joinCleaned(const QString& cleanPrefix, QStringView relativePath) {
  if (cleanPrefix.isEmpty()) return cleanRelative(relativePath);
  QString joined;
  joined.reserve(cleanPrefix.size() + 1 + relativePath.size());
  joined += cleanPrefix;
  joined += u'/';
  if (isCleanRelative(relativePath)) joined += relativePath;
  else joined += cleanRelative(relativePath);
  return joined;
}

// The name's bytes with every byte that is not part of valid UTF-8 written
// as \xHH, so that the user sees which name is meant.
QString escapedName(std::string_view bytes) {
  QString out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length > 0 && i + length <= bytes.size() && QByteArrayView(bytes.data() + i, length).isValidUtf8()) {
      out += QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(length));
      i += length;
    } else {
      out += QStringLiteral("\\x") + QString::number(c, 16).rightJustified(2, u'0').toUpper();
      ++i;
    }
  }
  return out;
}

// Where a walk path's bytes below the root start.
std::string_view belowRoot(const std::string& path, std::size_t rootBytes) {
  std::string_view below(path);
  below.remove_prefix(std::min(rootBytes, below.size()));
  while (below.starts_with('/')) below.remove_prefix(1);
  return below;
}

// The first segment below the root that is not UTF-8, as a skipped entry:
// its cloud-side spelling with the bad bytes escaped and a message that
// shows the folder it stands in.
FerrolynSkippedFile badlyNamed(std::string_view below, const QString& cleanRoot, const QString& cleanPrefix) {
  QString folder = cleanRoot;
  QString shown;
  for (std::string_view rest = below; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!QByteArrayView(segment.data(), static_cast<qsizetype>(segment.size())).isValidUtf8()) {
      const QString name = escapedName(segment);
      shown += name;
      // Not cleaned: a "\\" that an escape brings must stay as it is.
      if (!cleanPrefix.isEmpty()) shown.prepend(cleanPrefix + u'/');
      return {shown,
              QStringLiteral("Der Name ist kein gültiges UTF-8 und wird übersprungen: „%1“ in %2").arg(name, folder)};
    }
    const QString decoded = QString::fromUtf8(segment.data(), static_cast<qsizetype>(segment.size()));
    folder += u'/' + decoded;
    shown += decoded + u'/';
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {joinCleaned(cleanPrefix, shown), QString()};
}

// The MIME type for the extension of `path`, looked up once per extension
// in `cache`.
std::optional<QString> mimeTypeOf(const QString& path, const QMimeDatabase& database,
                                  QHash<QString, std::optional<QString>>& cache) {
  const qsizetype dot = path.lastIndexOf(u'.');
  if (dot < 0 || dot == path.size() - 1) return std::nullopt;
  const QString extension = path.sliced(dot + 1).toLower();
  // A dot in a folder name: the file itself has no extension.
  if (extension.contains(u'/')) return std::nullopt;
  auto cached = cache.constFind(extension);
  if (cached != cache.cend()) return *cached;
  const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
  std::optional<QString> found;
  if (type.isValid() && !type.isDefault()) found = type.name();
  cache.insert(extension, found);
  return found;
}

// The MIME types of a scan's files, looked up once per extension.
class MimeTypes {
 public:
  // The index in `scan` of the type of the file named `name` (its bytes).
  std::uint32_t indexOf(std::string_view name, LocalScan& scan) {
    const std::size_t dot = name.rfind('.');
    const std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
    const auto known = indexes_.find(extension);
    if (known != indexes_.end()) return known->second;
    const QString path = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const std::uint32_t index =
        scan.mimeTypeIndex(mimeTypeOf(path, database_, types_).value_or(QStringLiteral("application/octet-stream")));
    indexes_.emplace(extension, index);
    return index;
  }

 private:
  const QMimeDatabase database_;
  QHash<QString, std::optional<QString>> types_;
  std::unordered_map<std::string, std::uint32_t> indexes_;
};

// The walk's current entry when it is a non-empty regular file that the
// name rules keep, or one whose status could not be read, noted in `scan`.
void noteFound(const FileTreeWalk& walk, std::string_view below, LocalScan& scan, MimeTypes& mimeTypes) {
  struct stat status {};
  QString unreadable;
  try {
    // Gone since it was listed: nothing to synchronise.
    if (!walk.status(status)) return;
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return;
  } catch (const std::exception& error) {
    unreadable = errorText(error);
  }
  const std::uint32_t mimeType = mimeTypes.indexOf(walk.name(), scan);
  if (!unreadable.isEmpty()) {
    scan.unreadable.insert(scan.localPath(scan.add(below, 0, 0, {}, mimeType)), unreadable);
    return;
  }
  const std::int64_t modifiedMicros =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000 + status.st_mtim.tv_nsec / 1000;
  scan.add(below, status.st_size, modifiedMicros, FileIdentity::of(status), mimeType);
}

// The walk of _scanLocalTree, on a worker thread.
LocalScan scanTree(const QString& cleanRoot, const QString& cleanPrefix, const std::stop_token& stop) {
  const std::string rootBytes = QFile::encodeName(cleanRoot).toStdString();
  LocalScan scan(cleanRoot, cleanPrefix);
  MimeTypes mimeTypes;
  QSet<QString> badNames;
  FileTreeWalk walk(rootBytes);
  while (walk.next()) {
    throwIfStopped(stop);
    if (leftOutByName(walk.name())) continue;
    const std::string_view below = belowRoot(walk.path(), rootBytes.size());
    // A name that is not UTF-8 would turn into another name on its way to
    // the cloud, one that may belong to a different file.
    if (!QByteArrayView(below.data(), static_cast<qsizetype>(below.size())).isValidUtf8()) {
      FerrolynSkippedFile bad = badlyNamed(below, cleanRoot, cleanPrefix);
      if (!badNames.contains(bad.path)) {
        badNames.insert(bad.path);
        scan.skipped.append(std::move(bad));
      }
      continue;
    }
    noteFound(walk, below, scan, mimeTypes);
  }
  for (const FileTreeWalk::Unlisted& folder : walk.unlisted()) {
    const std::string_view below = belowRoot(folder.path, rootBytes.size());
    // One inside a badly named folder is reported with that folder.
    if (!QByteArrayView(below.data(), static_cast<qsizetype>(below.size())).isValidUtf8()) continue;
    UnlistedFolder unlisted{QString::fromUtf8(folder.path),
                            joinCleaned(cleanPrefix, QString::fromUtf8(below.data(), static_cast<qsizetype>(below.size())))};
    scan.skipped.append({unlisted.cloudPath, QStringLiteral("Der Ordner %1 konnte nicht gelesen werden und wird übersprungen: %2")
                                                 .arg(unlisted.localPath, QString::fromLocal8Bit(std::strerror(folder.error)))});
    scan.unlistedFolders.append(std::move(unlisted));
  }
  // Two files may share a cloud path ("a\b" and "a/b"); the local path
  // then decides, so that the order never depends on the listing's.
  scan.sortByPath();
  return scan;
}

}  // namespace

FerrolynFileStore::FerrolynFileStore(std::shared_ptr<PreferencesStore> preferences,
                                     std::shared_ptr<FerrolynCloudApiService> cloud, QObject* parent)
    : Observable(parent), preferences_(std::move(preferences)), cloud_(std::move(cloud)) {}

const QList<FerrolynFile>& FerrolynFileStore::files() const {
  mergeAddedFiles();
  return files_;
}

void FerrolynFileStore::mergeAddedFiles() const {
  if (addedFiles_.empty()) return;
  // files_ is sorted and holds none of the added paths.
  QList<FerrolynFile> merged;
  merged.reserve(files_.size() + static_cast<qsizetype>(addedFiles_.size()));
  auto added = addedFiles_.begin();
  for (FerrolynFile& file : files_) {
    for (; added != addedFiles_.end() && added->first < file.relativePath(); ++added) {
      merged.append(std::move(added->second));
    }
    merged.append(std::move(file));
  }
  for (; added != addedFiles_.end(); ++added) merged.append(std::move(added->second));
  files_ = std::move(merged);
  addedFiles_.clear();
}

void FerrolynFileStore::replaceFiles(QList<FerrolynFile> files) {
  files_ = std::move(files);
  addedFiles_.clear();
  filesSorted_ = false;
}

namespace {

// What a load found under the three keys; an absent collection stays as
// the store holds it.
struct StoredIndex {
  std::optional<QList<FerrolynFile>> files;
  std::optional<IndexStateMap> localState;
  std::optional<IndexStateMap> localHashState;
  // Whether every stored text was read as what it should hold, so that
  // the collections now say what the preferences say.
  bool asStored = true;
};

// The stored text of the key at `index` (files, local state, hash state)
// into `read`. Text that is not JSON empties its collection; a value of
// another JSON kind leaves it as it was. `current` is the index held so
// far; the state maps share their keys with the records' paths.
void decodeStoredText(StoredIndex& read, std::size_t index, std::optional<std::string_view> utf8,
                      const QList<FerrolynFile>& current) {
  if (!utf8 || utf8->empty()) return;
  if (index == 0) {
    try {
      read.files = decodeFileIndex(*utf8);
    } catch (const std::exception&) {
      read.files.emplace();
      read.asStored = false;
    }
    if (!read.files) read.asStored = false;
    return;
  }
  std::optional<IndexStateMap>& state = index == 1 ? read.localState : read.localHashState;
  try {
    state = decodeIndexState(*utf8, read.files ? *read.files : current);
  } catch (const std::exception&) {
    state.emplace();
    read.asStored = false;
  }
  if (!state) read.asStored = false;
}

}  // namespace

Task<void> FerrolynFileStore::load() {
  if (loaded_) co_return;
  // Decoding 100,000 records takes longer than a frame: it runs on the
  // preferences' thread, straight from the bytes the database holds.
  // Nothing is written back either way.
  auto read = std::make_shared<StoredIndex>();
  PreferencesStore::Utf8Use decode = [read, current = files()](std::size_t index, std::optional<std::string_view> utf8) {
    decodeStoredText(*read, index, utf8, current);
  };
  auto reading = preferences_->readUtf8s({kFilesKey, kLocalStateKey, kLocalHashStateKey}, std::move(decode));
  co_await std::move(reading);
  if (loaded_) co_return;
  if (read->files) replaceFiles(std::move(*read->files));
  if (read->localState) localState_ = std::move(*read->localState);
  if (read->localHashState) localHashState_ = std::move(*read->localHashState);
  // A run that changes nothing then writes nothing; text that could not be
  // read, or a collection held from before that nothing stored replaced,
  // goes out with the next save.
  unsavedChanges_ = !read->asStored || (!read->files && !files_.isEmpty()) ||
                    (!read->localState && !localState_.isEmpty()) ||
                    (!read->localHashState && !localHashState_.isEmpty());

  loaded_ = true;
  notifyListeners();
}

Task<void> FerrolynFileStore::save() {
  // Encoding runs on a worker over copies that share the collections as
  // they are now; the worker drops its copies itself, so that a list the
  // loop has meanwhile changed is not freed on the loop.
  struct Snapshot {
    QList<FerrolynFile> files;
    IndexStateMap localState;
    IndexStateMap localHashState;
  };
  auto snapshot = std::make_shared<Snapshot>(Snapshot{files(), localState_, localHashState_});
  auto encoding = onWorker([snapshot = std::move(snapshot)]() mutable {
    std::vector<std::pair<QString, std::optional<TextBuffer>>> values;
    values.emplace_back(kFilesKey, encodeFileIndex(snapshot->files));
    values.emplace_back(kLocalStateKey, encodeIndexState(snapshot->localState));
    values.emplace_back(kLocalHashStateKey, encodeIndexState(snapshot->localHashState));
    snapshot.reset();
    return values;
  });
  std::vector<std::pair<QString, std::optional<TextBuffer>>> values = co_await encoding;
  co_await preferences_->setStrings(std::move(values));
}

Task<void> FerrolynFileStore::reload() {
  struct Held {
    QList<FerrolynFile> files;
    std::map<QString, FerrolynFile> addedFiles;
    IndexStateMap localState;
    IndexStateMap localHashState;
  };
  auto dropping = dropOnWorker(Held{std::exchange(files_, {}), std::exchange(addedFiles_, {}),
                                    std::exchange(localState_, {}), std::exchange(localHashState_, {})});
  filesSorted_ = true;
  loaded_ = false;
  unsavedChanges_ = true;
  co_await dropping;
  co_await load();
}

Task<void> FerrolynFileStore::useAccount(QString account) {
  const std::optional<QString> owner = co_await preferences_->getString(kIndexAccountKey);
  if (owner == account) co_return;
  std::vector<std::pair<QString, std::optional<TextBuffer>>> changes;
  if (owner && !owner->isEmpty()) {
    // What this process holds in memory is the owner's newest state.
    if (loaded_) co_await save();
    for (const QString& key : {kFilesKey, kLocalStateKey, kLocalHashStateKey}) {
      std::optional<TextBuffer> current = co_await preferences_->getUtf8(key);
      std::optional<TextBuffer> own = co_await preferences_->getUtf8(setAsideKey(key, account));
      changes.emplace_back(setAsideKey(key, *owner), std::move(current));
      changes.emplace_back(key, std::move(own));
      changes.emplace_back(setAsideKey(key, account), std::nullopt);
    }
  }
  changes.emplace_back(kIndexAccountKey, TextBuffer(account.toUtf8()));
  co_await preferences_->setStrings(std::move(changes));
  if (owner && !owner->isEmpty()) co_await reload();
}

void FerrolynFileStore::_upsert(FerrolynFile file) {
  if (!filesSorted_) {
    // A loaded list may be unsorted and hold duplicates: put the record the
    // plain way once; a stable sort keeps duplicates in their stored order.
    auto same = std::find_if(files_.begin(), files_.end(),
                             [&](const FerrolynFile& f) { return f.relativePath() == file.relativePath(); });
    if (same != files_.end()) *same = std::move(file);
    else files_.append(std::move(file));
    std::stable_sort(files_.begin(), files_.end(), byRelativePath);
    filesSorted_ = true;
    return;
  }
  // Sorted: the first record of a path is the lower bound of that path.
  auto first = std::lower_bound(files_.begin(), files_.end(), file.relativePath(),
                                [](const FerrolynFile& f, const QString& path) { return f.relativePath() < path; });
  if (first != files_.end() && first->relativePath() == file.relativePath()) {
    *first = std::move(file);
    return;
  }
  const QString path = file.relativePath();
  addedFiles_.insert_or_assign(path, std::move(file));
}

void FerrolynFileStore::_removeFiles(const QSet<QString>& paths) {
  mergeAddedFiles();
  files_.removeIf([&](const FerrolynFile& f) { return paths.contains(f.relativePath()); });
  // One pass over each map, whatever the number of paths.
  const auto forgotten = [&](const QString& path) { return paths.contains(path); };
  localState_.removeIf(forgotten);
  localHashState_.removeIf(forgotten);
}

Task<QList<FerrolynFile>> FerrolynFileStore::_scanLocalFiles(QString rootPath, QString cloudPrefix) {
  const LocalScan scan = co_await _scanLocalTree(std::move(rootPath), std::move(cloudPrefix));
  QList<FerrolynFile> files;
  files.reserve(scan.size());
  for (qsizetype i = 0; i < scan.size(); ++i) files.append(scan.record(i));
  co_return files;
}

Task<LocalScan> FerrolynFileStore::_scanLocalTree(QString rootPath, QString cloudPrefix, std::stop_token stop) {
  // Named: GCC 12 mishandles a capturing temporary inside co_await.
  auto walk = onWorker([cleanRoot = QDir::cleanPath(rootPath), cleanPrefix = _cleanCloudPrefix(cloudPrefix), stop] {
    return scanTree(cleanRoot, cleanPrefix, stop);
  });
  co_return co_await walk;
}

Task<QString> FerrolynFileStore::_contentHash(const ReadableFile& file, std::stop_token stop) {
  auto digest = onWorker([descriptor = file.descriptor(), path = file.path(), stop] {
    return sha1Of(descriptor, path, stop);
  });
  co_return co_await digest;
}

int FerrolynFileStore::transfersFromEnvironment() {
  bool ok = false;
  const int transfers = qEnvironmentVariable("FERROLYN_SYNC_TRANSFERS").trimmed().toInt(&ok);
  return ok && transfers >= 1 && transfers <= kMostTransfers ? transfers : kDefaultTransfers;
}

QString FerrolynFileStore::_cleanCloudPrefix(const QString& prefix) {
  QString storage;
  return joinSegments(segments(prefix, storage, [](QStringView s) {
    return s.trimmed().isEmpty() || s == u"." || s == u"..";
  }));
}

QString FerrolynFileStore::_joinCloudPath(const QString& prefix, const QString& relativePath) {
  return joinCleaned(_cleanCloudPrefix(prefix), relativePath);
}

QString FerrolynFileStore::_relativePath(const QString& rootPath, const QString& filePath) {
  // Relative paths count from the working directory, like everywhere else.
  const auto absolute = [](const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); };
  const QString relative = QDir(absolute(rootPath)).relativeFilePath(absolute(filePath));
  QList<QStringView> parts;
  for (QStringView segment : QStringView(relative).split(u'/', Qt::SkipEmptyParts)) {
    if (segment != u".") parts.append(segment);
  }
  return joinSegments(parts);
}

QString FerrolynFileStore::_stableId(const QString& cloudPath) { return FerrolynFile::stableIdOf(cloudPath); }

QStringList FerrolynFileStore::_safeRelativeParts(const QString& path) {
  QString storage;
  QStringList parts;
  for (QStringView segment : segments(path, storage, [](QStringView s) { return s == u"." || s == u".."; })) {
    parts.append(segment.toString());
  }
  return parts;
}

QString FerrolynFileStore::_localSignature(std::int64_t sizeBytes, const DateTime& modifiedAt) {
  return QString::number(sizeBytes) + u':' + QString::number(modifiedAt.millisecondsSinceEpoch());
}

std::optional<QString> FerrolynFileStore::_mimeTypeFor(const QString& path) const {
  return mimeTypeOf(path, mimeDatabase_, mimeTypeByExtension_);
}
