/*
 * Answers the folder-access calls by name: answerCall picks the method, unpacks its text argument
 * and returns the result as a MethodValue or throws a channel exception. Choosing a folder waits
 * for the dialog and then creates a bookmark; starting a bookmark turns its text back into a
 * folder. Both record the folder's path in activeUrls_, and stopping removes it. The path returned
 * to the caller is the key needed to stop that access.
 */
#include "host/folder_access_controller.h"

#include <QDir>
#include <QFileInfo>

#include "platform/folder_bookmark.h"

namespace {

// An argument of the wrong kind counts as missing, and arguments that are
// not a map count as a map without entries.
std::optional<QString> textArgument(const MethodValue& arguments, const QString& key) {
  const MethodValue* value = arguments.member(key);
  if (!value || !value->text()) return std::nullopt;
  return *value->text();
}

PlatformException bookmarkMissing() {
  return PlatformException(QStringLiteral("bookmark_missing"), QStringLiteral("Gespeicherte Ordnerfreigabe fehlt."));
}

Task<MethodValue> answerCall(QPointer<FerrolynFolderAccessController> controller, MethodCall call) {
  if (!controller) throw MissingPluginException();
  if (call.method == QLatin1String("chooseDirectory")) {
    // A named task: GCC 12 mishandles temporaries inside co_await.
    Task<MethodValue> choice = controller->chooseDirectory(textArgument(call.arguments, QStringLiteral("initialDirectory")));
    co_return co_await std::move(choice);
  }
  if (call.method == QLatin1String("startAccessingBookmark")) {
    co_return controller->startAccessingBookmark(textArgument(call.arguments, QStringLiteral("bookmark")));
  }
  if (call.method == QLatin1String("stopAccessingBookmark")) {
    // A "path" that is not text arrives as missing here, and therefore stops every access.
    controller->stopAccessingBookmark(textArgument(call.arguments, QStringLiteral("path")));
    co_return MethodValue();
  }
  throw MissingPluginException();
}

}  // namespace

FerrolynFolderAccessController::FerrolynFolderAccessController(std::unique_ptr<DirectoryDialog> dialog,
                                                               QObject* parent)
    : QObject(parent), dialog_(std::move(dialog)) {}

FerrolynFolderAccessController::~FerrolynFolderAccessController() = default;

void FerrolynFolderAccessController::registerWith(MethodChannel& channel, QWindow* window) {
  window_ = window;
  // The handler may be called after the controller is destroyed; the QPointer is then null and
  // answerCall throws instead of using it.
  channel.setMethodCallHandler([controller = QPointer(this)](MethodCall call) {
    return answerCall(controller, std::move(call));
  });
}

Task<MethodValue> FerrolynFolderAccessController::chooseDirectory(std::optional<QString> initial) {
  DirectoryRequest request;
  request.acceptLabel = QStringLiteral("Ordner verwenden");
  request.message = QStringLiteral("Wähle den Ordner, den Ferrolyn dauerhaft synchronisieren darf.");
  request.canCreateFolders = true;
  // A blank start folder counts as none, so the chooser opens at its own default place.
  if (initial && !initial->trimmed().isEmpty()) request.startFolder = initial;
  request.parent = window_;

  // The chooser may stay open while this controller goes away; only the
  // frame's own copy of the pointer is safe to look at afterwards.
  QPointer<FerrolynFolderAccessController> self(this);
  std::optional<QString> chosen = co_await dialog_->chooseDirectory(std::move(request));
  if (!self) throw MissingPluginException();
  if (!chosen) co_return MethodValue();
  co_return createBookmark(*chosen);
}

MethodValue FerrolynFolderAccessController::createBookmark(const QString& chosen) {
  // The path becomes the table key, so it is made absolute and cleaned first: "/home/a/../b/" is
  // recorded as "/home/b".
  const QString path = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
  FolderBookmark bookmark;
  try {
    // Made before the table is touched, so a failure leaves the recorded accesses as they were.
    bookmark = FolderBookmark::ofFolder(path);
  } catch (const FolderBookmarkError& error) {
    throw PlatformException(QStringLiteral("bookmark_failed"),
                            QStringLiteral("Ordnerfreigabe konnte nicht gespeichert werden."), error.description());
  }
  // Recording the path again replaces (and so stops) its older access.
  activeUrls_[path] = QUrl::fromLocalFile(path);
  return MethodMap{
      {"path", path},
      {"bookmark", bookmark.toText()},
      {"accessing", true},
  };
}

MethodValue FerrolynFolderAccessController::startAccessingBookmark(const std::optional<QString>& text) {
  if (!text) throw bookmarkMissing();
  std::optional<QByteArray> data = FolderBookmark::dataFromText(*text);
  // Text that cannot be decoded gives the same error as no text; "bookmark_resolve_failed" is kept
  // for decoded data that yields no bookmark.
  if (!data) throw bookmarkMissing();
  FolderBookmark bookmark;
  try {
    bookmark = FolderBookmark::fromData(*data);
  } catch (const FolderBookmarkError& error) {
    throw PlatformException(QStringLiteral("bookmark_resolve_failed"),
                            QStringLiteral("Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden."),
                            error.description());
  }
  // A stale bookmark still starts its access; the flag only informs the caller.
  const bool stale = bookmark.isStale();
  activeUrls_[bookmark.path] = QUrl::fromLocalFile(bookmark.path);
  return MethodMap{{"path", bookmark.path}, {"accessing", true}, {"stale", stale}};
}

void FerrolynFolderAccessController::stopAccessingBookmark(const std::optional<QString>& path) {
  // With "/a" and "/b" recorded, stopping "/a" leaves "/b", while "/a/" matches no key and falls
  // through to clear both.
  if (path && activeUrls_.erase(*path) > 0) return;
  activeUrls_.clear();
}
