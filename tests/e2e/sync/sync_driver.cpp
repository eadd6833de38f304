// One sync run in a process of its own, as the app would do it:
//
//   ferrolyn-sync-driver DATA_FOLDER ROOT_FOLDER EMAIL PASSWORD [--freeze upload|download]
//                        [--checkpoint-every FILES]
//
// Signs in (or keeps the stored sign-in), runs synchronizeDirectories over
// ROOT_FOLDER and prints "result <localFiles> <uploaded> <downloaded>
// <cloudFiles>" or "error <text>". With --freeze the process stops dead in
// the middle of the first upload (or download), after printing "frozen
// <cloud path>", for a test to kill it there. --checkpoint-every saves the
// index after that many finished files (instead of the app's policy).
#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/errors.h"
#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"

namespace {

void say(const QString& line) {
  std::fputs((line + u'\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// Blocks the event loop for good: no byte moves any more.
[[noreturn]] void freeze(const FerrolynSyncProgress& progress) {
  say(QStringLiteral("frozen %1 %2/%3").arg(progress.cloudPath).arg(progress.bytesDone).arg(progress.bytesTotal));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  std::optional<FerrolynSyncProgress::Phase> freezeIn;
  std::optional<int> checkpointFiles;
  bool usable = args.size() >= 5 && args.size() % 2 == 1;
  for (qsizetype i = 5; usable && i + 1 < args.size(); i += 2) {
    if (args[i] == QStringLiteral("--freeze")) {
      freezeIn = args[i + 1] == QStringLiteral("upload") ? FerrolynSyncProgress::Phase::Uploading
                                                          : FerrolynSyncProgress::Phase::Downloading;
    } else if (args[i] == QStringLiteral("--checkpoint-every")) {
      checkpointFiles = args[i + 1].toInt(&usable);
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fputs("usage: ferrolyn-sync-driver DATA ROOT EMAIL PASSWORD [--freeze upload|download] "
               "[--checkpoint-every FILES]\n",
               stderr);
    return 2;
  }
  const QString data = args[1];
  const QString root = args[2];

  try {
    auto preferences = std::make_shared<PreferencesStore>(data + QStringLiteral("/preferences.sqlite"));
    auto http = std::make_shared<HttpClient>();
    FirebaseIdentityOptions options;
    options.store = preferences;
    options.http = http;
    auto identity = std::make_shared<FirebaseIdentityProvider>(std::move(options));
    runSync(identity->initializeDefaultApp());
    if (!identity->currentUser()) runSync(identity->signInWithEmailAndPassword(args[3], args[4]));
    auto api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
    FerrolynFileStore store(preferences, api);
    store.setTransfers(FerrolynFileStore::transfersFromEnvironment());
    if (checkpointFiles) store.setCheckpointPolicy({*checkpointFiles, std::chrono::hours(1)});
    QObject::connect(&store, &FerrolynFileStore::syncProgress, &store, [freezeIn](const FerrolynSyncProgress& p) {
      if (freezeIn && p.phase == *freezeIn && p.bytesDone > 0 && p.bytesDone < p.bytesTotal) freeze(p);
    });
    const FerrolynSyncResult result = runSync(store.synchronizeDirectories({FerrolynSyncRoot{root, {}}}));
    say(QStringLiteral("result %1 %2 %3 %4").arg(result.localFiles).arg(result.uploaded).arg(result.downloaded).arg(result.cloudFiles));
    return 0;
  } catch (...) {
    say(QStringLiteral("error ") + currentErrorText());
    return 1;
  }
}
