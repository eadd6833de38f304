/*
 * Asks the desktop portal for a folder over D-Bus and hands over to another dialog when the portal
 * does not take the request. The method call only yields a request handle; the choice comes later
 * as a Response signal, which PortalResponse stores and turns into one awaitable signal. askPortal
 * answers in two layers: an empty outer optional sends chooseDirectory to the fallback, while a
 * filled outer one around an empty inner one means that no folder was chosen, and that is final.
 */
#include "host/portal_folder_dialog.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <utility>

#include "core/awaitables.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// Receives the portal's Response for one request.
class PortalResponse : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool answered = false;
  // Zero is the one code that counts as a choice, so a response that was never filled in reads as
  // none.
  uint code = 2;
  QVariantMap results;

 Q_SIGNALS:
  void finished();

 public Q_SLOTS:
  // Stores everything before emitting, because the coroutine resumed by finished() reads these
  // fields. The flag covers a Response that comes in before anyone awaits the signal, which would
  // otherwise be waited for forever.
  void respond(uint response, const QVariantMap& answer) {
    answered = true;
    code = response;
    results = answer;
    Q_EMIT finished();
  }
};

// The request's object path, known before the call so that no answer is
// missed: .../request/<our bus name without ':' and with '.' as '_'>/<token>.
QString requestPath(const QDBusConnection& bus, const QString& token) {
  // A unique bus name such as ":1.42" loses its colon here and becomes "1_42" below.
  QString sender = bus.baseService().mid(1);
  sender.replace(u'.', u'_');
  return kPath + QStringLiteral("/request/") + sender + u'/' + token;
}

// The portal's name for the window it should stay above, on X11.
QString parentWindowId(const QWindow* parent) {
  // An empty identifier tells the portal that the dialog has no parent. On X11 the window id goes
  // out in hexadecimal: 4194311 becomes "x11:400007".
  if (!parent || QGuiApplication::platformName() != QStringLiteral("xcb")) return {};
  return QStringLiteral("x11:") + QString::number(parent->winId(), 16);
}

}  // namespace

PortalFolderDialog::PortalFolderDialog(QDBusConnection bus, std::unique_ptr<DirectoryDialog> fallback, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), fallback_(std::move(fallback)) {}

Task<std::optional<QString>> PortalFolderDialog::chooseDirectory(DirectoryRequest request) {
  // The request is copied here, not moved, since the fallback may still need it.
  std::optional<std::optional<QString>> answer = co_await askPortal(request);
  if (answer) co_return *answer;
  co_return co_await fallback_->chooseDirectory(std::move(request));
}

Task<std::optional<std::optional<QString>>> PortalFolderDialog::askPortal(DirectoryRequest request) {
  if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kService).value()) {
    co_return std::nullopt;
  }
  // The counter goes up before use, so the first token is "ferrolyn1" and each request of this
  // object gets a path of its own.
  const QString token = QStringLiteral("ferrolyn%1").arg(++requests_);
  auto response = std::make_unique<PortalResponse>();
  bus_.connect(kService, requestPath(bus_, token), kRequestInterface, QStringLiteral("Response"), response.get(),
               SLOT(respond(uint, QVariantMap)));

  QVariantMap options{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("directory"), true},
                      {QStringLiteral("modal"), true},
                      {QStringLiteral("accept_label"), request.acceptLabel}};
  if (request.startFolder) {
    // A NUL-terminated byte string, as the portal expects paths.
    options.insert(QStringLiteral("current_folder"), request.startFolder->toUtf8() + '\0');
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("OpenFile"));
  call << parentWindowId(request.parent.data()) << request.message << options;
  QDBusPendingCallWatcher watcher(bus_.asyncCall(call));
  co_await nextSignal(&watcher, &QDBusPendingCallWatcher::finished);
  const QDBusPendingReply<QDBusObjectPath> handle = watcher;
  // A failed call means no dialog was opened, so the fallback may still ask.
  if (handle.isError()) co_return std::nullopt;
  if (handle.value().path() != requestPath(bus_, token)) {
    // An older portal names its own request object.
    bus_.disconnect(kService, requestPath(bus_, token), kRequestInterface, QStringLiteral("Response"), response.get(),
                    SLOT(respond(uint, QVariantMap)));
    bus_.connect(kService, handle.value().path(), kRequestInterface, QStringLiteral("Response"), response.get(),
                 SLOT(respond(uint, QVariantMap)));
  }
  // The answer may have come in while the call's reply waited its turn.
  if (!response->answered) co_await nextSignal(response.get(), &PortalResponse::finished);
  // From here on the outer optional is filled even without a folder; otherwise a user who cancels
  // would be shown the fallback dialog next.
  if (response->code != 0) co_return std::optional<QString>();
  const QStringList uris = response->results.value(QStringLiteral("uris")).toStringList();
  if (uris.isEmpty()) co_return std::optional<QString>();
  const QUrl chosen(uris.first());
  if (!chosen.isLocalFile()) co_return std::optional<QString>();
  co_return std::optional<QString>(chosen.toLocalFile());
}

#include "portal_folder_dialog.moc"
