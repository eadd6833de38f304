/*
 * Packs the eleven fields of an indexed file into a compact record and rebuilds them on request.
 * setFields() compares the id, the name and the local path with the cloud path and stores a match
 * as a flag or a length; an id or name that does not match goes into a separately allocated Odd
 * block. The getters reverse this, and fields() gathers their results for copies and JSON. Ids
 * that follow from the path are not stored but hashed again at each id() call, with one hash
 * context per thread.
 */
#include "models/ferrolyn_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// A missing text and one that does not parse both end as nullopt, so callers cannot tell them
// apart.
std::optional<DateTime> dateTimeMember(const Json& object, std::string_view key) {
  const std::optional<QString> text = jsonText(object, key);
  return text ? DateTime::parse(*text) : std::nullopt;
}

Json textOrNull(const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(nullptr); }

// Fetched once: looking the algorithm up on every use costs more than
// hashing a short path.
const EVP_MD* sha1Algorithm() {
  // Initialised once even when several threads arrive together. A failed fetch is kept as well, so
  // each later call throws again.
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!algorithm) throw std::runtime_error("SHA-1 is not available from OpenSSL");
  return algorithm;
}

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return -1;  // upper case too: it would not be written back the same
}

void appendHex(QString& out, const std::uint8_t* bytes, std::size_t count) {
  // Written in place: a run reads the cloud id of every record it checks.
  const qsizetype at = out.size();
  out.resize(at + 2 * static_cast<qsizetype>(count));
  // Taken only after the resize, which may move the buffer.
  QChar* digits = out.data() + at;
  for (std::size_t i = 0; i < count; ++i) {
    *digits++ = QChar(kHexDigits[bytes[i] >> 4]);
    *digits++ = QChar(kHexDigits[bytes[i] & 0xf]);
  }
}

// Lowercase hex digits of `text` from `at` on, `count` bytes' worth, into `out`.
bool readHex(QStringView text, std::uint8_t* out, std::size_t count) {
  // The caller must supply at least 2 * count code units. On failure the bytes before the bad
  // digit have already been written to `out`.
  for (std::size_t i = 0; i < count; ++i) {
    const int high = hexValue(text[static_cast<qsizetype>(2 * i)]);
    const int low = hexValue(text[static_cast<qsizetype>(2 * i + 1)]);
    if (high < 0 || low < 0) return false;
    // For "a3", high is 10 and low is 3, which gives 0xa3.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Where the UUID form 8-4-4-4-12 puts its hyphens.
constexpr qsizetype kUuidHyphens[] = {8, 13, 18, 23};
constexpr qsizetype kUuidLength = 36;

// Drops the four hyphens from the 36 characters and leaves 32 digits for readHex(), which also
// refuses upper case. The length is checked before any position is read.
bool readUuid(QStringView text, std::array<std::uint8_t, 16>& out) {
  if (text.size() != kUuidLength) return false;
  QString digits;
  qsizetype from = 0;
  for (qsizetype hyphen : kUuidHyphens) {
    if (text[hyphen] != u'-') return false;
    digits += text.sliced(from, hyphen - from);
    from = hyphen + 1;
  }
  digits += text.sliced(from);
  return readHex(digits, out.data(), out.size());
}

QString uuidText(const std::array<std::uint8_t, 16>& bytes) {
  QString hex;
  hex.reserve(kUuidLength);
  appendHex(hex, bytes.data(), bytes.size());
  // The positions are those in the finished text, so they must be inserted in ascending order: 32
  // digits grow to 33 with the hyphen at 8, to 34 with the one at 13, and so on to 36.
  for (qsizetype hyphen : kUuidHyphens) hex.insert(hyphen, u'-');
  return hex;
}

// Without a slash lastIndexOf() gives -1, so the segment starts at 0 and is the whole path; a path
// ending in a slash gives an empty segment. The view points into `path` and must not outlive it.
QStringView lastSegment(const QString& path) { return QStringView(path).sliced(path.lastIndexOf(u'/') + 1); }

// The records of one root share one folder text: the last one made on this
// thread is reused when the next has the same.
QString sharedFolder(QStringView folder) {
  thread_local QString last;
  // QString shares its buffer between copies, so an equal folder costs no new text. Records that
  // alternate between two roots allocate at every switch.
  if (last != folder) last = folder.toString();
  return last;
}

}  // namespace

FerrolynFile::FerrolynFile(const Fields& fields) {
  // The length is compared first, so an id that cannot match costs no hash.
  setFields(fields, fields.id.size() == kStableIdLength && fields.id == stableIdOf(fields.relativePath));
}

FerrolynFile::FerrolynFile(const Fields& fields, IdFromPath) { setFields(fields, true); }

// Runs only from the constructors, on members that still have their defaults: it sets flags but
// does not clear any.
void FerrolynFile::setFields(const Fields& f, bool idFromPath) {
  std::shared_ptr<Odd> odd;
  // Allocates the block at the first text that needs it, so a record that agrees with its path
  // carries none.
  const auto oddTexts = [&]() -> Odd& {
    if (!odd) odd = std::make_shared<Odd>();
    return *odd;
  };
  relativePath_ = f.relativePath;
  // An empty id needs neither the flag nor the block, since id() returns an empty text when both
  // are absent. The name below works the same way.
  if (idFromPath) flags_ |= kIdFromPath;
  else if (!f.id.isEmpty()) oddTexts().id = f.id;
  if (f.name == lastSegment(f.relativePath)) flags_ |= kNameFromPath;
  else if (!f.name.isEmpty()) oddTexts().name = f.name;

  // The local path usually ends with the path below the root, as the cloud
  // path does; only what comes before that is held, once per root.
  qsizetype tail = 0;
  const qsizetype most = std::min(f.localPath.size(), f.relativePath.size());
  // Compared by code unit from the end, not by segment. "/home/u/Cloud/docs/a.txt" with the cloud
  // path "docs/a.txt" matches 10 units and leaves "/home/u/Cloud/"; with "Work/docs/a.txt" it
  // matches 11, including the slash, and leaves "/home/u/Cloud". A stop in the middle of a name is
  // fine, as localPath() only joins the two parts again.
  while (tail < most && f.localPath[f.localPath.size() - 1 - tail] == f.relativePath[f.relativePath.size() - 1 - tail]) {
    ++tail;
  }
  localTail_ = static_cast<std::int32_t>(tail);
  localFolder_ = sharedFolder(QStringView(f.localPath).chopped(tail));

  sizeBytes_ = f.sizeBytes;
  modifiedMicros_ = f.modifiedAt.microsecondsSinceEpoch();
  // The microsecond count does not say whether the time was given as UTC or local, so a flag keeps
  // that for modifiedAt().
  if (f.modifiedAt.isUtc()) flags_ |= kModifiedUtc;
  if (f.mimeType) {
    // Keeps an empty MIME type apart from an absent one; mimeType_ is empty in both cases.
    flags_ |= kHasMimeType;
    mimeType_ = *f.mimeType;
  }
  // Must come before `odd` is moved into the record below: a cloud id kept as text goes into the
  // same block as the id and the name.
  setCloudFileId(f.cloudFileId, odd);
  cloudSizeBytes_ = f.cloudSizeBytes;
  if (f.cloudUpdatedAt) {
    flags_ |= kHasCloudUpdatedAt;
    if (f.cloudUpdatedAt->isUtc()) flags_ |= kCloudUpdatedUtc;
    cloudUpdatedMicros_ = f.cloudUpdatedAt->microsecondsSinceEpoch();
  }
  if (f.isOnlineOnly) flags_ |= kOnlineOnly;
  // From here on the block is const and shared by copies of the record, so a change needs a new
  // block.
  odd_ = std::move(odd);
}

// Writes 40 ASCII characters without a terminating zero. A failing hash step throws before `out`
// is touched.
void FerrolynFile::writeStableId(QByteArrayView cloudPathUtf8, char (&out)[kStableIdLength]) {
  // One context per thread: making one per path costs more than the hash.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The init call starts the reused context afresh, so nothing of an earlier path carries over.
  // The length check ensures 20 bytes, which at two digits each fill `out` exactly.
  if (!context || EVP_DigestInit_ex(context.get(), sha1Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), cloudPathUtf8.data(), static_cast<std::size_t>(cloudPathUtf8.size())) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || 2 * length != kStableIdLength) {
    throw std::bad_alloc();
  }
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = static_cast<char>(kHexDigits[digest[i] >> 4]);
    out[2 * i + 1] = static_cast<char>(kHexDigits[digest[i] & 0xf]);
  }
}

void FerrolynFile::setCloudFileId(const std::optional<QString>& cloudFileId, std::shared_ptr<Odd>& odd) {
  // Cleared first because withCloudCopy() calls this on a copy that still holds the former id.
  cloudIdBytes_ = {};
  cloudIdLength_ = 0;
  cloudIdForm_ = CloudIdForm::None;
  if (!cloudFileId) return;
  const QString& id = *cloudFileId;
  // Takes an even number of lowercase digits, 32 at most: "00ff" becomes two bytes with length 2.
  // The length is stored because shorter ids leave the rest of the array unused. "abc" and "00FF"
  // are refused here and end up as text, since bytes could not give them back unchanged.
  if (!id.isEmpty() && id.size() % 2 == 0 && id.size() <= 2 * static_cast<qsizetype>(cloudIdBytes_.size()) &&
      readHex(id, cloudIdBytes_.data(), static_cast<std::size_t>(id.size() / 2))) {
    cloudIdForm_ = CloudIdForm::Hex;
    cloudIdLength_ = static_cast<std::uint8_t>(id.size() / 2);
  } else if (readUuid(id, cloudIdBytes_)) {
    cloudIdForm_ = CloudIdForm::Uuid;
  } else {
    // A failed readHex() or readUuid() may have left some bytes behind. operator== compares the
    // array, so equal ids must leave it equal.
    cloudIdBytes_ = {};
    cloudIdForm_ = CloudIdForm::Text;
    // An empty id also comes here, which keeps it distinct from an absent one.
    if (!odd) odd = std::make_shared<Odd>();
    odd->cloudFileId = id;
  }
}

FerrolynFile FerrolynFile::withCloudCopy(const std::optional<QString>& cloudFileId, std::int64_t cloudSizeBytes,
                                         const std::optional<DateTime>& cloudUpdatedAt) const {
  FerrolynFile changed = *this;
  std::shared_ptr<Odd> odd;
  // The old block may be shared with other records, so it is cloned, and only if an id or a name
  // in it must survive. Otherwise the block goes, together with a former cloud id held as text.
  if (odd_ && (!odd_->id.isEmpty() || !odd_->name.isEmpty())) {
    odd = std::make_shared<Odd>(*odd_);
    odd->cloudFileId.clear();
  }
  changed.setCloudFileId(cloudFileId, odd);
  changed.odd_ = std::move(odd);
  changed.cloudSizeBytes_ = cloudSizeBytes;
  // Clears only the three cloud flags: 23 (1 + 2 + 4 + 16) becomes 17, which keeps the UTC mark of
  // the local time and the id match.
  changed.flags_ &= static_cast<std::uint8_t>(~(kHasCloudUpdatedAt | kCloudUpdatedUtc | kOnlineOnly));
  // Zero as in a new record without a cloud time; a leftover value would make two records with
  // equal fields compare unequal.
  changed.cloudUpdatedMicros_ = 0;
  if (cloudUpdatedAt) {
    changed.flags_ |= kHasCloudUpdatedAt;
    if (cloudUpdatedAt->isUtc()) changed.flags_ |= kCloudUpdatedUtc;
    changed.cloudUpdatedMicros_ = cloudUpdatedAt->microsecondsSinceEpoch();
  }
  return changed;
}

bool FerrolynFile::operator==(const FerrolynFile& other) const {
  // Reads a missing block as empty texts. Contents are compared, not pointers, because equal
  // records made separately own separate blocks.
  const auto oddText = [](const FerrolynFile& file, QString Odd::*text) {
    return file.odd_ ? file.odd_.get()->*text : QString();
  };
  // The split of the local path can be compared part by part: setFields() takes the longest common
  // ending, so equal paths are split at the same place.
  return relativePath_ == other.relativePath_ && localTail_ == other.localTail_ &&
         localFolder_ == other.localFolder_ && flags_ == other.flags_ && mimeType_ == other.mimeType_ &&
         sizeBytes_ == other.sizeBytes_ && cloudSizeBytes_ == other.cloudSizeBytes_ &&
         modifiedMicros_ == other.modifiedMicros_ && cloudUpdatedMicros_ == other.cloudUpdatedMicros_ &&
         cloudIdForm_ == other.cloudIdForm_ && cloudIdLength_ == other.cloudIdLength_ &&
         cloudIdBytes_ == other.cloudIdBytes_ && oddText(*this, &Odd::id) == oddText(other, &Odd::id) &&
         oddText(*this, &Odd::name) == oddText(other, &Odd::name) &&
         oddText(*this, &Odd::cloudFileId) == oddText(other, &Odd::cloudFileId);
}

QString FerrolynFile::stableIdOf(const QString& cloudPath) {
  char id[kStableIdLength];
  writeStableId(cloudPath.toUtf8(), id);
  return QString::fromLatin1(id, kStableIdLength);
}

// Goes through the getters, so a record whose id follows from its path pays for one SHA-1 here,
// and so do copyWith() and toJson().
FerrolynFile::Fields FerrolynFile::fields() const {
  Fields f;
  f.id = id();
  f.name = name();
  f.relativePath = relativePath_;
  f.localPath = localPath();
  f.sizeBytes = sizeBytes_;
  f.modifiedAt = modifiedAt();
  f.mimeType = mimeType();
  f.cloudFileId = cloudFileId();
  f.cloudSizeBytes = cloudSizeBytes_;
  f.cloudUpdatedAt = cloudUpdatedAt();
  f.isOnlineOnly = isOnlineOnly();
  return f;
}

QString FerrolynFile::id() const {
  if (flags_ & kIdFromPath) return stableIdOf(relativePath_);
  return odd_ ? odd_->id : QString();
}

QString FerrolynFile::name() const {
  if (flags_ & kNameFromPath) return lastSegment(relativePath_).toString();
  return odd_ ? odd_->name : QString();
}

QString FerrolynFile::localPath() const {
  // No common ending: the folder text is the whole local path, and its buffer is shared instead of
  // built anew.
  if (localTail_ == 0) return localFolder_;
  QString path;
  path.reserve(localFolder_.size() + localTail_);
  path += localFolder_;
  path += QStringView(relativePath_).last(localTail_);
  return path;
}

std::optional<QString> FerrolynFile::mimeType() const {
  if (!(flags_ & kHasMimeType)) return std::nullopt;
  return mimeType_;
}

std::optional<QString> FerrolynFile::cloudFileId() const {
  switch (cloudIdForm_) {
    case CloudIdForm::None:
      return std::nullopt;
    case CloudIdForm::Text:
      // setCloudFileId() provides the block whenever it chooses this form, so odd_ is not null
      // here.
      return odd_->cloudFileId;
    case CloudIdForm::Hex: {
      QString hex;
      hex.reserve(2 * cloudIdLength_);
      appendHex(hex, cloudIdBytes_.data(), cloudIdLength_);
      return hex;
    }
    case CloudIdForm::Uuid:
      return uuidText(cloudIdBytes_);
  }
  return std::nullopt;
}

std::optional<DateTime> FerrolynFile::cloudUpdatedAt() const {
  if (!(flags_ & kHasCloudUpdatedAt)) return std::nullopt;
  return DateTime::fromMicroseconds(cloudUpdatedMicros_, flags_ & kCloudUpdatedUtc);
}

FerrolynFile FerrolynFile::fromJson(const Json& object) {
  const QString fallbackName = QStringLiteral("Datei");
  Fields f;
  f.id = jsonTextOr(object, "id", QString());
  f.name = jsonTextOr(object, "name", fallbackName);
  // Falls back to the name and then to "Datei": a record with only the name "a.txt" also gets
  // "a.txt" as its path.
  f.relativePath = jsonText(object, "relativePath").value_or(jsonTextOr(object, "name", fallbackName));
  f.localPath = jsonTextOr(object, "localPath", QString());
  f.sizeBytes = jsonIntMember(object, "sizeBytes", 0);
  // Without a usable time the record counts as made at the epoch, local time.
  f.modifiedAt = dateTimeMember(object, "modifiedAt").value_or(DateTime::fromMilliseconds(0, false));
  f.mimeType = jsonText(object, "mimeType");
  f.cloudFileId = jsonText(object, "cloudFileId");
  f.cloudSizeBytes = jsonIntMember(object, "cloudSizeBytes", 0);
  f.cloudUpdatedAt = dateTimeMember(object, "cloudUpdatedAt");
  f.isOnlineOnly = jsonFlag(object, "isOnlineOnly");
  // Hashes the path to test a stored id of 40 characters; an id that differs is kept as it was
  // read.
  return FerrolynFile(f);
}

Json FerrolynFile::toJson() const {
  const Fields f = fields();
  Json object = Json::object();
  object["id"] = f.id.toStdString();
  object["name"] = f.name.toStdString();
  object["relativePath"] = f.relativePath.toStdString();
  object["localPath"] = f.localPath.toStdString();
  object["sizeBytes"] = f.sizeBytes;
  object["modifiedAt"] = f.modifiedAt.toIso8601String().toStdString();
  object["mimeType"] = textOrNull(f.mimeType);
  object["cloudFileId"] = textOrNull(f.cloudFileId);
  object["cloudSizeBytes"] = f.cloudSizeBytes;
  object["cloudUpdatedAt"] = f.cloudUpdatedAt ? Json(f.cloudUpdatedAt->toIso8601String().toStdString()) : Json(nullptr);
  object["isOnlineOnly"] = f.isOnlineOnly;
  return object;
}
