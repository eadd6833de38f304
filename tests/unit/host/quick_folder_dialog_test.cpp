#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <optional>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "host/quick_folder_dialog.h"
#include "support/temp_folder.h"

namespace {

const QString kMessage = QStringLiteral("Wähle den Ordner, den Ferrolyn dauerhaft synchronisieren darf.");

struct Outcome {
  bool done = false;
  std::optional<QString> path;
  QString error;
};

Task<void> chooseInto(QuickFolderDialog* dialogs, DirectoryRequest request, Outcome* outcome) {
  try {
    Task<std::optional<QString>> choice = dialogs->chooseDirectory(std::move(request));
    outcome->path = co_await std::move(choice);
  } catch (const std::exception& error) {
    outcome->error = QString::fromUtf8(error.what());
  }
  outcome->done = true;
}

Task<void> waitUntilDone(const Outcome* outcome) {
  while (!outcome->done) co_await nextTurn();
}

// Qt's own chooser runs here (the offscreen platform has no native one),
// drawn by the software renderer.
class QuickFolderDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

  DirectoryRequest request(QWindow* parent) {
    DirectoryRequest r;
    r.acceptLabel = QStringLiteral("Ordner verwenden");
    r.message = kMessage;
    r.startFolder = temp.path();
    r.parent = parent;
    return r;
  }

  QObject* openDialog() { return dialogs.findChild<QObject*>(QStringLiteral("folderDialog")); }

  TempFolder temp;
  QQmlEngine engine;
  QuickFolderDialog dialogs{engine};
};

TEST_F(QuickFolderDialogTest, OpensOnTheWindowWithTheRequestAndAnswersTheUsersChoice) {
  QQuickWindow window;
  window.resize(900, 700);
  window.show();
  const QString chosen = temp.file(QStringLiteral("Belege"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  struct Case {
    const char* name;
    bool accept;
    std::optional<QString> path;
  } cases[] = {{"accepted", true, chosen}, {"rejected", false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    spawn(chooseInto(&dialogs, request(&window), &outcome));
    ASSERT_FALSE(outcome.done) << outcome.error.toStdString();
    QObject* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_EQ(dialog->property("title").toString(), kMessage);
    EXPECT_EQ(dialog->property("acceptLabel").toString(), QStringLiteral("Ordner verwenden"));
    EXPECT_EQ(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(temp.path()));
    EXPECT_EQ(dialog->property("options").toInt() & 0x10, 0) << "creating folders stays allowed";
    EXPECT_EQ(dialog->property("parentWindow").value<QWindow*>(), &window);
    EXPECT_EQ(dialog->property("modality").value<Qt::WindowModality>(), Qt::WindowModal);

    dialog->setProperty("selectedFolder", QUrl::fromLocalFile(chosen));
    QMetaObject::invokeMethod(dialog, c.accept ? "accept" : "reject");
    runSync(waitUntilDone(&outcome));
    EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.path, c.path);
    EXPECT_EQ(openDialog(), nullptr) << "a closed dialog is deleted";
  }
}

TEST_F(QuickFolderDialogTest, WithoutAWindowOpensInItsOwnApplicationModalWindow) {
  const QString chosen = temp.file(QStringLiteral("Scans"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  Outcome outcome;
  DirectoryRequest noParent = request(nullptr);
  noParent.startFolder.reset();
  noParent.canCreateFolders = false;
  spawn(chooseInto(&dialogs, noParent, &outcome));
  ASSERT_FALSE(outcome.done) << outcome.error.toStdString();
  QObject* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(dialog->property("options").toInt() & 0x10, 0x10);
  EXPECT_EQ(dialog->property("modality").value<Qt::WindowModality>(), Qt::ApplicationModal);
  QPointer<QWindow> own = dialog->property("parentWindow").value<QWindow*>();
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->isVisible());
  EXPECT_EQ(own->modality(), Qt::ApplicationModal);
  EXPECT_EQ(own->title(), kMessage);

  dialog->setProperty("selectedFolder", QUrl::fromLocalFile(chosen));
  QMetaObject::invokeMethod(dialog, "accept");
  runSync(waitUntilDone(&outcome));
  EXPECT_EQ(outcome.path, chosen);
  EXPECT_TRUE(own.isNull()) << "its own window goes with it";
}

TEST_F(QuickFolderDialogTest, DialogGoneBeforeTheUserAnsweredCountsAsCancelled) {
  QQuickWindow window;
  window.show();
  auto* owner = new QuickFolderDialog(engine);
  Outcome outcome;
  spawn(chooseInto(owner, request(&window), &outcome));
  ASSERT_FALSE(outcome.done) << outcome.error.toStdString();
  delete owner;
  runSync(waitUntilDone(&outcome));
  EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
  EXPECT_EQ(outcome.path, std::nullopt);
}

}  // namespace
