#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "program_run.h"
#include "support/temp_folder.h"

namespace {

const QString kBuiltProgram = QStringLiteral(FERROLYN_PROGRAM);

TEST(Program, ShowsTheRootViewAndEndsWithSuccessWhenItsWindowCloses) {
  TempFolder home;
  const ProgramEnd end = runUntilShownThenTerminate(kBuiltProgram, isolatedEnvironment(home));
  EXPECT_TRUE(end.shownRootView) << end.errorOutput.toStdString();
  EXPECT_TRUE(end.exitedNormally);
  EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
  EXPECT_FALSE(end.errorOutput.contains(QLatin1String("Ferrolyn:"))) << end.errorOutput.toStdString();
}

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

TEST(RunCommand, WithoutADisplaySaysHowToRunUnderXvfbBeforeBuildingAnything) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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

QString readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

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
  EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"%1\"\n").arg(program))) << entry.toStdString();
  EXPECT_TRUE(entry.contains(QLatin1String("\nIcon=ferrolyn\n"))) << entry.toStdString();

  // The program finds the installed library through its own search path,
  // not the build tree's.
  TempFolder home;
  QProcessEnvironment environment = isolatedEnvironment(home);
  environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
  QProcess linker;
  linker.setProcessEnvironment(environment);
  linker.start(QStringLiteral("ldd"), {program});
  ASSERT_TRUE(linker.waitForFinished(30000));
  const QString libraries = QString::fromLocal8Bit(linker.readAllStandardOutput());
  for (const char* library : {"libferrolyn_ui.so.1", "libferrolyn_core.so.1"}) {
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
