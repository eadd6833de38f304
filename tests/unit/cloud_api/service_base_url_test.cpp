/*
 * Checks which service addresses are accepted, in what form they are returned and which source
 * supplies them. Two parameterised suites feed validatedServiceBaseUrl with good and bad
 * addresses. The fixture at the end redirects the configuration folder and clears the environment,
 * so that serviceBaseUrl sees just what the test provides.
 */
#include <QDir>

#include <gtest/gtest.h>

#include <string>

#include "platform/service_base_url.h"
#include "support/temp_folder.h"

namespace {

struct AcceptedCase {
  const char* given;
  const char* expected;
};

class ServiceBaseUrlAcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ServiceBaseUrlAcceptedTest, KeepsTheUrlWithoutTrailingSlash) {
  EXPECT_EQ(validatedServiceBaseUrl(QString::fromUtf8(GetParam().given)).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceBaseUrlAcceptedTest,
    ::testing::Values(AcceptedCase{"https://api.example.org", "https://api.example.org"},
                      AcceptedCase{"https://api.example.org/", "https://api.example.org"},
                      AcceptedCase{" https://api.example.org:8443/v1/ ", "https://api.example.org:8443/v1"},
                      AcceptedCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                      AcceptedCase{"http://127.8.9.10", "http://127.8.9.10"},
                      AcceptedCase{"http://[::1]:9000", "http://[::1]:9000"},
                      AcceptedCase{"http://localhost:9000/", "http://localhost:9000"}));

class ServiceBaseUrlRejectedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ServiceBaseUrlRejectedTest, RaisesAClearError) {
  try {
    validatedServiceBaseUrl(QString::fromUtf8(GetParam()));
    FAIL() << "accepted " << GetParam();
  } catch (const ServiceBaseUrlError& error) {
    EXPECT_NE(std::string(error.what()).find("Die Dienstadresse „"), std::string::npos) << error.what();
  }
}

// Plain http fails for a private network address too, and for a host that merely begins with
// "localhost". Other cases carry a query, a fragment or a login, or lack a scheme or host.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceBaseUrlRejectedTest,
                         ::testing::Values("", "api.example.org", "/api", "http://api.example.org",
                                           "http://10.0.0.1:8080", "http://localhost.example.org", "ftp://api.example.org",
                                           "file:///etc", "https://", "https://api.example.org/?x=1",
                                           "https://api.example.org/#f", "https://user:pw@api.example.org",
                                           "https://exa mple.org"));

// Environment changes stay inside this process: every test case runs in its own.
class ServiceBaseUrlSettingTest : public ::testing::Test {
 protected:
  // Runs before each test body, when the folder already exists. Without it the developer's own
  // settings would leak into the results.
  void SetUp() override {
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    qunsetenv("FERROLYN_API_BASE_URL");
  }

  TempFolder folder;
};

TEST_F(ServiceBaseUrlSettingTest, PrefersEnvironmentThenConfigFileThenBuildDefault) {
  EXPECT_EQ(serviceConfigFilePath(), folder.file(QStringLiteral("ferrolyn/config.json")));
  // With neither file nor variable present, the build default applies. It is compared in validated
  // form, since serviceBaseUrl returns it without a trailing slash.
  EXPECT_EQ(serviceBaseUrl(), validatedServiceBaseUrl(QStringLiteral(FERROLYN_TEST_DEFAULT_API_BASE_URL)));

  folder.write(QStringLiteral("ferrolyn/config.json"), R"({"apiBaseUrl": "https://config.example.org/"})");
  EXPECT_EQ(serviceBaseUrl(), QStringLiteral("https://config.example.org"));

  // The config file is still there, so this shows that the variable outranks it.
  qputenv("FERROLYN_API_BASE_URL", "http://127.0.0.1:7000");
  EXPECT_EQ(serviceBaseUrl(), QStringLiteral("http://127.0.0.1:7000"));
}

TEST_F(ServiceBaseUrlSettingTest, RejectsUnusableSettingsFromEitherSource) {
  folder.write(QStringLiteral("ferrolyn/config.json"), R"({"apiBaseUrl": "http://api.example.org"})");
  // A present but unusable setting raises an error; falling back to the build default would hide
  // the mistake.
  EXPECT_THROW(serviceBaseUrl(), ServiceBaseUrlError);
  folder.write(QStringLiteral("ferrolyn/config.json"), "not json");
  EXPECT_THROW(serviceBaseUrl(), ServiceBaseUrlError);
  qputenv("FERROLYN_API_BASE_URL", "https://api.example.org?x");
  EXPECT_THROW(serviceBaseUrl(), ServiceBaseUrlError);
}

}  // namespace
