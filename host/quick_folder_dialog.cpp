#include "host/quick_folder_dialog.h"

#include <QQmlComponent>
#include <QQuickWindow>
#include <QUrl>

#include <memory>
#include <stdexcept>

#include "core/awaitables.h"

namespace {

// FolderDialog.ReadOnly: no button to create folders.
constexpr int kReadOnlyOption = 0x10;

// Turns the dialog's accepted() and rejected() into one awaitable signal.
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

bool isShown(QObject* dialog) { return dialog->property("visible").toBool(); }

void open(QObject* dialog, QWindow* parent, Qt::WindowModality modality) {
  dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  dialog->setProperty("modality", QVariant::fromValue(modality));
  QMetaObject::invokeMethod(dialog, "open");
}

// Qt's own chooser needs a Qt Quick window to draw into; when the caller has
// none, it gets a window of its own, modal for the whole application.
std::unique_ptr<QQuickWindow> hostWindow(const QString& title) {
  auto window = std::make_unique<QQuickWindow>();
  window->setTitle(title);
  window->resize(760, 540);
  window->setModality(Qt::ApplicationModal);
  window->show();
  return window;
}

}  // namespace

QuickFolderDialog::QuickFolderDialog(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

Task<std::optional<QString>> QuickFolderDialog::chooseDirectory(DirectoryRequest request) {
  // Declared before the dialog so that the dialog, whose Qt Quick parts may
  // live in this window, always goes first.
  std::unique_ptr<QQuickWindow> ownWindow;
  QQmlComponent component(&engine_);
  component.setData("import QtQuick.Dialogs\nFolderDialog {}\n", QUrl());
  std::unique_ptr<QObject> created(component.create());
  if (!created) throw std::runtime_error(component.errorString().toStdString());

  created->setObjectName(QStringLiteral("folderDialog"));
  created->setProperty("title", request.message);
  created->setProperty("acceptLabel", request.acceptLabel);
  if (!request.canCreateFolders) created->setProperty("options", kReadOnlyOption);
  if (request.startFolder) created->setProperty("currentFolder", QUrl::fromLocalFile(*request.startFolder));
  auto* outcome = new DialogOutcome(created.get());
  QObject::connect(created.get(), SIGNAL(accepted()), outcome, SLOT(accept()));
  QObject::connect(created.get(), SIGNAL(rejected()), outcome, SLOT(reject()));

  QWindow* parent = request.parent.data();
  open(created.get(), parent, parent ? Qt::WindowModal : Qt::ApplicationModal);
  if (!isShown(created.get())) {
    ownWindow = hostWindow(request.message);
    open(created.get(), ownWindow.get(), Qt::ApplicationModal);
  }
  if (!isShown(created.get())) throw std::runtime_error("Die Ordnerauswahl konnte nicht angezeigt werden.");

  // From here on this object may go away while the user decides, and the
  // dialog with it; only the frame's own pointers are used afterwards.
  created->setParent(this);
  QPointer<QObject> dialog(created.release());
  QPointer<DialogOutcome> result(outcome);
  try {
    co_await nextSignal(outcome, &DialogOutcome::finished);
  } catch (const SignalSourceDestroyed&) {
    co_return std::nullopt;
  }
  if (!dialog || !result) co_return std::nullopt;
  std::unique_ptr<QObject> closed(dialog.data());
  if (!result->accepted) co_return std::nullopt;
  const QUrl folder = closed->property("selectedFolder").toUrl();
  if (!folder.isLocalFile()) co_return std::nullopt;
  co_return folder.toLocalFile();
}

#include "quick_folder_dialog.moc"
