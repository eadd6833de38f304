/*
 * Implements the folder access with plain paths: a bookmark is decoded to the path it records, and
 * opening a folder is left to the shared OpenCommand.
 */
#include "path_folder_access.h"

#include "platform/folder_bookmark.h"
#include "platform/open_command.h"

PathFolderAccess::PathFolderAccess(std::shared_ptr<OpenCommand> openCommand) : openCommand_(std::move(openCommand)) {}

Task<std::optional<_SelectedFerrolynFolder>> PathFolderAccess::chooseFolder(std::optional<QString>) {
  co_return std::nullopt;
}

Task<QString> PathFolderAccess::startAccess(QString bookmark) {
  const std::optional<QByteArray> data = FolderBookmark::dataFromText(bookmark);
  // Text that does not decode to bookmark data ends here, before fromData is called.
  if (!data) throw FolderBookmarkError(QStringLiteral("Gespeicherte Ordnerfreigabe fehlt."));
  co_return FolderBookmark::fromData(*data).path;
}

// startAccess only decodes a path, so there is nothing to release.
Task<void> PathFolderAccess::stopAccess(QString) { co_return; }

Task<void> PathFolderAccess::openFolder(QString path) { co_await openCommand_->run(path); }
