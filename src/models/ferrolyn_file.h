#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

#include "core/date_time.h"
#include "core/json.h"

// One indexed file: what is known of its local copy and of its cloud copy.
// An immutable value keyed by `relativePath`, the cloud path; a change
// produces a new record (copyWith).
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
  explicit FerrolynFile(Fields fields) : f_(std::move(fields)) {}

  // Lenient: every member may be missing or of another kind.
  static FerrolynFile fromJson(const Json& object);
  // All eleven keys, in order; null for the absent optional ones.
  Json toJson() const;

  // A copy with some fields changed, e.g.
  //   file.copyWith([&](FerrolynFile::Fields& f) { f.cloudFileId = id; })
  template <typename Change>
  FerrolynFile copyWith(Change&& change) const {
    Fields changed = f_;
    std::forward<Change>(change)(changed);
    return FerrolynFile(std::move(changed));
  }

  const Fields& fields() const { return f_; }
  const QString& id() const { return f_.id; }
  const QString& name() const { return f_.name; }
  const QString& relativePath() const { return f_.relativePath; }
  const QString& localPath() const { return f_.localPath; }
  std::int64_t sizeBytes() const { return f_.sizeBytes; }
  const DateTime& modifiedAt() const { return f_.modifiedAt; }
  const std::optional<QString>& mimeType() const { return f_.mimeType; }
  const std::optional<QString>& cloudFileId() const { return f_.cloudFileId; }
  std::int64_t cloudSizeBytes() const { return f_.cloudSizeBytes; }
  const std::optional<DateTime>& cloudUpdatedAt() const { return f_.cloudUpdatedAt; }
  bool isOnlineOnly() const { return f_.isOnlineOnly; }

  bool operator==(const FerrolynFile&) const = default;

 private:
  Fields f_;
};
