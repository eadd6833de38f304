#include "host/quick_folder_dialog.h"

#include <QQmlComponent>
#include <QUrl>
#include <QWindow>

#include <memory>
#include <stdexcept>

#include "core/awaitables.h"
#include "host/folder_chooser_files.h"

namespace {

// Turns the chooser's accepted() and rejected() into one awaitable signal.
class DialogOutcome : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool accepted = false;

 Q_SIGNALS:
  void finished();

 public Q_SLOTS:
  void accept() {
    accepted = true;
    Q_EMIT finished();
  }
  void reject() { Q_EMIT finished(); }
};

}  // namespace

// The chooser's QML lives in this static library's resources, which a
// program only links in when asked for.
static void initFolderChooserResources() { Q_INIT_RESOURCE(folder_chooser); }

QuickFolderDialog::QuickFolderDialog(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {
  initFolderChooserResources();
}

Task<std::optional<QString>> QuickFolderDialog::chooseDirectory(DirectoryRequest request) {
  QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/host/FolderChooser.qml")));
  auto* files = new FolderChooserFiles();
  std::unique_ptr<QObject> created(component.createWithInitialProperties({
      {QStringLiteral("files"), QVariant::fromValue<QObject*>(files)},
      {QStringLiteral("message"), request.message},
      {QStringLiteral("acceptLabel"), request.acceptLabel},
      {QStringLiteral("canCreateFolders"), request.canCreateFolders},
      {QStringLiteral("startFolder"), request.startFolder.value_or(QString())},
  }));
  auto* window = qobject_cast<QWindow*>(created.get());
  if (!window) {
    delete files;
    throw std::runtime_error(component.errorString().toStdString());
  }
  files->setParent(window);
  window->setObjectName(QStringLiteral("folderDialog"));
  auto* outcome = new DialogOutcome(window);
  QObject::connect(window, SIGNAL(accepted()), outcome, SLOT(accept()));
  QObject::connect(window, SIGNAL(rejected()), outcome, SLOT(reject()));
  QWindow* parent = request.parent.data();
  window->setTransientParent(parent);
  window->setModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  window->show();

  // From here on this object may go away while the user decides, and the
  // chooser with it; only the frame's own pointers are used afterwards.
  created.release()->setParent(this);
  QPointer<QWindow> dialog(window);
  QPointer<DialogOutcome> result(outcome);
  try {
    co_await nextSignal(outcome, &DialogOutcome::finished);
  } catch (const SignalSourceDestroyed&) {
    co_return std::nullopt;
  }
  if (!dialog || !result) co_return std::nullopt;
  std::unique_ptr<QWindow> closed(dialog.data());
  const QString chosen = closed->property("chosenPath").toString();
  if (!result->accepted || chosen.isEmpty()) co_return std::nullopt;
  co_return chosen;
}

#include "quick_folder_dialog.moc"
