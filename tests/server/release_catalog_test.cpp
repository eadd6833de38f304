/*
 * Tests version comparison on its own and then the catalog that reads releases from a JSON file.
 * Each catalog test writes its own file, builds a catalog on it and asks for a platform and
 * channel together with the installed version and build. The answer is an optional JSON object
 * that joins the file's fields with defaults and a computed update flag. It is empty when the file
 * has no matching release.
 */
#include "release_catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace ferrolyn::server {
namespace {

TEST(ReleaseCatalogTest, ComparesVersionsByNumericParts) {
  // Missing parts count as zero, so 1.0 equals 1.0.0. A "-beta" suffix changes nothing, while "+2"
  // makes the version greater. Parts compare as numbers: 1.10.0 is above 1.9.0 although it sorts
  // lower as text.
  const struct {
    const char* left;
    const char* right;
    int order;
  } cases[] = {{"1.0.1", "1.0.0", 1}, {"1.0", "1.0.0", 0},    {"1.0.0-beta", "1.0.0", 0},
               {"1.0.0+2", "1.0.0", 1}, {"0.9.9", "1.0.0", -1}, {"1.10.0", "1.9.0", 1},
               {"", "0", 0},          {"x.y", "0.0", 0}};
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
}

class ReleaseCatalogFileTest : public ::testing::Test {
 protected:
  ReleaseCatalog catalogWith(const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is fully
    // written before the catalog opens the file.
    std::ofstream(dir_.path() / "releases.json") << content;
    return ReleaseCatalog(dir_.path() / "releases.json", "https://cloud.example");
  }
  testing::TempDir dir_;
};

TEST_F(ReleaseCatalogFileTest, AnswersTheReleaseOfPlatformAndChannel) {
  const auto catalog = catalogWith(R"({
    "macos": {"stable": {"version": "1.2.0", "buildNumber": 7, "label": "Ferrolyn", "mandatory": true,
                         "notes": ["Schneller", 3], "directDownloadUrl": "https://dl.example/f.dmg"},
              "beta": {"version": "1.3.0-beta"}},
    "linux": {"stable": {"version": "1.0.0"}}})");
  const auto latest = catalog.latest("macos", "stable", "1.0.0", 1);
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["platform"], "macos");
  EXPECT_EQ((*latest)["version"], "1.2.0");
  EXPECT_EQ((*latest)["buildNumber"], 7);
  EXPECT_EQ((*latest)["channel"], "stable");
  EXPECT_EQ((*latest)["mandatory"], true);
  EXPECT_EQ((*latest)["updateAvailable"], true);
  // This address is built from the base URL given to the catalog, whereas the direct one is taken
  // from the file unchanged.
  EXPECT_EQ((*latest)["downloadUrl"], "https://cloud.example/download");
  EXPECT_EQ((*latest)["directDownloadUrl"], "https://dl.example/f.dmg");
  // The number 3 in the file's notes is dropped, as only texts are passed on.
  EXPECT_EQ((*latest)["notes"], Json::array({"Schneller"}));
  EXPECT_EQ(catalog.latest("macos", "beta", "1.0.0", 1).value()["version"], "1.3.0-beta");
  EXPECT_FALSE(catalog.latest("windows", "stable", "1.0.0", 1));
  // Linux has a stable release only, and asking for beta does not fall back to it.
  EXPECT_FALSE(catalog.latest("linux", "beta", "1.0.0", 1));
  EXPECT_EQ(catalog.releasesOfChannel("stable").size(), 2u);
}

TEST_F(ReleaseCatalogFileTest, DecidesWhetherAnUpdateIsAvailable) {
  const auto catalog = catalogWith(R"({"linux": {"stable": {"version": "1.0.0", "buildNumber": 3}}})");
  // The version decides first and the build number only breaks a tie. Build 2 of 1.0.0 is offered
  // build 3, but 1.0.1 with build 1 is not, since its version is already higher.
  const struct {
    const char* installed;
    long long build;
    bool available;
  } cases[] = {{"0.9.0", 1, true}, {"1.0.0", 2, true}, {"1.0.0", 3, false}, {"1.0.1", 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(catalog.latest("linux", "stable", c.installed, c.build).value()["updateAvailable"], c.available)
        << c.installed << "+" << c.build;
  }
}

TEST_F(ReleaseCatalogFileTest, FillsDefaultsForMissingFields) {
  // An empty release object still counts as a release; its fields are filled in.
  const auto latest = catalogWith(R"({"linux": {"stable": {}}})").latest("linux", "stable", "1.0.0", 1);
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["label"], "Ferrolyn Desktop");
  EXPECT_EQ((*latest)["version"], "0.0.0");
  EXPECT_EQ((*latest)["fileName"], "Ferrolyn-Setup");
  EXPECT_EQ((*latest)["mandatory"], false);
  // Follows from the default version: 0.0.0 is below the installed 1.0.0.
  EXPECT_EQ((*latest)["updateAvailable"], false);
}

TEST_F(ReleaseCatalogFileTest, AMissingOrBrokenFileHasNoReleases) {
  // Unreadable content does not throw. The catalog is still built and simply answers every lookup
  // with nothing.
  EXPECT_FALSE(catalogWith("{not json").latest("linux", "stable", "1.0.0", 1));
  EXPECT_FALSE(ReleaseCatalog(dir_.path() / "absent.json", "x").latest("linux", "stable", "1.0.0", 1));
  EXPECT_FALSE(ReleaseCatalog("", "x").latest("linux", "stable", "1.0.0", 1));
}

}  // namespace
}  // namespace ferrolyn::server
