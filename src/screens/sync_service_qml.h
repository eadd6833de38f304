#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include "core/task.h"

class FerrolynAuthService;
class FerrolynDesktopSyncService;
class FerrolynFileStore;
class QJSEngine;
class QQmlEngine;

// The sync controller as the sync screen sees it (QML singleton
// "SyncService"): its state and the figures derived for display, re-read
// whenever the controller or the sync engine notifies, and the operations
// the screen starts without waiting for them.
class SyncServiceQml : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
  // Maps with "path", "cloudPrefix", "displayName", in the configured order.
  Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
  Q_PROPERTY(bool usageLoaded READ usageLoaded NOTIFY changed)
  Q_PROPERTY(qint64 usedBytes READ usedBytes NOTIFY changed)
  Q_PROPERTY(qint64 storageBytes READ storageBytes NOTIFY changed)
  Q_PROPERTY(qint64 fileCount READ fileCount NOTIFY changed)
  Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
  Q_PROPERTY(int usagePercent READ usagePercent NOTIFY changed)
  Q_PROPERTY(qint64 freeBytes READ freeBytes NOTIFY changed)
  // The time of the last run as shown, or the text for "none yet".
  Q_PROPERTY(QString lastSyncText READ lastSyncText NOTIFY changed)
  Q_PROPERTY(int lastLocalFiles READ lastLocalFiles NOTIFY changed)
  Q_PROPERTY(int lastUploaded READ lastUploaded NOTIFY changed)
  Q_PROPERTY(int lastDownloaded READ lastDownloaded NOTIFY changed)
  // Empty when there is none.
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // The files the last run left out, the first few; empty when none.
  Q_PROPERTY(QString skippedText READ skippedText NOTIFY changed)
  // The files both sides had changed in the last run, the first few; empty when none.
  Q_PROPERTY(QString conflictsText READ conflictsText NOTIFY changed)
  // Names the folders whose local changes only the timer finds; empty when none.
  Q_PROPERTY(QString watchLimitNotice READ watchLimitNotice NOTIFY changed)
  Q_PROPERTY(int progressFilesDone READ progressFilesDone NOTIFY progressChanged)
  Q_PROPERTY(int progressFilesToCheck READ progressFilesToCheck NOTIFY progressChanged)
  // The last segment of the file in hand; empty outside the file loops.
  Q_PROPERTY(QString progressFileName READ progressFileName NOTIFY progressChanged)
  // Bytes, rate and time remaining of the transfer in hand; empty outside one.
  Q_PROPERTY(QString progressTransferText READ progressTransferText NOTIFY progressChanged)
  // The last file events, newest first: maps with "time", "label", "path".
  Q_PROPERTY(QVariantList activity READ activity NOTIFY changed)

 public:
  SyncServiceQml(FerrolynDesktopSyncService* service, FerrolynFileStore* fileStore, FerrolynAuthService* auth,
                 QObject* parent = nullptr);

  static SyncServiceQml* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  QString statusLabel() const;
  bool isSyncing() const;
  QVariantList folders() const;
  bool usageLoaded() const;
  qint64 usedBytes() const;
  qint64 storageBytes() const;
  qint64 fileCount() const;
  // used / storage limited to 0..1 once loaded with a quota; else 0.
  double usageFraction() const;
  // The fraction in percent, halves away from zero.
  int usagePercent() const;
  // Never below 0.
  qint64 freeBytes() const;
  QString lastSyncText() const;
  int lastLocalFiles() const;
  int lastUploaded() const;
  int lastDownloaded() const;
  QString errorMessage() const;
  QString skippedText() const;
  QString conflictsText() const;
  QString watchLimitNotice() const;
  int progressFilesDone() const;
  int progressFilesToCheck() const;
  QString progressFileName() const;
  QString progressTransferText() const;
  QVariantList activity() const;

  Q_INVOKABLE void startForAuthenticatedUser();
  Q_INVOKABLE void syncNow();
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void createDefaultFolder();
  Q_INVOKABLE void unlinkFolder(const QString& path);
  Q_INVOKABLE void unlinkAllFolders();
  Q_INVOKABLE void openFolder(const QString& path);
  // Pauses syncing and releases the folders first, then signs out.
  Q_INVOKABLE void signOut();

 Q_SIGNALS:
  void changed();
  void progressChanged();

 private:
  static Task<void> _pauseThenSignOut(FerrolynDesktopSyncService* sync, FerrolynAuthService* auth);

  FerrolynDesktopSyncService* service_;
  FerrolynAuthService* auth_;
};
