#pragma once

#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/date_time.h"
#include "core/json.h"

// One indexed file: what is known of its local copy and of its cloud copy.
// An immutable value keyed by `relativePath`, the cloud path; a change
// produces a new record (copyWith).
//
// An index holds one record per synchronised file, so a record keeps in
// memory only what its path does not already say: the id and the name are
// computed from the path when they match it, the local path shares its
// folder text with the other records of its root and takes the rest from
// the cloud path, and a cloud id in hexadecimal or UUID form is held as
// bytes. Every other value is kept as given, so that fields() always gives
// back exactly the fields the record was made of.
class FerrolynFile {
 public:
  // The eleven fields, in the order of the stored JSON object.
  struct Fields {
    QString id;
    QString name;
    QString relativePath;
    QString localPath;
    std::int64_t sizeBytes = 0;
    DateTime modifiedAt;
    std::optional<QString> mimeType;
    std::optional<QString> cloudFileId;
    std::int64_t cloudSizeBytes = 0;
    std::optional<DateTime> cloudUpdatedAt;
    bool isOnlineOnly = false;

    bool operator==(const Fields&) const = default;
  };

  FerrolynFile() = default;
  explicit FerrolynFile(const Fields& fields);
  // For records made from a path: the id is stableIdOf(relativePath), and
  // `fields.id` is not looked at.
  struct IdFromPath {};
  FerrolynFile(const Fields& fields, IdFromPath);

  // The stable id of a cloud path: SHA-1 of its UTF-8 bytes, as 40
  // lowercase hexadecimal digits.
  static QString stableIdOf(const QString& cloudPath);
  // The same from the path's UTF-8 bytes, as ASCII.
  static constexpr std::size_t kStableIdLength = 40;
  static void writeStableId(QByteArrayView cloudPathUtf8, char (&out)[kStableIdLength]);

  // Lenient: every member may be missing or of another kind.
  static FerrolynFile fromJson(const Json& object);
  // All eleven keys, in order; null for the absent optional ones.
  Json toJson() const;

  // A copy with some fields changed, e.g.
  //   file.copyWith([&](FerrolynFile::Fields& f) { f.cloudFileId = id; })
  template <typename Change>
  FerrolynFile copyWith(Change&& change) const {
    Fields changed = fields();
    std::forward<Change>(change)(changed);
    return FerrolynFile(changed);
  }

  // A copy with what is known of the cloud copy replaced, and isOnlineOnly
  // false; the local side stays as it is. Cheaper than copyWith.
  FerrolynFile withCloudCopy(const std::optional<QString>& cloudFileId, std::int64_t cloudSizeBytes,
                             const std::optional<DateTime>& cloudUpdatedAt) const;

  Fields fields() const;
  QString id() const;
  QString name() const;
  const QString& relativePath() const { return relativePath_; }
  QString localPath() const;
  std::int64_t sizeBytes() const { return sizeBytes_; }
  DateTime modifiedAt() const { return DateTime::fromMicroseconds(modifiedMicros_, flags_ & kModifiedUtc); }
  std::optional<QString> mimeType() const;
  std::optional<QString> cloudFileId() const;
  std::int64_t cloudSizeBytes() const { return cloudSizeBytes_; }
  std::optional<DateTime> cloudUpdatedAt() const;
  bool isOnlineOnly() const { return flags_ & kOnlineOnly; }

  // Equal fields: a record's form follows from its fields alone.
  bool operator==(const FerrolynFile& other) const;

 private:
  enum Flag : std::uint8_t {
    kModifiedUtc = 1,
    kHasCloudUpdatedAt = 2,
    kCloudUpdatedUtc = 4,
    kOnlineOnly = 8,
    kIdFromPath = 16,
    kNameFromPath = 32,
    kHasMimeType = 64,
  };
  enum class CloudIdForm : std::uint8_t { None, Text, Hex, Uuid };
  // Texts that differ from what the path implies; rare, so held apart.
  struct Odd {
    QString id;
    QString name;
    QString cloudFileId;
  };

  void setFields(const Fields& fields, bool idFromPath);
  void setCloudFileId(const std::optional<QString>& id, std::shared_ptr<Odd>& odd);

  QString relativePath_;
  // The local path is localFolder_ followed by the last localTail_ code
  // units of relativePath_.
  QString localFolder_;
  QString mimeType_;
  std::shared_ptr<const Odd> odd_;
  std::int64_t sizeBytes_ = 0;
  std::int64_t cloudSizeBytes_ = 0;
  std::int64_t modifiedMicros_ = 0;
  std::int64_t cloudUpdatedMicros_ = 0;
  std::array<std::uint8_t, 16> cloudIdBytes_{};
  std::int32_t localTail_ = 0;
  std::uint8_t cloudIdLength_ = 0;  // bytes in cloudIdBytes_ of a Hex id
  CloudIdForm cloudIdForm_ = CloudIdForm::None;
  std::uint8_t flags_ = 0;
};
