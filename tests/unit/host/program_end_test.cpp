/*
 * Checks that quitOnceSyncStopped() ends the event loop with code 0, both while a run hangs in a
 * cloud request and when no run is going. The quit is asked for from inside the loop, and the
 * service's state is read once the loop has ended.
 */
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/spawn.h"
#include "host/program_end.h"
#include "unit/sync_service/sync_service_fixture.h"

namespace {

// Runs the event loop until the program would end, or fails after a while.
int runEventLoop() {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // Code 99 differs from the expected 0, so a loop that would not end within 20 s shows as a
  // failed check instead of hanging the test.
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(20000);
  return QCoreApplication::exec();
}

TEST(ProgramEnd, TheLoopEndsOnlyOnceTheRunInHandHasStoppedAndSaved) {
  // Outlive the fake cloud, whose server thread waits on them.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  SyncServiceRig rig;
  std::unique_ptr<FerrolynDesktopSyncService> service = rig.makeService();
  runSync(service->initialize());
  runSync(service->addFolder(rig.folder(QStringLiteral("Belege"))));
  rig.temp.write(QStringLiteral("Belege/neu.txt"), "neu");

  // The cloud's file list hangs until the test lets it go.
  rig.cloud.server().handle("GET", "/api/cloud/files", [&](const RecordedRequest&) {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return ScriptedAnswer::json(200, Json{{"files", Json::array()}});
  });
  spawn(service->syncNow());
  bool stillRunningAtQuit = false;
  // Fires once exec() is running, as a quit asked for before that would be lost. The second call
  // checks that asking again while the first still waits does no harm.
  QTimer::singleShot(0, [&] {
    stillRunningAtQuit = service->syncNowActive();
    quitOnceSyncStopped(*service);
    quitOnceSyncStopped(*service);
  });
  EXPECT_EQ(runEventLoop(), 0);
  EXPECT_TRUE(stillRunningAtQuit);
  EXPECT_FALSE(service->syncNowActive());
  EXPECT_TRUE(service->lastRunStopped());
  EXPECT_FALSE(service->hasTimer());
  {
    // Opened only after the checks, which proves that the run stopped while its request was still
    // unanswered.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
}

TEST(ProgramEnd, WithoutARunTheLoopEndsAtOnce) {
  SyncServiceRig rig;
  std::unique_ptr<FerrolynDesktopSyncService> service = rig.makeService();
  runSync(service->initialize());
  QTimer::singleShot(0, [&] { quitOnceSyncStopped(*service); });
  EXPECT_EQ(runEventLoop(), 0);
}

}  // namespace
