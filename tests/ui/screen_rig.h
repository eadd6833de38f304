#pragma once

#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/open_command.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_update_service.h"
#include "support/fixed_color_scheme_source.h"
#include "theme/ferrolyn_theme.h"
#include "unit/identity/scripted_identity.h"
#include "unit/sync_service/sync_service_fixture.h"

// Records what would have been opened instead of starting a program.
class RecordingOpener : public OpenCommand {
 public:
  Task<void> start(QString target) override;
  Task<void> run(QString target) override;
  QStringList opened;
};

// Holds a fake peer's answer on its server thread until the test opens it.
class AnswerLatch {
 public:
  void wait();
  void open();
  bool reached() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

// The real sign-in, sync and update services wired to fakes (identity
// provider, cloud, folder host, timers, clock), and the root view loaded
// with them into an offscreen window.
class ScreenRig {
 public:
  static constexpr const char* kEmail = "anna@example.com";
  static constexpr const char* kPassword = "geheim-123";
  static constexpr const char* kUsagePath = "/api/purchases/status";
  static constexpr const char* kReleasePath = "/api/releases/latest";

  ScreenRig();
  ~ScreenRig();

  // Brings up the sign-in service (restoring `restored` when given) and
  // shows the root view.
  void start(IdentityUserPtr restored = nullptr);
  void initializeAuth(IdentityUserPtr restored = nullptr);
  void show();
  // Signs in through the sign-in service itself, as another window would.
  void signIn();
  // Signs in with the e-mail form of the sign-in screen.
  void signInWithForm(const QString& email, const QString& password);
  // Answers the next session exchanges only once `heldAnswer` is opened.
  void holdSessionExchange();

  QQuickItem* root() const;
  // The first item of that name that is shown (it and every item above it
  // visible), or null.
  QQuickItem* find(const QString& objectName, QQuickItem* scope = nullptr) const;
  QList<QQuickItem*> findAll(const QString& objectName) const;
  // Also when hidden.
  QQuickItem* item(const QString& objectName) const;
  // The text of the first shown item of that name (below `scope` when given).
  QString text(const QString& objectName, QQuickItem* scope = nullptr) const;
  bool enabled(const QString& objectName) const;
  // Clicks the item's centre with the mouse; an item out of the window or
  // disabled does not react, as for a user.
  void click(QQuickItem* item);
  void click(const QString& objectName);
  // Runs the event loop until `done` holds; false after five seconds.
  static bool waitUntil(const std::function<bool()>& done);
  // Runs the event loop for a while, for things that must not happen.
  static void settle(int milliseconds = 300);

  void answerUsage(qint64 used, qint64 storage, qint64 files);
  void answerRelease(const QString& version, const QStringList& notes, bool mandatory);
  int requestsTo(const char* method, const char* path);
  // Adds configured folders as the chooser would bring them.
  void addFolder(const QString& name);
  // Stores configured folders (name below the temp folder, cloud prefix) as
  // an earlier session left them, with bookmarks the host resolves.
  void storeFolders(const QList<std::pair<QString, QString>>& folders, bool syncEnabled);

  SyncServiceRig parts;
  std::shared_ptr<FakeIdentityUser> user;
  std::shared_ptr<RecordingGoogleSignInClient> google = std::make_shared<RecordingGoogleSignInClient>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  FerrolynAuthService auth;
  FerrolynDesktopSyncService sync;
  DateTime updateClock = DateTime::fromMicroseconds(1'740'837'909'000'000, false);
  FerrolynUpdateService update;
  FixedColorSchemeSource colorSource{ColorSchemePreference::Light};
  FerrolynTheme theme{&colorSource};
  AnswerLatch heldAnswer;
  std::unique_ptr<QQuickView> view;
};
