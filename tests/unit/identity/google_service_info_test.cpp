/*
 * Checks how a property list becomes named values, how a failed read or lookup is worded, and
 * which file is picked for a given environment. The parsing test works on an in-memory document,
 * while the failure and lookup tests write small files into a temporary folder. Expected
 * exceptions pass through one helper that turns them into text, so a test can look for the parts a
 * user needs to see. Lookup tests build their own environment and place files under it, so the
 * result depends on which files exist and which variables are set.
 */
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "platform/identity/google_service_info.h"
#include "support/temp_folder.h"

namespace {

// Shared by the parsing and lookup tests. The blanks around the project id, the INNER key inside a
// nested dictionary and the missing REVERSED_CLIENT_ID are deliberate inputs; tidying them up
// would weaken the assertions that use them.
const QByteArray kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>API_KEY</key>
	<string>key-123</string>
	<key>NESTED</key>
	<dict><key>INNER</key><string>hidden</string></dict>
	<key>LIST</key>
	<array><string>a</string><string>b</string></array>
	<key>PROJECT_ID</key>
	<string> demo-ferrolyn </string>
	<key>IS_SIGNIN_ENABLED</key>
	<true/>
	<key>IS_ADS_ENABLED</key>
	<false/>
	<key>PLIST_VERSION</key>
	<integer>1</integer>
	<key>CLIENT_ID</key>
	<string>123-abc.apps.googleusercontent.com</string>
</dict>
</plist>
)";

// Runs the action and returns the message of the expected exception. Any other exception type
// escapes and fails the test by itself. If nothing is thrown, a failure is recorded and an empty
// string comes back, so the caller's contains checks fail too.
QString failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const GoogleServiceInfoError& error) {
    return QString::fromUtf8(error.what());
  }
  ADD_FAILURE() << "no GoogleServiceInfoError";
  return {};
}

TEST(GoogleServiceInfoTest, ReadsValuesByNameAndSkipsNestedOnes) {
  const GoogleServiceInfo info = GoogleServiceInfo::parse(kPlist);
  EXPECT_EQ(info.apiKey(), QStringLiteral("key-123"));
  // The document holds " demo-ferrolyn " with a blank on both sides, so this also proves that
  // string values are trimmed.
  EXPECT_EQ(info.projectId(), QStringLiteral("demo-ferrolyn"));
  EXPECT_EQ(info.value(QStringLiteral("CLIENT_ID")), QStringLiteral("123-abc.apps.googleusercontent.com"));
  // A plist boolean is an empty element, so the text "true" has to come from the element's name,
  // not its content.
  EXPECT_EQ(info.value(QStringLiteral("IS_SIGNIN_ENABLED")), QStringLiteral("true"));
  EXPECT_EQ(info.value(QStringLiteral("IS_ADS_ENABLED")), QStringLiteral("false"));
  EXPECT_EQ(info.value(QStringLiteral("PLIST_VERSION")), QStringLiteral("1"));
  // NESTED is present but holds a dictionary; a container reads the same as an absent key.
  EXPECT_EQ(info.value(QStringLiteral("NESTED")), std::nullopt);
  EXPECT_EQ(info.value(QStringLiteral("INNER")), std::nullopt) << "a nested key must not become a top-level value";
  EXPECT_EQ(info.value(QStringLiteral("LIST")), std::nullopt);
  EXPECT_EQ(info.value(QStringLiteral("REVERSED_CLIENT_ID")), std::nullopt);
}

TEST(GoogleServiceInfoTest, EveryFailureNamesTheFile) {
  TempFolder folder;
  const QString missing = folder.file(QStringLiteral("nowhere/GoogleService-Info.plist"));
  const QString noKey = folder.write(QStringLiteral("no-key.plist"),
                                     "<plist><dict><key>PROJECT_ID</key><string>p</string></dict></plist>");
  // The value is a single blank, which trims to nothing and must count as missing. The file has no
  // PROJECT_ID either, so it serves two cases below.
  const QString emptyKey = folder.write(QStringLiteral("empty-key.plist"),
                                        "<plist><dict><key>API_KEY</key><string> </string></dict></plist>");
  const QString broken = folder.write(QStringLiteral("broken.plist"), "<plist><dict><key>API_KEY</key><string>x");
  const QString notPlist = folder.write(QStringLiteral("other.plist"), "<html></html>");

  // Reading and the accessor call sit in the same lambda, so a throw from either one satisfies the
  // case. The lambdas capture the paths by reference and must run before this test returns.
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"missing file", [&] { GoogleServiceInfo::read(missing); }},
      {"no API_KEY", [&] { GoogleServiceInfo::read(noKey).apiKey(); }},
      {"blank API_KEY", [&] { GoogleServiceInfo::read(emptyKey).apiKey(); }},
      {"no PROJECT_ID", [&] { GoogleServiceInfo::read(emptyKey).projectId(); }},
      {"truncated XML", [&] { GoogleServiceInfo::read(broken); }},
      {"not a property list", [&] { GoogleServiceInfo::read(notPlist); }},
  };
  for (const auto& [name, action] : cases) {
    // The fixed name is expected even when the file on disk is called something else, such as
    // no-key.plist. For the missing file the path itself already contains that name.
    EXPECT_TRUE(failureText(action).contains(QStringLiteral("GoogleService-Info.plist"))) << name;
  }
  EXPECT_TRUE(failureText([&] { GoogleServiceInfo::read(noKey).apiKey(); }).contains(QStringLiteral("API_KEY")));
}

class GoogleServiceInfoLocateTest : public ::testing::Test {
 protected:
  // Starts from an empty environment, so the real HOME of the machine running the tests has no
  // influence. HOME and XDG_CONFIG_HOME point to different subfolders, which lets a test tell
  // which one was used.
  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), folder.file(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.file(QStringLiteral("config")));
    return env;
  }
  TempFolder folder;
};

TEST_F(GoogleServiceInfoLocateTest, ConfiguredPathWinsAndMustExist) {
  // A valid file exists at both the configured and the default place, so equality below proves
  // precedence and not just that something was found.
  const QString configured = folder.write(QStringLiteral("custom/Info.plist"), kPlist);
  folder.write(QStringLiteral("config/ferrolyn/GoogleService-Info.plist"), kPlist);
  QProcessEnvironment env = environment();
  env.insert(QStringLiteral("FERROLYN_GOOGLE_SERVICE_INFO"), configured);
  EXPECT_EQ(GoogleServiceInfo::locate(env), configured);

  // Insert replaces the earlier value. The default file is still there, so the expected failure
  // shows that a wrong setting is reported and not papered over by a fallback.
  env.insert(QStringLiteral("FERROLYN_GOOGLE_SERVICE_INFO"), folder.file(QStringLiteral("custom/gone.plist")));
  const QString text = failureText([&] { GoogleServiceInfo::locate(env); });
  EXPECT_TRUE(text.contains(QStringLiteral("GoogleService-Info.plist"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("gone.plist"))) << text.toStdString();
}

TEST_F(GoogleServiceInfoLocateTest, FindsTheFileInTheUserConfigFolder) {
  const QString expected = folder.write(QStringLiteral("config/ferrolyn/GoogleService-Info.plist"), kPlist);
  EXPECT_EQ(GoogleServiceInfo::locate(environment()), expected);

  // The file under config/ still exists, so the result must come from HOME/.config once the XDG
  // variable is gone.
  QProcessEnvironment withoutXdg = environment();
  withoutXdg.remove(QStringLiteral("XDG_CONFIG_HOME"));
  const QString inHome = folder.write(QStringLiteral("home/.config/ferrolyn/GoogleService-Info.plist"), kPlist);
  EXPECT_EQ(GoogleServiceInfo::locate(withoutXdg), inHome);
}

TEST_F(GoogleServiceInfoLocateTest, NothingFoundNamesTheFileAndThePlacesLookedIn) {
  // This test writes no file, so both folders named by the environment lack one.
  const QString text = failureText([&] { GoogleServiceInfo::locate(environment()); });
  EXPECT_TRUE(text.contains(QStringLiteral("GoogleService-Info.plist"))) << text.toStdString();
  EXPECT_TRUE(text.contains(folder.file(QStringLiteral("config/ferrolyn")))) << text.toStdString();
}

}  // namespace
