#pragma once

#include <QString>

#include <optional>

// One session with the cloud service, as stored in the preferences store.
struct FerrolynCloudSession {
  QString token;
  QString userId;
  QString provider;
  std::optional<QString> firebaseUid;
  std::optional<QString> email;
  std::optional<QString> displayName;

  bool operator==(const FerrolynCloudSession&) const = default;
};
