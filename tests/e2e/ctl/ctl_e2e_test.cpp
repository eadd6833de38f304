// ferrolynctl against the loopback stack, run as a script would run it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "ctl_process.h"
#include "platform/sync_lock.h"
#include "support/fault_proxy.h"
#include "support/qt_printers.h"
#include "support/temp_folder.h"

namespace {

using namespace ctl_e2e;

// Used for every account in these tests. TearDown searches the kept output for it, so it has to be
// a string that can't turn up there by chance.
const QByteArray kPassword = "Geheim-Passwort-4711";
// The exact text of a refusal: on stderr in plain mode, in errorMessage with --json.
const QString kSyncingElsewhere = QStringLiteral(
    "Ein anderes Ferrolyn-Programm synchronisiert gerade dieselben Daten. Bitte versuche es gleich noch einmal.");

// Unwraps a JSON string for comparison with a QString. get() throws when the value is null or a
// number, which fails the test at that point.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// Gives each test a temporary folder and an account name of its own. run() collects its outcomes
// in `seen`, which TearDown checks. Processes that a test starts with Ctl::start and reads with
// Ctl::finish bypass `seen`, so their output takes no part in that check.
class CtlAgainstStack : public ::testing::Test {
 protected:
  // A missing variable skips the test by default. With FERROLYN_REQUIRE_STACK=1 it is a failure,
  // so a run that must cover these tests can't pass by skipping them.
  void SetUp() override {
    if (const std::string missing = missingStack(); !missing.empty()) {
      if (qEnvironmentVariableIntValue("FERROLYN_REQUIRE_STACK") == 1) {
        GTEST_FAIL() << missing << " is not set, but FERROLYN_REQUIRE_STACK=1";
      }
      GTEST_SKIP() << missing << " is not set: the loopback stack is not running";
    }
  }

  // Also called after a skipped or failed test; `seen` is then empty or holds the outcomes up to
  // that point.
  void TearDown() override {
    for (const Outcome& outcome : seen) {
      EXPECT_FALSE(outcome.out.contains(QString::fromUtf8(kPassword))) << outcome.out.toStdString();
      EXPECT_FALSE(outcome.err.contains(QString::fromUtf8(kPassword))) << outcome.err.toStdString();
    }
  }

  // Runs a command and keeps its output for the password check.
  Outcome run(const Ctl& ctl, const QStringList& command, const QByteArray& input = {},
              const QProcessEnvironment& environment = {}) {
    seen.push_back(ctl.run(command, input, environment));
    // The caller gets a copy: a later push_back may move the vector's elements and would leave a
    // reference dangling.
    return seen.back();
  }
  // Puts --json ahead of the command, as a global option. Exactly one newline means one object on
  // one line, so extra text on stdout is reported here together with the output.
  Json runJson(const Ctl& ctl, const QStringList& command, int exitCode = 0) {
    const Outcome outcome = run(ctl, QStringList{QStringLiteral("--json")} + command);
    EXPECT_EQ(outcome.exitCode, exitCode) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out.count(u'\n'), 1) << outcome.out.toStdString();
    return outcome.json();
  }

  // Two names share no state on disk, so they act as two computers. Asking again for the same name
  // leads to the same data folder and home.
  Ctl machine(const QString& name) const {
    return Ctl(folder.file(name + QStringLiteral("/data")), folder.file(name + QStringLiteral("/home")));
  }

  // The password goes in as one line on standard input. A failed ASSERT leaves only this helper,
  // so the calling test carries on and may report follow-up failures.
  void registerAccount(const Ctl& ctl) {
    const Outcome registered = run(ctl, {"register", "--email", email, "--name", "Anna Test"}, kPassword + '\n');
    ASSERT_EQ(registered.exitCode, 0) << registered.err.toStdString();
    EXPECT_TRUE(registered.out.startsWith(QStringLiteral("Dein Ferrolyn Konto wurde erstellt."))) << registered.out.toStdString();
  }

  TempFolder folder;
  // Fixed for the length of a test, so that its machines sign in to one account. A test that needs
  // another account assigns a new value before it registers.
  QString email = uniqueEmail();
  std::vector<Outcome> seen;
};

// Follows one account through its whole life: two folders on the first machine, one on the second,
// files in both directions, then sign-out and removal of the folders.
TEST_F(CtlAgainstStack, TwoMachinesSyncTwoFoldersThroughTheCommandLine) {
  const Ctl first = machine(QStringLiteral("erste"));
  const QString belege = folder.file(QStringLiteral("erste/Belege"));
  const QString scans = folder.file(QStringLiteral("erste/Scans"));
  // "erste" has 5 bytes and "zweite" 6, which makes the 11 usedBytes expected further down.
  folder.write(QStringLiteral("erste/Belege/rechnung.txt"), "erste");
  folder.write(QStringLiteral("erste/Scans/2024/mai.txt"), "zweite");

  registerAccount(first);
  // Registering leaves the machine signed in, so it has to sign out before the login can show
  // anything.
  EXPECT_EQ(run(first, {"logout"}).out, QStringLiteral("Du wurdest abgemeldet.\n"));
  const Outcome login = run(first, {"login", "--email", email}, kPassword + '\n');
  EXPECT_EQ(login.exitCode, 0) << login.err.toStdString();
  EXPECT_EQ(login.out, QStringLiteral("Du bist eingeloggt.\n"));

  const Outcome added = run(first, {"add", belege});
  EXPECT_EQ(added.exitCode, 0) << added.err.toStdString();
  EXPECT_TRUE(added.out.startsWith(QStringLiteral("Ordner hinzugefügt: ") + belege + u'\n')) << added.out.toStdString();
  EXPECT_EQ(run(first, {"add", scans}).exitCode, 0);

  const Json folders = runJson(first, {"folders"});
  ASSERT_EQ(folders["folders"].size(), 2u);
  EXPECT_EQ(text(folders["folders"][0]["path"]), belege);
  // The first folder stands for the top of the cloud and the second for a prefix equal to its
  // folder name. So the cloud paths are rechnung.txt and Scans/2024/mai.txt, the layout the second
  // machine receives.
  EXPECT_EQ(folders["folders"][0]["cloudPrefix"], "");
  EXPECT_EQ(text(folders["folders"][1]["path"]), scans);
  EXPECT_EQ(folders["folders"][1]["cloudPrefix"], "Scans");
  EXPECT_TRUE(folders["folders"][1]["addedAt"].is_string());

  const Json synced = runJson(first, {"sync"});
  // Adding the folders has already sent both files, so this run uploads 0 and finds 2 in the
  // cloud.
  EXPECT_EQ(synced["lastResult"], (Json{{"localFiles", 2}, {"uploaded", 0}, {"downloaded", 0}, {"updatedFromCloud", 0}, {"cloudFiles", 2}}));
  EXPECT_EQ(synced["statusLabel"], "Aktuell");
  EXPECT_TRUE(synced["errorMessage"].is_null());

  // A new process: the counts of the last run and the usage.
  const Json status = runJson(first, {"status"});
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["account"], "Anna Test");
  EXPECT_EQ(status["statusLabel"], "Aktuell");
  EXPECT_EQ(status["lastResult"], synced["lastResult"]);
  EXPECT_EQ(status["lastSyncAt"], synced["lastSyncAt"]);
  EXPECT_TRUE(status["lastSyncAt"].is_string());
  EXPECT_EQ(status["usage"]["fileCount"], 2);
  EXPECT_EQ(status["usage"]["usedBytes"], 11);
  const Outcome statusText = run(first, {"status"});
  EXPECT_EQ(statusText.exitCode, 0);
  EXPECT_TRUE(statusText.out.startsWith(QStringLiteral("Konto: Anna Test\nStatus: Aktuell\n"))) << statusText.out.toStdString();
  EXPECT_TRUE(statusText.out.contains(QStringLiteral("Lokal erkannt: 2 Dateien"))) << statusText.out.toStdString();

  // The second machine signs in with the password in the environment and
  // takes the whole cloud into one folder; a file of its own goes back.
  const Ctl second = machine(QStringLiteral("zweite"));
  // Holds this one entry; Ctl::start lays it over the machine's own environment. The input stays
  // empty, so the password can only come from here.
  QProcessEnvironment withPassword;
  withPassword.insert(QStringLiteral("FERROLYN_PASSWORD"), QString::fromUtf8(kPassword));
  EXPECT_EQ(run(second, {"login", "--email", email}, {}, withPassword).exitCode, 0);
  EXPECT_EQ(run(second, {"add", folder.file(QStringLiteral("zweite/Alles"))}).exitCode, 0);
  // Read straight after add, with no sync in between: add has to finish its downloads before it
  // exits.
  EXPECT_EQ(folder.read(QStringLiteral("zweite/Alles/rechnung.txt")), "erste");
  EXPECT_EQ(folder.read(QStringLiteral("zweite/Alles/Scans/2024/mai.txt")), "zweite");
  folder.write(QStringLiteral("zweite/Alles/notiz.txt"), "dritte");
  EXPECT_EQ(runJson(second, {"sync"})["lastResult"]["uploaded"], 1);
  EXPECT_EQ(runJson(first, {"sync"})["lastResult"]["downloaded"], 1);
  // The path notiz.txt doesn't lie under Scans, so the file lands in the folder with the empty
  // prefix.
  EXPECT_EQ(folder.read(QStringLiteral("erste/Belege/notiz.txt")), "dritte");

  EXPECT_EQ(run(first, {"logout"}).exitCode, 0);
  const Outcome signedOut = run(first, {"status"});
  // Being signed out is a state to report, not a failure: status exits with 0, while sync and add
  // below exit with 1.
  EXPECT_EQ(signedOut.exitCode, 0);
  EXPECT_TRUE(signedOut.out.startsWith(QStringLiteral("Konto: Nicht angemeldet\nStatus: Nicht angemeldet\n")))
      << signedOut.out.toStdString();
  const Json signedOutJson = runJson(first, {"status"});
  EXPECT_EQ(signedOutJson["signedIn"], false);
  EXPECT_EQ(signedOutJson["statusLabel"], "Nicht angemeldet");
  EXPECT_EQ(signedOutJson["folders"].size(), 2u);  // kept for the next sign-in
  EXPECT_TRUE(signedOutJson["usage"].is_null());

  const Outcome notSignedIn = run(first, {"sync"});
  EXPECT_EQ(notSignedIn.exitCode, 1);
  EXPECT_EQ(notSignedIn.err, QStringLiteral("Bitte melde dich zuerst an.\n"));
  const Outcome addSignedOut = run(first, {"add", folder.file(QStringLiteral("erste/Neu"))});
  EXPECT_EQ(addSignedOut.exitCode, 1);
  EXPECT_EQ(addSignedOut.err, QStringLiteral("Bitte melde dich zuerst an.\n"));
  // A successful add creates a missing folder, as the other tests rely on. Here it must not exist,
  // so the sign-in check has to come before anything is created.
  EXPECT_FALSE(folder.exists(QStringLiteral("erste/Neu")));

  // Removing needs no sign-in; the folders' files stay where they are.
  const Outcome removed = run(first, {"remove", scans + u'/'});
  EXPECT_EQ(removed.exitCode, 0) << removed.err.toStdString();
  // The trailing slash in the argument doesn't keep it from matching the stored folder, and the
  // answer prints the path without it.
  EXPECT_TRUE(removed.out.startsWith(QStringLiteral("Ordner getrennt: ") + scans + u'\n')) << removed.out.toStdString();
  EXPECT_EQ(runJson(first, {"folders"})["folders"].size(), 1u);
  // The same path a second time is an error that names the path, not a silent success.
  const Outcome unknown = run(first, {"remove", scans});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, QStringLiteral("„") + scans + QStringLiteral("“ ist kein Sync-Ordner.\n"));
  // Without a path, remove disconnects every folder still listed, here only Belege.
  EXPECT_EQ(run(first, {"remove"}).out, QStringLiteral("Alle Ordner getrennt.\n"));
  EXPECT_TRUE(runJson(first, {"folders"})["folders"].empty());
  EXPECT_EQ(folder.read(QStringLiteral("erste/Scans/2024/mai.txt")), "zweite");
}

// The message appears in one place only: plain mode writes it to stderr and leaves stdout empty,
// --json puts it into the object and leaves stderr empty.
TEST_F(CtlAgainstStack, AWrongPasswordFailsWithTheAppsText) {
  const Ctl ctl = machine(QStringLiteral("konto"));
  registerAccount(ctl);
  run(ctl, {"logout"});

  const Outcome wrong = run(ctl, {"login", "--email", email}, "falsch-falsch\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err, QStringLiteral("E-Mail oder Passwort ist falsch.\n"));
  EXPECT_EQ(wrong.out, QString());

  const Outcome wrongJson = run(ctl, {"--json", "login", "--email", email}, "falsch-falsch\n");
  EXPECT_EQ(wrongJson.exitCode, 1);
  EXPECT_EQ(wrongJson.json()["errorMessage"], "E-Mail oder Passwort ist falsch.");
  EXPECT_EQ(wrongJson.json()["signedIn"], false);
  EXPECT_EQ(wrongJson.err, QString());

  const Outcome reset = run(ctl, {"reset-password", "--email", email});
  EXPECT_EQ(reset.exitCode, 0) << reset.err.toStdString();
  // The wording is conditional, so the answer doesn't confirm that the address has an account.
  EXPECT_EQ(reset.out,
            QStringLiteral("Wenn die Adresse bei Ferrolyn registriert ist, wurde eine Passwort-E-Mail versendet.\n"));

  // A password in the arguments is refused before anything happens.
  const Outcome inArguments = run(ctl, {"login", "--email", email, "--password", QString::fromUtf8(kPassword)});
  // 2 stands for a command line that is refused, as against 1 for a command that ran and failed.
  EXPECT_EQ(inArguments.exitCode, 2);
  EXPECT_EQ(runJson(ctl, {"status"})["signedIn"], false);
}

// Whether the process holds a flock on the file, as /proc/locks lists it.
bool holdsLock(qint64 pid, const QString& path) {
  struct stat status {};
  // The lock file may not exist yet when the process has just started. That counts as "not held",
  // so callers can poll from the first moment.
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return false;
  QFile locks(QStringLiteral("/proc/locks"));
  if (!locks.open(QIODevice::ReadOnly)) return false;
  // A line names the file as major:minor:inode, followed by a space. The colon and the space fence
  // the number in: inode 42 gives ":42 ", which matches neither 142 nor 421. The owner below is
  // fenced by spaces for the same reason.
  const QByteArray inode = ':' + QByteArray::number(static_cast<qulonglong>(status.st_ino)) + ' ';
  const QByteArray owner = ' ' + QByteArray::number(pid) + ' ';
  for (const QByteArray& line : locks.readAll().split('\n')) {
    if (line.contains("FLOCK") && line.contains(owner) && line.contains(inode)) return true;
  }
  return false;
}

// Whether process `pid` has the file at `path` open: its step (hash, then
// upload) is in hand.
bool hasOpen(qint64 pid, const QString& path) {
  // Each entry here is a link named after a descriptor and pointing at the open file. For a
  // process that has ended there is no such folder, so the list is empty and the result false.
  const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
  // The links hold resolved paths. Without the canonical form, a temporary folder reached through
  // a symbolic link would never match.
  const QString wanted = QFileInfo(path).canonicalFilePath();
  for (const QFileInfo& descriptor : descriptors.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
    if (descriptor.symLinkTarget() == wanted) return true;
  }
  return false;
}

// One process holds the lock during a long upload while a second one is turned away; then the test
// holds the lock itself. The last sync shows that the refusals changed nothing: one file, nothing
// left to send.
TEST_F(CtlAgainstStack, ASecondSyncOnTheSameDataIsRefusedWhileOneRuns) {
  const Ctl ctl = machine(QStringLiteral("maschine"));
  registerAccount(ctl);
  const QString root = folder.file(QStringLiteral("Ordner"));
  ASSERT_EQ(run(ctl, {"add", root}).exitCode, 0);
  // Big enough that the upload still runs when the second process gets going.
  {
    QFile big(folder.file(QStringLiteral("Ordner/gross.bin")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Sets the length without writing any data, so the 256 MiB are there quickly and read as
    // zeros.
    ASSERT_TRUE(big.resize(256 * 1024 * 1024));
  }

  QProcess running;
  ctl.start(running, {"--json", "sync"});
  const QString lockFile = ctl.dataDir() + u'/' + QString::fromLatin1(SyncLock::kFileName);
  // Waits up to 3000 steps of 10 ms, about 30 s. It has to wait for the lock and not just for the
  // process, or the second sync could take the lock first.
  for (int i = 0; i < 3000 && !holdsLock(running.processId(), lockFile); ++i) QThread::msleep(10);
  ASSERT_TRUE(holdsLock(running.processId(), lockFile)) << "the first sync never started its run";

  const Outcome refused = run(ctl, {"sync"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, kSyncingElsewhere + u'\n');

  // The refused process must not disturb the one at work, which still ends with 0 and its upload
  // done.
  const Outcome first = Ctl::finish(running);
  EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
  EXPECT_EQ(first.json()["lastResult"]["uploaded"], 1);

  // The desktop app takes the same lock; the command line gives way to it.
  {
    // Lives in this block only: the lock has to be free again for the sync after it, which expects
    // exit code 0.
    const std::optional<SyncLock> app = SyncLock::tryAcquire(ctl.dataDir());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(runJson(ctl, {"sync"}, 1)["errorMessage"], kSyncingElsewhere.toStdString());
  }
  const Json afterwards = runJson(ctl, {"sync"});
  EXPECT_EQ(afterwards["lastResult"], (Json{{"localFiles", 1}, {"uploaded", 0}, {"downloaded", 0}, {"updatedFromCloud", 0}, {"cloudFiles", 1}}));
}

// Signals the child only while it runs: kill() with pid 0 would signal the
// whole process group, the test runner included.
void signalChild(const QProcess& process, int signal) {
  const qint64 pid = process.processId();
  // Leaves only this helper. The calling test goes on to Ctl::finish, which copes with a process
  // that has already ended.
  ASSERT_GT(pid, 0) << "the process has already ended";
  ::kill(static_cast<pid_t>(pid), signal);
}

// Signals watch twice, first while it waits between runs and then during uploads. Two ordinary
// syncs afterwards tell how far the broken-off run got and that nothing is missing in the end.
TEST_F(CtlAgainstStack, WatchStopsCleanlyOnSigintAndSigterm) {
  const Ctl ctl = machine(QStringLiteral("dienst"));
  registerAccount(ctl);
  const QString root = folder.file(QStringLiteral("Ordner"));
  ASSERT_EQ(run(ctl, {"add", root}).exitCode, 0);

  // Idle between runs: the signal ends it at once.
  QProcess idle;
  ctl.start(idle, {"watch"});
  // Output comes in pieces, so it is gathered until the word is complete. The 30 s apply to each
  // wait for more, and the loop also ends when the process does.
  QByteArray printed;
  while (!printed.contains("Aktuell") && idle.waitForReadyRead(30'000)) printed += idle.readAllStandardOutput();
  ASSERT_TRUE(printed.contains("Aktuell")) << printed.toStdString();
  signalChild(idle, SIGINT);
  const Outcome stoppedIdle = Ctl::finish(idle);
  EXPECT_EQ(stoppedIdle.exitCode, 0) << stoppedIdle.err.toStdString();

  // In the middle of a run: the run stops at once, the rest is left for
  // the next run, and nothing half done is kept.
  constexpr int kFiles = 24;
  // 24 files of 16 MiB, 384 MiB together: enough work that the signal can arrive before the run is
  // through.
  for (int i = 0; i < kFiles; ++i) {
    QFile file(folder.file(QStringLiteral("Ordner/teil-%1.bin").arg(i, 2, 10, QLatin1Char('0'))));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(16 * 1024 * 1024));
  }
  QProcess busy;
  ctl.start(busy, {"--json", "watch"});
  const QString lockFile = ctl.dataDir() + u'/' + QString::fromLatin1(SyncLock::kFileName);
  for (int i = 0; i < 3000 && !holdsLock(busy.processId(), lockFile); ++i) QThread::msleep(10);
  ASSERT_TRUE(holdsLock(busy.processId(), lockFile)) << "watch never started its run";
  // The lock only shows that the run has begun; the pause lets it get on with its work before the
  // signal.
  QThread::msleep(300);
  signalChild(busy, SIGTERM);
  const Outcome stoppedBusy = Ctl::finish(busy);
  // watch ends with 0 on SIGTERM, whereas a stopped sync exits with 143.
  EXPECT_EQ(stoppedBusy.exitCode, 0) << stoppedBusy.err.toStdString();
  // The run ended before the program did, by the user's wish: no error.
  EXPECT_EQ(stoppedBusy.json()["statusLabel"], "Angehalten");
  EXPECT_TRUE(stoppedBusy.json()["errorMessage"].is_null());

  // The cloud holds the files the stopped run finished, each complete.
  const Json next = runJson(ctl, {"sync"});
  // cloudFiles is the count from before this run's own uploads, so it shows what the stopped run
  // achieved. How many that is depends on timing, hence only an upper bound; the second sync then
  // has to see all 24.
  EXPECT_LT(next["lastResult"]["cloudFiles"], kFiles) << "watch finished the whole run instead of stopping";
  EXPECT_EQ(next["lastResult"]["localFiles"], kFiles);
  EXPECT_TRUE(next["errorMessage"].is_null());
  const Json settled = runJson(ctl, {"sync"});
  EXPECT_EQ(settled["lastResult"]["cloudFiles"], kFiles);
  EXPECT_EQ(settled["lastResult"]["uploaded"], 0);
  // 24 × 16 MiB are 402,653,184 bytes. The exact match leaves no room for a partial or doubled
  // file.
  EXPECT_EQ(settled["usage"]["usedBytes"], std::int64_t{kFiles} * 16 * 1024 * 1024);
}

TEST_F(CtlAgainstStack, WatchUploadsASavedFileWithoutWaitingForTheTimer) {
  const Ctl ctl = machine(QStringLiteral("sofort"));
  registerAccount(ctl);
  const QString root = folder.file(QStringLiteral("Ordner"));
  ASSERT_EQ(run(ctl, {"add", root}).exitCode, 0);

  QProcess watch;
  ctl.start(watch, {"watch"});
  // The run at the start has ended: it cannot take the file along.
  QByteArray printed;
  // "Aktuell" counts only after "Synchronisiert gerade". The add before has already synced, so an
  // "Aktuell" may be printed before the first run even starts.
  const auto startRunEnded = [&] {
    const qsizetype running = printed.indexOf("Synchronisiert gerade");
    return running >= 0 && printed.indexOf("Aktuell", running) >= 0;
  };
  while (!startRunEnded() && watch.waitForReadyRead(30'000)) printed += watch.readAllStandardOutput();
  ASSERT_TRUE(startRunEnded()) << printed.toStdString();
  // Drops the first run's output, so that the search below sees only what follows the new file.
  printed.clear();

  // Well under the timer's 120 s: only the watch can have started the run.
  folder.write(QStringLiteral("Ordner/neu.txt"), "gespeichert");
  while (!printed.contains("Hochgeladen: 1") && watch.waitForReadyRead(60'000)) printed += watch.readAllStandardOutput();
  EXPECT_TRUE(printed.contains("Hochgeladen: 1")) << printed.toStdString();
  signalChild(watch, SIGINT);
  EXPECT_EQ(Ctl::finish(watch).exitCode, 0);

  const Json status = runJson(ctl, {"status"});
  EXPECT_EQ(status["usage"]["fileCount"], 1);
  EXPECT_EQ(status["unwatchedFolders"], Json::array());
}

// All the data is in one file, so there is no gap between files to stop at: the upload itself has
// to be broken off.
TEST_F(CtlAgainstStack, WatchAbandonsTheFileInHandOnTheFirstSignal) {
  const Ctl ctl = machine(QStringLiteral("gross"));
  registerAccount(ctl);
  ASSERT_EQ(run(ctl, {"add", folder.file(QStringLiteral("Ordner"))}).exitCode, 0);
  {
    // Seconds of upload: longer than the waits below.
    QFile big(folder.file(QStringLiteral("Ordner/gross.bin")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(512 * 1024 * 1024));
  }
  QProcess watch;
  ctl.start(watch, {"watch"});
  const QString big = folder.file(QStringLiteral("Ordner/gross.bin"));
  // Stricter than waiting for the lock: an open descriptor means that the run has reached this
  // very file.
  for (int i = 0; i < 3000 && !hasOpen(watch.processId(), big); ++i) QThread::msleep(10);
  ASSERT_TRUE(hasOpen(watch.processId(), big)) << "watch never took the file in hand";

  signalChild(watch, SIGTERM);
  EXPECT_EQ(Ctl::finish(watch).exitCode, 0);

  // Nothing of the abandoned upload counts: the next run sends it whole.
  const Json next = runJson(ctl, {"sync"});
  EXPECT_TRUE(next["errorMessage"].is_null());
  // This would be 0 if watch had still completed the upload, so it also shows that the signal came
  // in time.
  EXPECT_EQ(next["lastResult"]["uploaded"], 1);
  const Json settled = runJson(ctl, {"sync"});
  EXPECT_EQ(settled["lastResult"]["cloudFiles"], 1);
  EXPECT_EQ(settled["lastResult"]["uploaded"], 0);
}

// Stops sync at a fixed point instead of after a guessed delay. The proxy holds back one answer,
// the hook reports it, the signal follows, and the next sync shows what was kept.
TEST_F(CtlAgainstStack, SyncStoppedBySignalSavesWhatCompletedAndGivesTheLockBack) {
  // The exit codes follow the shell convention of 128 plus the signal number: SIGTERM is 15 and
  // gives 143, SIGINT is 2 and gives 130.
  struct Case {
    int signal;
    int exitCode;
  };
  for (const Case& c : {Case{SIGTERM, 143}, Case{SIGINT, 130}}) {
    const Ctl ctl = machine(QStringLiteral("signal-%1").arg(c.signal));
    // A new account for each round, besides its own machine and folder; otherwise the second round
    // would find the first one's files in the cloud and its counts would be off.
    email = uniqueEmail();
    registerAccount(ctl);
    const QString root = folder.file(QStringLiteral("Ordner-%1").arg(c.signal));
    ASSERT_EQ(run(ctl, {"add", root}).exitCode, 0);
    for (int i = 1; i <= 5; ++i) {
      QFile file(root + QStringLiteral("/datei-%1.txt").arg(i));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("Inhalt") == 6);
    }

    // The third confirmation never comes: the run stands there until the signal.
    FaultProxy proxy(qEnvironmentVariable("FERROLYN_API_BASE_URL").toStdString());
    // Set by the hook while this thread sleeps in the polling loop, so two threads use it.
    std::atomic<bool> standing{false};
    // The 2 lets two matching requests pass, and the 1 applies the fault once, to the third.
    proxy.add(FaultRule{"POST", "/api/cloud/upload-complete", Fault::stallBeforeAnswer(), 2, 1,
                        [&standing] { standing = true; }});
    QProcessEnvironment throughProxy;
    // Only this process goes through the proxy; the other commands keep the machine's environment
    // and reach the service directly.
    throughProxy.insert(QStringLiteral("FERROLYN_API_BASE_URL"), QString::fromStdString(proxy.url()));
    // An hour of allowed silence, so that the client's own limit can't end the stalled request
    // before the signal does.
    throughProxy.insert(QStringLiteral("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS"), QStringLiteral("3600"));
    QProcess running;
    ctl.start(running, {"sync"}, {}, throughProxy);
    // Up to about 60 s, but a process that ends early stops the wait, and the assertion below then
    // fails without further delay.
    for (int i = 0; i < 6000 && !standing && running.state() != QProcess::NotRunning; ++i) QThread::msleep(10);
    ASSERT_TRUE(standing) << "the run never reached the third confirmation";
    signalChild(running, c.signal);
    const Outcome stopped = Ctl::finish(running);
    // Cleared only after the process has ended, so the stall lasts through the whole stop.
    proxy.clear();
    EXPECT_EQ(stopped.exitCode, c.exitCode) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.out.contains(QStringLiteral("Status: Angehalten"))) << stopped.out.toStdString();
    // A stop on request is no error: stderr stays empty although the exit code isn't 0.
    EXPECT_TRUE(stopped.err.isEmpty()) << stopped.err.toStdString();

    // The lock is free and the confirmed files are not sent again: at
    // least the first two, and any other transfer that completed beside
    // the stalled one.
    const Json next = runJson(ctl, {"sync"});
    // Counted before this run's uploads, so it is what the stopped run got confirmed.
    const int confirmed = next["lastResult"]["cloudFiles"].get<int>();
    EXPECT_GE(confirmed, 2);
    EXPECT_LT(confirmed, 5) << "the stalled confirmation never came";
    // With 2 files confirmed, 3 are left to send; with 3 confirmed, 2. A confirmed file sent again
    // would make the number too high.
    EXPECT_EQ(next["lastResult"]["uploaded"].get<int>(), 5 - confirmed);
  }
}

}  // namespace
