/*
 * Tests the built and the installed desktop program from outside, as child processes judged by
 * exit code, standard error and the files they leave. Tests that need a window go through
 * runUntilShownThenTerminate(), which ends the program itself; those about refusals, the run
 * script and a second instance drive QProcess directly. Temporary folders stand in for the home,
 * the build folder and the install prefix, so no run touches the user's own data. Paths come from
 * FERROLYN_ macros that the build must define.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include "program_run.h"
#include "screens/root_view.h"
#include "support/temp_folder.h"

namespace {

const QString kBuiltProgram = QStringLiteral(FERROLYN_PROGRAM);

// The program is ended by SIGTERM here, so the exit code of 0 shows that it turns the signal into
// an orderly end; dying from the signal would make exitedNormally false.
TEST(Program, ShowsTheRootViewAndEndsWithSuccessWhenItsWindowCloses) {
  TempFolder home;
  const ProgramEnd end = runUntilShownThenTerminate(kBuiltProgram, isolatedEnvironment(home));
  EXPECT_TRUE(end.shownRootView) << end.errorOutput.toStdString();
  EXPECT_TRUE(end.exitedNormally);
  EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
  // The program's own failure reports start with this prefix, as the next test expects, so its
  // absence means that start-up had nothing to complain about.
  EXPECT_FALSE(end.errorOutput.contains(QLatin1String("Ferrolyn:"))) << end.errorOutput.toStdString();
}

// The exit code must stay 1 even though the error window is closed by the same SIGTERM that gives
// 0 after a successful start.
TEST(Program, AStartThatCannotReachTheServiceSafelyEndsWithTheReason) {
  TempFolder home;
  QProcessEnvironment environment = isolatedEnvironment(home);
  // Plain HTTP to another machine would carry tokens in the clear.
  environment.insert(QStringLiteral("FERROLYN_API_BASE_URL"), QStringLiteral("http://ferrolyn.example"));
  const ProgramEnd end = runUntilShownThenTerminate(kBuiltProgram, environment);
  EXPECT_FALSE(end.shownRootView);
  EXPECT_TRUE(end.exitedNormally);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_TRUE(end.errorOutput.contains(QStringLiteral("Ferrolyn: Die Dienstadresse „http://ferrolyn.example“ ist nicht verwendbar")))
      << end.errorOutput.toStdString();
  // Its standard error is no terminal here: the reason also came up in a window.
  EXPECT_TRUE(end.shownStartupError);
}

// Runs the script with an environment that names no display and no Qt platform. It must stop with
// exit code 2 and a hint that can be copied, and leave the build folder as empty as it was made.
TEST(RunCommand, WithoutADisplaySaysHowToRunUnderXvfbBeforeBuildingAnything) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // QT_QPA_PLATFORM goes too, so that a platform chosen for the test run itself does not reach the
  // script.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QString::fromLatin1(name));
  // Were it to build, it would do so here, where nothing exists.
  TempFolder build;
  environment.insert(QStringLiteral("FERROLYN_RUN_BUILD_DIR"), build.path());
  QProcess run;
  run.setProcessEnvironment(environment);
  run.start(QStringLiteral(FERROLYN_SOURCE_DIR "/scripts/run"), {});
  ASSERT_TRUE(run.waitForFinished(30000));
  const QString said = QString::fromLocal8Bit(run.readAllStandardError());
  EXPECT_EQ(run.exitCode(), 2) << said.toStdString();
  EXPECT_TRUE(said.contains(QLatin1String("xvfb-run -a"))) << said.toStdString();
  EXPECT_TRUE(QDir(build.path()).isEmpty());
}

// A file that cannot be opened gives an empty string, so the expectations on its content fail and
// the test goes on.
QString readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Installs both components from the finished build tree into an empty prefix, checks the files
// there, then looks at how the libraries resolve and finally starts the installed copy. The
// install steps use ASSERT because nothing after them means anything without the files.
TEST(InstalledProgram, RunsFromAnyPrefixWithItsLauncherEntryAndIcon) {
  TempFolder prefix;
  // The desktop stands on the command line's core library.
  for (const QString component : {QStringLiteral("cli"), QStringLiteral("desktop")}) {
    QProcess install;
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(FERROLYN_BUILD_DIR),
                                            QStringLiteral("--prefix"), prefix.path(), QStringLiteral("--component"),
                                            component});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
  }

  const QString program = prefix.file(QStringLiteral(FERROLYN_INSTALL_BINDIR "/Ferrolyn"));
  const QString data = prefix.file(QStringLiteral(FERROLYN_INSTALL_DATADIR));
  EXPECT_TRUE(QFileInfo(program).isExecutable());
  for (const char* library : {"/libferrolyn_ui.so.1", "/libferrolyn_core.so.1"}) {
    EXPECT_TRUE(QFileInfo::exists(prefix.file(QStringLiteral(FERROLYN_INSTALL_LIBDIR) + QLatin1String(library))))
        << library;
  }
  EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/icons/hicolor/scalable/apps/ferrolyn.svg")));
  const QString entry = readText(data + QStringLiteral("/applications/ferrolyn.desktop"));
  // The entry must hold the absolute path under the chosen prefix: with the prefix /tmp/p and the
  // binary folder bin, the whole line reads Exec="/tmp/p/bin/Ferrolyn". The quotes keep a path
  // with spaces in one piece, and the line breaks on both sides rule out a match inside a longer
  // line.
  EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"%1\"\n").arg(program))) << entry.toStdString();
  EXPECT_TRUE(entry.contains(QLatin1String("\nIcon=ferrolyn\n"))) << entry.toStdString();

  // The program finds the installed library through its own search path,
  // not the build tree's.
  TempFolder home;
  QProcessEnvironment environment = isolatedEnvironment(home);
  // The loader would search an inherited LD_LIBRARY_PATH as well, and could find the libraries
  // there even if the program had no usable search path of its own.
  environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
  QProcess linker;
  linker.setProcessEnvironment(environment);
  linker.start(QStringLiteral("ldd"), {program});
  ASSERT_TRUE(linker.waitForFinished(30000));
  const QString libraries = QString::fromLocal8Bit(linker.readAllStandardOutput());
  for (const char* library : {"libferrolyn_ui.so.1", "libferrolyn_core.so.1"}) {
    // ldd prints a line such as "libferrolyn_ui.so.1 => /tmp/p/lib/libferrolyn_ui.so.1", so the
    // pattern becomes "libferrolyn_ui.so.1 => /tmp/p/". The closing slash keeps /tmp/p from
    // matching /tmp/p2. Both spellings of the prefix count, since the temporary folder may be
    // reached through a symbolic link.
    const QString found = QLatin1String(library) + QStringLiteral(" => %1/");
    EXPECT_TRUE(libraries.contains(found.arg(QDir(prefix.path()).canonicalPath())) ||
                libraries.contains(found.arg(prefix.path())))
        << libraries.toStdString();
  }

  const ProgramEnd end = runUntilShownThenTerminate(program, environment);
  EXPECT_TRUE(end.shownRootView) << end.errorOutput.toStdString();
  EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

}  // namespace

namespace {

TEST(Program, RefusesEveryArgumentButBackgroundBeforeOpeningAWindow) {
  TempFolder home;
  QProcessEnvironment environment = isolatedEnvironment(home);
  // A program that went on to open a window would fail here for want of a display.
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // An unknown option, the accepted option followed by an extra word, an option that Qt itself
  // would understand, and the customary help option: all four must end in the same usage text and
  // exit code 2.
  const std::vector<QStringList> refused = {
      {QStringLiteral("--foreground")},
      {QStringLiteral("--background"), QStringLiteral("geheim-123")},
      {QStringLiteral("-platform"), QStringLiteral("offscreen")},
      {QStringLiteral("--help")},
  };
  for (const QStringList& arguments : refused) {
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kBuiltProgram, arguments);
    ASSERT_TRUE(program.waitForFinished(30000));
    const QString said = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 2) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Aufruf: Ferrolyn [--background]"))) << said.toStdString();
    // The usage text must not repeat what was typed, since an argument may be a secret.
    EXPECT_FALSE(said.contains(QStringLiteral("geheim"))) << said.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
  }
}

// The first instance stays alive in the background while a second one starts over the same
// folders, and then another with its own data folder. Both programs share one environment, so that
// whatever they use to find each other is the same for both.
TEST(Program, ASecondStartOverTheSameDataLeavesItToTheFirstAndEnds) {
  TempFolder home;
  QProcessEnvironment environment = isolatedEnvironment(home);
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("run")));
  QDir().mkpath(home.file(QStringLiteral("run")));
  // The XDG base directory rules ask for a runtime folder that its owner alone can enter, mode
  // 0700.
  QFile::setPermissions(home.file(QStringLiteral("run")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Set by hand because these two processes do not go through runUntilShownThenTerminate(), which
  // would add it.
  environment.insert(QStringLiteral("QML_IMPORT_TRACE"), QStringLiteral("1"));
  const QString rootView = ferrolynRootViewUrl().toString();

  QProcess first;
  first.setProcessEnvironment(environment);
  first.start(kBuiltProgram, {QStringLiteral("--background")});
  QString firstSaid;
  const QDeadlineTimer shown(60000);
  while (!firstSaid.contains(rootView) && first.state() != QProcess::NotRunning && !shown.hasExpired()) {
    first.waitForReadyRead(200);
    firstSaid += QString::fromLocal8Bit(first.readAllStandardError());
  }
  // The second start has to wait for this, or it could overtake the first and become the instance
  // that owns the data.
  ASSERT_TRUE(firstSaid.contains(rootView)) << firstSaid.toStdString();

  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(kBuiltProgram, {});
  ASSERT_TRUE(second.waitForFinished(30000));
  const QString secondSaid = QString::fromLocal8Bit(second.readAllStandardError());
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << secondSaid.toStdString();
  EXPECT_FALSE(secondSaid.contains(rootView)) << "a second window over the same data";
  EXPECT_EQ(first.state(), QProcess::Running);

  // Another data folder is another program.
  QProcessEnvironment otherData = environment;
  otherData.insert(QStringLiteral("FERROLYN_DATA_DIR"), home.file(QStringLiteral("data/andere")));
  const ProgramEnd other = runUntilShownThenTerminate(kBuiltProgram, otherData);
  EXPECT_TRUE(other.shownRootView) << other.errorOutput.toStdString();

  first.terminate();
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

}  // namespace
