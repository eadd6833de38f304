/*
 * Tests how command-line flags and environment variables become one server configuration. Both are
 * passed in as plain values, so the tests never touch the real process environment. Flags take
 * precedence over variables, defaults fill the gaps, and unusable input raises
 * std::invalid_argument.
 */
#include "server_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace ferrolyn::server {
namespace {

using Environment = std::map<std::string, std::string>;
// Naming an emulator host is what selects emulator mode here. Without it the parser asks for
// certificates, so tests about other settings start from this map.
const Environment emulator = {{"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099"}};

TEST(ServerConfigTest, DefaultsForTheDevStack) {
  const ServerConfig config = parseServerConfig({}, emulator);
  EXPECT_EQ(config.listenAddress, "127.0.0.1");
  // 2 GiB, or 2 * 1024 * 1024 * 1024. This is one more than a signed 32-bit integer can hold, so
  // the field has to be wider.
  EXPECT_EQ(config.quotaBytes, 2147483648);
  EXPECT_TRUE(config.emulatorMode());
  EXPECT_EQ(config.blob.key, azuriteDevelopmentKey);
  EXPECT_EQ(config.blob.container, "ferrolyn");
  EXPECT_EQ(config.identityAdminToken, "owner");
  EXPECT_EQ(config.publicBaseUrl, "http://127.0.0.1:8080");
  EXPECT_EQ(config.uploadPermissions, "c") << "upload URLs only create their blob";
  EXPECT_EQ(parseServerConfig({"--upload-permissions=cw"}, emulator).uploadPermissions, "cw");
}

TEST(ServerConfigTest, FlagsWinOverEnvironment) {
  Environment environment = emulator;
  environment["FERROLYN_PORT"] = "9000";
  environment["FERROLYN_QUOTA_BYTES"] = "100";
  // The port is set in both places and the flag wins, while the quota comes from the environment
  // alone. Both URLs lose their trailing slash.
  const ServerConfig config =
      parseServerConfig({"--port=9100", "--blob-endpoint=http://127.0.0.1:1/acct/", "--public-base-url=https://x/"},
                        environment);
  EXPECT_EQ(config.port, 9100);
  EXPECT_EQ(config.quotaBytes, 100);
  EXPECT_EQ(config.blob.endpoint, "http://127.0.0.1:1/acct");
  EXPECT_EQ(config.publicBaseUrl, "https://x");
}

TEST(ServerConfigTest, BlobKeyIsASetting) {
  testing::TempDir dir;
  // The file ends with a newline that must not become part of the key.
  std::ofstream(dir.path() / "key") << "a2V5\n";
  Environment environment = emulator;
  environment["FERROLYN_BLOB_ACCOUNT_KEY"] = "ZW52";
  EXPECT_EQ(parseServerConfig({}, environment).blob.key, "ZW52");
  EXPECT_EQ(parseServerConfig({"--blob-key-file=" + (dir.path() / "key").string()}, environment).blob.key, "a2V5");
}

TEST(ServerConfigTest, ProductionModeNeedsCertificates) {
  // With neither an emulator host nor certificates there is no way to check tokens, so parsing
  // fails instead of picking a mode.
  EXPECT_THROW(parseServerConfig({}, {}), std::invalid_argument);
  const ServerConfig config = parseServerConfig({"--identity-certificates=/etc/certs.pem"}, {});
  EXPECT_FALSE(config.emulatorMode());
  EXPECT_TRUE(config.identityAdminToken.empty());
  // An explicit mode wins over a stray emulator variable.
  EXPECT_FALSE(
      parseServerConfig({"--identity-mode=certificates", "--identity-certificates=/c.pem"}, emulator).emulatorMode());
}

TEST(ServerConfigTest, RefusesBadSettings) {
  // Ports must lie between 1 and 65535 and consist of digits only, and a flag needs a value.
  // Upload permissions without "c" are refused, whereas "cw" is accepted above.
  const std::vector<std::vector<std::string>> cases = {
      {"--port=0"}, {"--port=70000"}, {"--port=12ab"}, {"--quota-bytes=-5"}, {"--unknown=1"},
      {"--port"},   {"--identity-mode=magic"}, {"--upload-permissions=rw"}, {"--upload-permissions=w"}};
  for (const auto& arguments : cases) {
    EXPECT_THROW(parseServerConfig(arguments, emulator), std::invalid_argument) << arguments.front();
  }
}

}  // namespace
}  // namespace ferrolyn::server
