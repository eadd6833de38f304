/*
 * Checks when the update banner appears, what it offers and how a repeated check behaves. Each
 * test scripts the release answer, starts the rig signed in and compares the banner with an
 * installed version 1.0.0.
 */
#include <gtest/gtest.h>

#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

class UpdateBannerTest : public ::testing::Test {
 protected:
  // The answer is set before the start, because the start sends the first query. The wait ends
  // once that single query is answered and a release is known, so a missing banner afterwards is a
  // decision and not a late answer.
  void startWithRelease(const char* version, const QStringList& notes, bool mandatory) {
    rig.answerRelease(QString::fromLatin1(version), notes, mandatory);
    rig.start(rig.user);
    ASSERT_TRUE(ScreenRig::waitUntil([&] {
      return releaseQueries() == 1 && !rig.update.isChecking() && rig.update.latestRelease().has_value();
    }));
  }
  QQuickItem* banner() { return rig.find(QStringLiteral("updateBanner")); }
  int releaseQueries() { return rig.requestsTo("GET", ScreenRig::kReleasePath); }
  // Texts in the order in which the chips are found, so the tests can compare content and order
  // together.
  QStringList chips() {
    QStringList texts;
    for (QQuickItem* chip : rig.findAll(QStringLiteral("noteChip"))) texts << rig.text(QStringLiteral("chipText"), chip);
    return texts;
  }

  ScreenRig rig;
};

// Five notes are sent and the first three are shown, in their given order.
TEST_F(UpdateBannerTest, OffersANewerReleaseWithThreeOfItsNotes) {
  startWithRelease("1.2.0", {"Schneller", "Stabiler", "Dunkles Design", "Neue Symbole", "Weniger Speicher"}, false);
  ASSERT_NE(banner(), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("bannerTitle")), QStringLiteral("Update verfügbar"));
  EXPECT_EQ(rig.text(QStringLiteral("bannerText")),
            QStringLiteral("Ferrolyn 1.2.0 für Desktop ist verfügbar. Installiert ist Version 1.0.0."));
  EXPECT_EQ(chips(), (QStringList{QStringLiteral("Schneller"), QStringLiteral("Stabiler"), QStringLiteral("Dunkles Design")}));
  EXPECT_EQ(rig.text(QStringLiteral("openDownloadButton")), QStringLiteral("Download öffnen"));
  EXPECT_EQ(rig.text(QStringLiteral("laterButton")), QStringLiteral("Später"));

  rig.click(QStringLiteral("openDownloadButton"));
  // The rig's opener records the address, so the test can compare it with the server's base
  // address plus the download path.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.opener->opened.isEmpty(); }));
  EXPECT_EQ(rig.opener->opened, QStringList{rig.parts.cloud.baseUrl() + QStringLiteral("/download")});

  rig.click(QStringLiteral("laterButton"));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return banner() == nullptr; }));
  // The release itself is kept and only marked as dismissed, which hides the banner.
  EXPECT_TRUE(rig.update.latestRelease()->dismissed);
}

// A mandatory release still offers the download, but no button to put it off.
TEST_F(UpdateBannerTest, MandatoryReleaseCannotBePutOff) {
  startWithRelease("2.0.0", {}, true);
  ASSERT_NE(banner(), nullptr);
  EXPECT_NE(rig.find(QStringLiteral("openDownloadButton")), nullptr);
  EXPECT_EQ(rig.find(QStringLiteral("laterButton")), nullptr);
  // No notes, no chip row.
  EXPECT_EQ(rig.find(QStringLiteral("noteChips")), nullptr);
}

// The same version as the installed one is known to the service, yet not offered.
TEST_F(UpdateBannerTest, InstalledReleaseShowsNoBanner) {
  startWithRelease("1.0.0", {QStringLiteral("Nichts Neues")}, false);
  EXPECT_EQ(banner(), nullptr);
}

TEST_F(UpdateBannerTest, CheckingAgainAsksAtOnce) {
  startWithRelease("1.0.0", {}, false);
  EXPECT_TRUE(rig.enabled(QStringLiteral("checkUpdatesButton")));
  EXPECT_EQ(rig.text(QStringLiteral("checkUpdatesButton")), QStringLiteral("Update prüfen"));

  // Replaces the answer after the start, so the first query saw 1.0.0 and the second sees 1.1.0.
  // It is held to make the busy state of the button visible.
  rig.parts.cloud.server().handle("GET", ScreenRig::kReleasePath, [this](const RecordedRequest&) {
    rig.heldAnswer.wait();
    const Json latest{{"version", "1.1.0"}, {"label", "Desktop"}, {"notes", Json::array()}, {"mandatory", false}};
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"latest", latest}});
  });
  rig.click(QStringLiteral("checkUpdatesButton"));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.heldAnswer.reached() && rig.update.isChecking(); }));
  EXPECT_FALSE(rig.enabled(QStringLiteral("checkUpdatesButton")));
  EXPECT_NE(rig.find(QStringLiteral("busyIndicator"), rig.find(QStringLiteral("checkUpdatesButton"))), nullptr);

  rig.heldAnswer.open();
  // Two queries in total: one from the start and one from the click, with no delay imposed between
  // them.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return releaseQueries() == 2 && !rig.update.isChecking(); }));
  EXPECT_TRUE(rig.enabled(QStringLiteral("checkUpdatesButton")));
  EXPECT_EQ(rig.find(QStringLiteral("busyIndicator"), rig.find(QStringLiteral("checkUpdatesButton"))), nullptr);
  // Waits again, because the banner may appear slightly after the service has finished its check.
  EXPECT_TRUE(ScreenRig::waitUntil([&] { return banner() != nullptr; }));
  EXPECT_EQ(rig.text(QStringLiteral("bannerText")),
            QStringLiteral("Ferrolyn 1.1.0 für Desktop ist verfügbar. Installiert ist Version 1.0.0."));
}

}  // namespace
