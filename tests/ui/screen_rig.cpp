/*
 * Builds the real services on fakes and drives the root view through an offscreen window, so tests
 * can act as a user would and read back what is visible. start() runs the sign-in service first
 * and then loads the view; tests can also take the two steps apart to see the state in between.
 * Lookups walk the visual tree by object name, and the wait helpers run the Qt event loop so that
 * replies and redraws get through. The fake server answers on another thread, which is why the
 * latch locks its state and why the destructor opens it before waiting.
 */
#include "ui/screen_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "screens/root_view.h"
#include "screens/screen_services.h"

Task<void> RecordingOpener::start(QString target) {
  opened.append(target);
  co_return;
}

Task<void> RecordingOpener::run(QString target) {
  opened.append(target);
  co_return;
}

// Sets reached_ before blocking so the test can tell that the request has arrived; waiting
// releases the mutex, so reached() and open() can still get in. If open() came first, the
// predicate holds and the call returns at once.
void AnswerLatch::wait() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  changed_.wait(lock, [this] { return open_; });
}

void AnswerLatch::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool AnswerLatch::reached() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

ScreenRig::ScreenRig()
    : user(std::make_shared<FakeIdentityUser>(QStringLiteral("uid-1"), QString::fromLatin1(kEmail))),
      auth(parts.identity, google, parts.api),
      sync(parts.store, parts.fileStore, parts.api, [this] { return auth.currentUser() != nullptr; }, parts.folderAccess,
           parts.timers.factory(), [this] { return parts.now; }, [this] { return parts.home; }, parts.watchFactory,
           parts.settleTime),
      update(parts.store, std::make_shared<HttpClient>(), parts.cloud.baseUrl(), opener, [this] { return updateClock; }) {
  // Offscreen windows have no GPU; the software renderer draws them.
  static const bool softwareRendering = [] {
    // The graphics API has to be chosen before the first window sets up its scene graph; the
    // static initialiser does it once per process, however many rigs are built.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
  }();
  Q_UNUSED(softwareRendering);
  // Nobody is signed in until a test says so.
  parts.identity->setCurrentUser(nullptr);
  parts.identity->addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), user);
  parts.home = parts.folder(QStringLiteral("home"));
  // The status depends on who is signed in, as in the program.
  QObject::connect(&auth, &Observable::changed, &sync, &Observable::changed);
  answerRelease(QStringLiteral("1.0.0"), {}, false);
}

ScreenRig::~ScreenRig() {
  // Opened first, because a server thread still held in wait() would keep the sign-in busy until
  // the wait below runs out. The view goes next, while the services its QML uses still exist.
  heldAnswer.open();
  view.reset();
  // Work the screens started must end before the services go: a reply that
  // arrives later would resume into destroyed objects.
  waitUntil([this] {
    return !auth.isBusy() && !update.isChecking() && !sync.syncNowActive() && !sync.isSyncing();
  });
  settle(100);
}

void ScreenRig::start(IdentityUserPtr restored) {
  initializeAuth(std::move(restored));
  show();
}

void ScreenRig::initializeAuth(IdentityUserPtr restored) {
  if (restored) parts.identity->setCurrentUser(std::move(restored));
  runSync(auth.initialize());
}

void ScreenRig::show() {
  registerFerrolynQmlTypes();
  view = std::make_unique<QQuickView>();
  // The services are handed over before setSource(), since the QML may use them while it loads.
  useScreenServices(view->engine(), ScreenServices{&auth, &sync, parts.fileStore.get(), &update, &theme});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(1000, 1800);
  view->setSource(ferrolynRootViewUrl());
  // A load error is only printed; root() is then null and lookups find nothing, so tests fail on
  // their own checks.
  if (view->status() != QQuickView::Ready) {
    for (const QQmlError& error : view->errors()) qWarning().noquote() << error.toString();
  }
  view->show();
  QTest::qWaitForWindowExposed(view.get());
}

void ScreenRig::signIn() {
  runSync(auth.signInWithEmailPassword(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
}

void ScreenRig::signInWithForm(const QString& email, const QString& password) {
  item(QStringLiteral("emailField"))->setProperty("text", email);
  item(QStringLiteral("passwordField"))->setProperty("text", password);
  click(QStringLiteral("submitButton"));
}

void ScreenRig::holdSessionExchange() {
  // The handler runs for each request, but the latch is shared and nothing closes it again, so
  // only exchanges that arrive before open() are held.
  parts.cloud.server().handle("POST", "/api/auth/firebase-session", [this](const RecordedRequest&) {
    heldAnswer.wait();
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"token", FakeCloud::kSessionToken}, {"userId", "user-1"}});
  });
}

QQuickItem* ScreenRig::root() const { return view ? view->rootObject() : nullptr; }

namespace {

// Walks the visual tree: items made by a Repeater have no QObject parent.
void collect(QQuickItem* item, const QString& objectName, bool visibleOnly, QList<QQuickItem*>* found) {
  // A hidden item ends the walk for its whole subtree, as nothing below it can be visible.
  if (visibleOnly && !item->isVisible()) return;
  if (item->objectName() == objectName) found->append(item);
  for (QQuickItem* child : item->childItems()) collect(child, objectName, visibleOnly, found);
}

QList<QQuickItem*> collect(QQuickItem* scope, const QString& objectName, bool visibleOnly) {
  QList<QQuickItem*> found;
  if (scope) collect(scope, objectName, visibleOnly, &found);
  return found;
}

}  // namespace

QList<QQuickItem*> ScreenRig::findAll(const QString& objectName) const { return collect(root(), objectName, true); }

QQuickItem* ScreenRig::find(const QString& objectName, QQuickItem* scope) const {
  // A null scope means the whole window, so a failed lookup passed as scope widens the search
  // instead of finding nothing.
  const QList<QQuickItem*> found = collect(scope ? scope : root(), objectName, true);
  return found.isEmpty() ? nullptr : found.first();
}

QQuickItem* ScreenRig::item(const QString& objectName) const {
  const QList<QQuickItem*> found = collect(root(), objectName, false);
  return found.isEmpty() ? nullptr : found.first();
}

QString ScreenRig::text(const QString& objectName, QQuickItem* scope) const {
  const QList<QQuickItem*> found = collect(scope ? scope : root(), objectName, true);
  // The placeholder keeps a missing item apart from one whose text is empty, and names it in the
  // failure message.
  return found.isEmpty() ? QStringLiteral("<no visible %1>").arg(objectName) : found.first()->property("text").toString();
}

bool ScreenRig::enabled(const QString& objectName) const {
  QQuickItem* found = find(objectName);
  return found && found->isEnabled();
}

void ScreenRig::click(QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  // Layouts place items when polished; a click aims at the placed item.
  ASSERT_TRUE(QQuickTest::qWaitForPolish(view.get()));
  // Maps the item's own centre to window coordinates: an unscaled 200 x 40 item placed at (100,
  // 300) is clicked at (200, 320).
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void ScreenRig::click(const QString& objectName) {
  QQuickItem* item = find(objectName);
  // A failed assertion leaves only this function; the calling test runs on with the failure
  // recorded.
  ASSERT_NE(item, nullptr) << objectName.toStdString();
  click(item);
}

bool ScreenRig::waitUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void ScreenRig::settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void ScreenRig::answerUsage(qint64 used, qint64 storage, qint64 files) {
  const Json usage{{"usedBytes", used}, {"storageBytes", storage}, {"fileCount", files}};
  parts.cloud.server().answer("GET", kUsagePath, ScriptedAnswer::json(200, Json{{"ok", true}, {"usage", usage}}));
}

void ScreenRig::answerRelease(const QString& version, const QStringList& notes, bool mandatory) {
  Json noteList = Json::array();
  for (const QString& note : notes) noteList.push_back(note.toStdString());
  const Json latest{{"version", version.toStdString()},
                    {"label", "Desktop"},
                    {"notes", noteList},
                    {"mandatory", mandatory}};
  parts.cloud.server().answer("GET", kReleasePath, ScriptedAnswer::json(200, Json{{"ok", true}, {"latest", latest}}));
}

int ScreenRig::requestsTo(const char* method, const char* path) {
  return static_cast<int>(parts.cloud.server().requestsTo(method, path).size());
}

void ScreenRig::storeFolders(const QList<std::pair<QString, QString>>& folders, bool syncEnabled) {
  Json list = Json::array();
  // Each path gets a made-up bookmark, "bm:" plus the path, and resolvedPaths maps it back, so
  // that the host can resolve what is stored.
  for (const auto& [name, cloudPrefix] : folders) {
    const QString path = parts.folder(name);
    const QString bookmark = QStringLiteral("bm:") + path;
    parts.host.resolvedPaths[bookmark] = path;
    list.push_back(FerrolynSyncFolder{path, cloudPrefix, bookmark, parts.now}.toJson());
  }
  runSync(parts.store->setString(QStringLiteral("ferrolyn_desktop_sync_folders_v1"),
                                 QString::fromStdString(list.dump())));
  runSync(parts.store->setBool(QStringLiteral("ferrolyn_desktop_sync_enabled_v2"), syncEnabled));
}

void ScreenRig::addFolder(const QString& name) {
  // The choice is queued first, because chooseFolder() asks the host for it.
  parts.host.chooseNext(parts.folder(name));
  runSync(sync.chooseFolder());
}
