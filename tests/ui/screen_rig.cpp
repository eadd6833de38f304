#include "ui/screen_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QTest>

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
      sync(parts.store, parts.fileStore, parts.api, [this] { return auth.currentUser() != nullptr; }, parts.channel,
           parts.openCommand, parts.timers.factory(), [this] { return parts.now; }, [this] { return parts.home; }),
      update(parts.store, std::make_shared<HttpClient>(), parts.cloud.baseUrl(), opener, [this] { return updateClock; }) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // Nobody is signed in until a test says so.
  parts.identity->setCurrentUser(nullptr);
  parts.identity->addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), user);
  parts.home = parts.folder(QStringLiteral("home"));
  // The status depends on who is signed in, as in the program.
  QObject::connect(&auth, &Observable::changed, &sync, &Observable::changed);
  answerRelease(QStringLiteral("1.0.0"), {}, false);
}

ScreenRig::~ScreenRig() {
  heldAnswer.open();
  view.reset();
}

void ScreenRig::start(IdentityUserPtr restored) {
  if (restored) parts.identity->setCurrentUser(std::move(restored));
  runSync(auth.initialize());
  registerFerrolynQmlTypes();
  view = std::make_unique<QQuickView>();
  useScreenServices(view->engine(), ScreenServices{&auth, &sync, parts.fileStore.get(), &update, &theme});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(1000, 1800);
  view->setSource(ferrolynRootViewUrl());
  if (view->status() != QQuickView::Ready) {
    for (const QQmlError& error : view->errors()) qWarning().noquote() << error.toString();
  }
  view->show();
  QTest::qWaitForWindowExposed(view.get());
}

void ScreenRig::signIn() {
  runSync(auth.signInWithEmailPassword(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
}

QQuickItem* ScreenRig::root() const { return view ? view->rootObject() : nullptr; }

QList<QQuickItem*> ScreenRig::findAll(const QString& objectName) const {
  QList<QQuickItem*> found;
  if (!root()) return found;
  for (QQuickItem* item : root()->findChildren<QQuickItem*>(objectName)) {
    if (item->isVisible()) found.append(item);
  }
  return found;
}

QQuickItem* ScreenRig::find(const QString& objectName) const {
  const QList<QQuickItem*> found = findAll(objectName);
  return found.isEmpty() ? nullptr : found.first();
}

QString ScreenRig::text(const QString& objectName) const {
  QQuickItem* item = find(objectName);
  return item ? item->property("text").toString() : QString();
}

void ScreenRig::click(QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void ScreenRig::click(const QString& objectName) {
  QQuickItem* item = find(objectName);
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

void ScreenRig::addFolder(const QString& name) {
  parts.host.chooseNext(parts.folder(name));
  runSync(sync.chooseFolder());
}
