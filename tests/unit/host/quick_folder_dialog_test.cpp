/*
 * Drives QuickFolderDialog as a user would, with mouse and key events sent to its window, and
 * reads the result from the visual tree by object name. start() spawns the choice and waits until
 * the window is active, the test then clicks and types, and finish() turns the loop until the
 * coroutine has written its Outcome. An action that closes the chooser has to come before
 * finish(), which otherwise waits without limit. HOME points to a temp folder meanwhile, so "~"
 * and the default start folder are under the test's control.
 */
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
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

// An exception is kept as text so that the test can report it. done is set on both ways out, since
// waitUntilDone() would otherwise go on for good.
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

// Items by name in the visual tree: list rows have no object parent.
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
  // A parent is added before its children, so the first match is the outermost one on its branch.
  if (item->objectName() == name) found.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, name, found);
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. Black
// gives 0 and white 1.
double luminance(const QColor& color) {
  const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The order of the colours does not matter. Equal colours give 1, black on white gives (1 + 0.05)
// / (0 + 0.05) = 21.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Our own chooser, drawn by the software renderer; home is a temp folder.
class QuickFolderDialogTest : public ::testing::Test {
 protected:
  // The graphics API has to be set before the first QQuickWindow is made, hence once for the suite
  // and not in SetUp().
  static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

  void SetUp() override {
    // The members, dialogs among them, are built before this runs, so the tests also rely on home
    // being looked up when a chooser opens and not when dialogs is constructed.
    savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
  }
  void TearDown() override { qputenv("HOME", savedHome); }

  DirectoryRequest request(QWindow* parent) {
    DirectoryRequest r;
    r.acceptLabel = QStringLiteral("Ordner verwenden");
    r.message = kMessage;
    r.startFolder = temp.path();
    r.parent = parent;
    return r;
  }

  // Looked up afresh on each call: null before a chooser opens and again once it has been deleted,
  // which finish() checks.
  QQuickWindow* openDialog() { return dialogs.findChild<QQuickWindow*>(QStringLiteral("folderDialog")); }
  // Null when no chooser is open or nothing has that name, as value(0) on an empty list gives a
  // null pointer.
  QQuickItem* part(const char* name) {
    QQuickWindow* dialog = openDialog();
    if (!dialog) return nullptr;
    QList<QQuickItem*> found;
    collect(dialog->contentItem(), QString::fromLatin1(name), found);
    return found.value(0);
  }
  // Hidden rows are left out and the rest sorted by y, because the order of child items need not
  // be the order on screen. A chooser must be open: unlike part(), this does not check.
  QList<QQuickItem*> rows() {
    QList<QQuickItem*> shown;
    QList<QQuickItem*> found;
    collect(openDialog()->contentItem(), QStringLiteral("folderRow"), found);
    for (QQuickItem* row : found) {
      if (row->isVisible()) shown.append(row);
    }
    std::sort(shown.begin(), shown.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    return shown;
  }
  // The click goes to the item's centre in window coordinates: an item of 100 by 40 is hit at its
  // own (50, 20). Events are processed before returning, so the caller can read the effect at
  // once.
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(openDialog(), Qt::LeftButton, {}, centre.toPoint());
    QCoreApplication::processEvents();
  }
  // Clears the field first, as keys would otherwise add to the path already there. Keys are sent
  // as Latin-1, so text has to stay within that range.
  void type(QQuickItem* field, const QString& text) {
    field->forceActiveFocus();
    field->setProperty("text", QString());
    for (const QChar ch : text) QTest::keyClick(openDialog(), ch.toLatin1());
    QCoreApplication::processEvents();
  }
  // Replaces the previous Outcome, to which a choice still waiting would hold a pointer, so
  // finish() has to come between two starts. The check right after spawn() expects the coroutine
  // to be waiting for the user by then.
  Outcome* start(DirectoryRequest r) {
    outcome = std::make_unique<Outcome>();
    spawn(chooseInto(&dialogs, std::move(r), outcome.get()));
    EXPECT_FALSE(outcome->done) << outcome->error.toStdString();
    if (openDialog()) {
      openDialog()->requestActivate();
      // Focus and key events depend on an active window; typing sooner could get lost.
      EXPECT_TRUE(QTest::qWaitForWindowActive(openDialog()));
    }
    return outcome.get();
  }
  std::optional<QString> finish() {
    runSync(waitUntilDone(outcome.get()));
    EXPECT_TRUE(outcome->error.isEmpty()) << outcome->error.toStdString();
    EXPECT_EQ(openDialog(), nullptr) << "a closed chooser is deleted";
    return outcome->path;
  }

  QByteArray savedHome;
  TempFolder home;
  TempFolder temp;
  QQmlEngine engine;
  // Declared after the engine it refers to, so it is destroyed before it.
  QuickFolderDialog dialogs{engine};
  // On the heap, so its address holds while the coroutine keeps a pointer to it.
  std::unique_ptr<Outcome> outcome;
};

TEST_F(QuickFolderDialogTest, OpensOnTheWindowAtTheInitialFolderAndAnswersTheUsersChoice) {
  QQuickWindow window;
  window.resize(900, 700);
  window.show();
  // The lower-case "belege" is there for the sort: by character code it would come last, after
  // "Zeugnisse".
  for (const char* name : {"belege", "Archiv", "Zeugnisse"}) ASSERT_TRUE(QDir().mkpath(temp.file(QString::fromLatin1(name))));
  struct Case {
    const char* name;
    const char* button;
    std::optional<QString> path;
  } cases[] = {{"accepted", "acceptButton", temp.file(QStringLiteral("belege"))},
               {"cancelled", "cancelButton", std::nullopt}};
  // Both rounds use the same dialogs object, so the second also shows that a chooser can be opened
  // again after one was closed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(request(&window));
    QQuickWindow* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->title(), kMessage);
    EXPECT_EQ(dialog->transientParent(), &window);
    EXPECT_EQ(dialog->modality(), Qt::WindowModal);
    EXPECT_EQ(part("pathField")->property("text").toString(), temp.path());
    // Sorted by name whatever the case, each name as it is written.
    QStringList names;
    for (QQuickItem* row : rows()) names << row->property("text").toString();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Archiv"), QStringLiteral("belege"), QStringLiteral("Zeugnisse")}));

    ASSERT_EQ(rows().size(), 3);
    // One click selects a row and puts its path in the field without opening it. The cancelled
    // round does the same and must still answer nothing.
    click(rows()[1]);
    EXPECT_EQ(part("pathField")->property("text").toString(), temp.file(QStringLiteral("belege")));
    click(part(c.button));
    EXPECT_EQ(finish(), c.path);
  }
}

TEST_F(QuickFolderDialogTest, WithoutWindowOrInitialFolderStartsAtHomeApplicationModal) {
  ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("Dokumente"))));
  DirectoryRequest noParent = request(nullptr);
  // With neither start folder nor parent the chooser falls back to home and blocks the whole
  // application, having no window to attach to.
  noParent.startFolder.reset();
  noParent.canCreateFolders = false;
  start(noParent);
  QQuickWindow* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->modality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog->transientParent(), nullptr);
  EXPECT_EQ(part("pathField")->property("text").toString(), QDir::cleanPath(home.path()));
  EXPECT_FALSE(part("newFolderButton")->isVisible());
  click(part("acceptButton"));
  EXPECT_EQ(finish(), QDir::cleanPath(home.path()));
}

TEST_F(QuickFolderDialogTest, ATypedOrPastedPathIsChosenExactlyEvenAfterARowWasSelected) {
  for (const char* name : {"Belege/Unterordner", "Scans"}) ASSERT_TRUE(QDir().mkpath(home.file(QString::fromLatin1(name))));
  struct Case {
    QString typed;
    QString chosen;
  };
  const QString belege = QDir::cleanPath(home.file(QStringLiteral("Belege")));
  // Covers "~", blanks and a slash at the ends, a file URL, a bare name and a folder that does not
  // exist. The chooser stands at home, so "Scans" becomes the Scans folder there.
  const std::vector<Case> cases = {
      {QStringLiteral("~/Belege"), belege},
      {QStringLiteral("  ~/Belege/  "), belege},
      {QUrl::fromLocalFile(belege).toString(), belege},
      {QStringLiteral("Scans"), QDir::cleanPath(home.file(QStringLiteral("Scans")))},
      // Not there yet: the sync service makes it when it adds it.
      {QStringLiteral("~/NEU/Rechnungen"), QDir::cleanPath(home.file(QStringLiteral("NEU/Rechnungen")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    DirectoryRequest r = request(nullptr);
    r.startFolder = home.path();
    start(r);
    ASSERT_FALSE(rows().isEmpty());
    // The click fills the field with the first row's path, Belege, so the later cases would show
    // it if the selection won over the typed text.
    click(rows().first());
    type(part("pathField"), c.typed);
    click(part("acceptButton"));
    EXPECT_EQ(finish(), c.chosen);
  }
}

TEST_F(QuickFolderDialogTest, EnterOpensATypedFolderAndTheUpButtonLeavesIt) {
  ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("Belege/Unterordner"))));
  // Starts in the other temp folder, so the rows seen after Enter can only come from the typed
  // path.
  start(request(nullptr));
  type(part("pathField"), QStringLiteral("~/Belege"));
  // Enter in the path field opens the folder and does not accept it: the chooser stays and lists
  // what is inside.
  QTest::keyClick(openDialog(), Qt::Key_Return);
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rows().first()->property("text").toString(), QStringLiteral("Unterordner"));
  click(part("upButton"));
  EXPECT_EQ(part("pathField")->property("text").toString(), QDir::cleanPath(home.path()));
  QTest::keyClick(openDialog(), Qt::Key_Escape);
  EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(QuickFolderDialogTest, NewFolderIsMadeWhereTheChooserStandsWithoutAProposedName) {
  // Only hidden folders at home: nothing to choose until one is made.
  ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".config"))));
  DirectoryRequest r = request(nullptr);
  r.startFolder = home.path();
  start(r);
  EXPECT_TRUE(rows().isEmpty());
  click(part("newFolderButton"));
  QQuickItem* name = part("newFolderName");
  ASSERT_TRUE(name->isVisible());
  EXPECT_EQ(name->property("text").toString(), QString());
  EXPECT_TRUE(name->hasActiveFocus());

  // A slash would make this a nested path. It has to be refused with a visible error and without
  // leaving even the outer "a" behind.
  type(name, QStringLiteral("a/b"));
  click(part("createFolderButton"));
  EXPECT_TRUE(part("chooserError")->isVisible());
  EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("a"))));

  type(name, QStringLiteral("Ferrolyn"));
  // Enter creates the folder just as the button does. The new folder is then listed, selected and
  // in the path field, so accepting needs no further click.
  QTest::keyClick(openDialog(), Qt::Key_Return);
  const QString made = QDir::cleanPath(home.file(QStringLiteral("Ferrolyn")));
  EXPECT_TRUE(QFileInfo(made).isDir());
  EXPECT_EQ(part("pathField")->property("text").toString(), made);
  ASSERT_EQ(rows().size(), 1);
  EXPECT_TRUE(rows().first()->property("selected").toBool());
  click(part("acceptButton"));
  EXPECT_EQ(finish(), made);
}

TEST_F(QuickFolderDialogTest, GermanLabelsInTheirOwnCaseAndAReadableSelectedRow) {
  ASSERT_TRUE(QDir().mkpath(temp.file(QStringLiteral("Belege"))));
  start(request(nullptr));
  const std::vector<std::pair<const char*, QString>> labels = {
      {"upButton", QStringLiteral("Übergeordneter Ordner")}, {"newFolderButton", QStringLiteral("Neuer Ordner")},
      {"cancelButton", QStringLiteral("Abbrechen")},          {"acceptButton", QStringLiteral("Ordner verwenden")},
      {"createFolderButton", QStringLiteral("Anlegen")}};
  for (const auto& [name, text] : labels) {
    QQuickItem* button = part(name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->property("text").toString(), text) << name;
    // A style can show capitals through the font alone, while the text property still reads as
    // written, so both are checked.
    EXPECT_EQ(button->property("font").value<QFont>().capitalization(), QFont::MixedCase) << name;
  }
  ASSERT_FALSE(rows().isEmpty());
  click(rows().first());
  QQuickItem* row = rows().first();
  ASSERT_TRUE(row->property("selected").toBool());
  const QColor background = row->property("background").value<QQuickItem*>()->property("color").value<QColor>();
  const QColor text = row->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>();
  // 4.5 is the WCAG AA minimum for text of normal size.
  EXPECT_GE(contrast(background, text), 4.5) << background.name().toStdString() << " " << text.name().toStdString();
  click(part("cancelButton"));
  EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(QuickFolderDialogTest, DialogGoneBeforeTheUserAnsweredCountsAsCancelled) {
  QQuickWindow window;
  window.show();
  // On the heap so that it can be deleted while the coroutine still waits for an answer.
  auto* owner = new QuickFolderDialog(engine);
  Outcome gone;
  spawn(chooseInto(owner, request(&window), &gone));
  ASSERT_FALSE(gone.done) << gone.error.toStdString();
  // Has to resume the waiting coroutine with an empty choice. If it threw instead, error would be
  // set; if it did nothing, the wait below would not end.
  delete owner;
  runSync(waitUntilDone(&gone));
  EXPECT_TRUE(gone.error.isEmpty()) << gone.error.toStdString();
  EXPECT_EQ(gone.path, std::nullopt);
}

}  // namespace
