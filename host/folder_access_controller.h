#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWindow>

#include <map>
#include <memory>
#include <optional>

#include "core/method_channel.h"
#include "core/task.h"
#include "host/directory_dialog.h"

// Answers the folder-access channel for the application logic: lets the user
// choose a folder, hands out its bookmark, and keeps the folders whose access
// has been started through a bookmark until they are stopped. On Linux the
// access itself needs nothing from the system; the table is the access.
// Lives on the main thread, like every call it answers.
class FerrolynFolderAccessController : public QObject {
  Q_OBJECT

 public:
  explicit FerrolynFolderAccessController(std::unique_ptr<DirectoryDialog> dialog, QObject* parent = nullptr);
  ~FerrolynFolderAccessController() override;

  // Answers `channel` from now on. The handler holds this controller weakly:
  // once it is gone, every call gets the not-implemented reply. `window` is
  // the chooser's parent while it exists.
  void registerWith(MethodChannel& channel, QWindow* window);

  // Every folder whose access was started and not yet stopped, keyed by its
  // path without a trailing separator.
  const std::map<QString, QUrl>& activeUrls() const { return activeUrls_; }

  // The map "path", "bookmark", "accessing" of the chosen folder, or null
  // when the user cancelled. Fails with the error "bookmark_failed".
  Task<MethodValue> chooseDirectory(std::optional<QString> initial);
  // The map "path", "accessing", "stale" of the bookmark's folder. Fails with
  // the errors "bookmark_missing" and "bookmark_resolve_failed".
  MethodValue startAccessingBookmark(const std::optional<QString>& bookmark);
  // Stops the access recorded under exactly `path`; without a path, or for a
  // path that is not recorded, stops every recorded access.
  void stopAccessingBookmark(const std::optional<QString>& path);

 private:
  MethodValue createBookmark(const QString& path);

  std::unique_ptr<DirectoryDialog> dialog_;
  QPointer<QWindow> window_;
  std::map<QString, QUrl> activeUrls_;
};
