#pragma once

#include <QString>

#include <memory>
#include <optional>

#include "core/task.h"

// The desktop's keyring (the Secret Service on Linux) through QtKeychain.
// Entries are named by a key and the scope they belong to, so that two
// data folders of one user never read each other's secrets.
class Keyring {
 public:
  explicit Keyring(QString scope);

  // A keyring when one answers on the session bus right now, else none.
  static std::shared_ptr<Keyring> ifAnswering(QString scope);

  // None when there is no such entry or the keyring cannot be read.
  Task<std::optional<QString>> read(QString key);
  // False when the keyring refused to keep the value.
  Task<bool> write(QString key, QString value);
  Task<void> remove(QString key);

 private:
  QString entryName(const QString& key) const;

  QString scope_;
};
