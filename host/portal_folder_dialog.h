#pragma once

#include <QDBusConnection>
#include <QObject>

#include <memory>

#include "host/directory_dialog.h"

// The desktop's own folder chooser through the XDG desktop portal
// (org.freedesktop.portal.FileChooser, OpenFile in directory mode). When no
// portal answers on the bus, `fallback` chooses instead.
class PortalFolderDialog : public QObject, public DirectoryDialog {
  Q_OBJECT

 public:
  PortalFolderDialog(QDBusConnection bus, std::unique_ptr<DirectoryDialog> fallback, QObject* parent = nullptr);

  Task<std::optional<QString>> chooseDirectory(DirectoryRequest request) override;

 private:
  // Nothing when the portal did not take the request.
  Task<std::optional<std::optional<QString>>> askPortal(DirectoryRequest request);

  QDBusConnection bus_;
  std::unique_ptr<DirectoryDialog> fallback_;
  int requests_ = 0;
};
