/*
 * Creates single display elements of the sync screen from short QML texts and checks their size,
 * line limits and labels. The fixture starts a rig for its engine, make() builds an element and
 * places it under the rig's root, and part() finds items inside it.
 */
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include <gtest/gtest.h>

#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

// One display element of the sync screen, made on its own in the screens'
// engine.
class TileTest : public ::testing::Test {
 protected:
  TileTest() { rig.start(); }

  // Returns null after a recorded failure if the QML does not compile, so callers have to assert
  // the result before using it.
  std::unique_ptr<QQuickItem> make(const QString& body) {
    QQmlComponent component(rig.view->engine());
    // The imports are put in front of each body, so a test only writes the element itself.
    component.setData(("import QtQuick\nimport \"qrc:/ferrolyn/screens\"\n" + body).toUtf8(),
                      QUrl(QStringLiteral("qrc:/ferrolyn/tests/tile.qml")));
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    // Sets the visual parent, which puts the item into the scene. It does not change ownership:
    // the unique_ptr still deletes the item, before the fixture's rig and engine go away.
    if (item) item->setParentItem(rig.root());
    return item;
  }
  QQuickItem* part(QQuickItem* scope, const char* name) { return rig.find(QString::fromLatin1(name), scope); }

  ScreenRig rig;
};

struct InfoTileCase {
  const char* label;
  qreal width;
  int maximumLines;
};

class InfoTileTest : public TileTest, public ::testing::WithParamInterface<InfoTileCase> {};

TEST_P(InfoTileTest, WidthAndLineLimitFollowTheLabel) {
  const InfoTileCase& c = GetParam();
  // 300 characters, more than fits even in the wider tile with four lines, so the limit is reached
  // and the text is cut.
  const QString longValue = QStringLiteral("sehr ").repeated(60);
  std::unique_ptr<QQuickItem> tile =
      make(QStringLiteral("InfoTile { label: \"%1\"; value: \"%2\" }").arg(QString::fromUtf8(c.label), longValue));
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->width(), c.width);
  QQuickItem* value = part(tile.get(), "infoValue");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->property("maximumLineCount").toInt(), c.maximumLines);
  EXPECT_EQ(value->property("lineCount").toInt(), c.maximumLines);
  EXPECT_TRUE(value->property("truncated").toBool());
  EXPECT_EQ(rig.text(QStringLiteral("infoLabel"), tile.get()), QString::fromUtf8(c.label));
}

// The label is compared exactly: other letter case or a trailing blank already gives the normal
// 180 pixels and two lines.
INSTANTIATE_TEST_SUITE_P(Labels, InfoTileTest,
                         ::testing::Values(InfoTileCase{"Letzter Sync", 220, 4}, InfoTileCase{"letzter sync", 180, 2},
                                           InfoTileCase{"Letzter Sync ", 180, 2}, InfoTileCase{"Hochgeladen", 180, 2}));

TEST_F(TileTest, LongFolderPathStaysOnOneCutLine) {
  const QString path = QStringLiteral("/home/anna/") + QStringLiteral("Ein sehr langer Ordnername/").repeated(12);
  // The parentheses around the braces make QML read an object and not a block of statements.
  std::unique_ptr<QQuickItem> tile = make(
      QStringLiteral("SyncFolderTile { width: 500; folder: ({ path: \"%1\", cloudPrefix: \"Fotos\", displayName: \"Fotos\" }) }")
          .arg(path));
  ASSERT_NE(tile, nullptr);
  QQuickItem* shownPath = part(tile.get(), "folderPath");
  ASSERT_NE(shownPath, nullptr);
  // The text property keeps the full path; only its display is shortened.
  EXPECT_EQ(shownPath->property("text").toString(), path);
  EXPECT_EQ(shownPath->property("lineCount").toInt(), 1);
  EXPECT_TRUE(shownPath->property("truncated").toBool());
  EXPECT_EQ(rig.text(QStringLiteral("chipText"), tile.get()), QStringLiteral("Cloud: Fotos"));
}

TEST_F(TileTest, StatusPillAndChipShowTheirLabel) {
  std::unique_ptr<QQuickItem> pill = make(QStringLiteral("StatusPill { label: \"Fehler\" }"));
  std::unique_ptr<QQuickItem> chip = make(QStringLiteral("SmallChip { label: \"Cloud: Hauptordner\" }"));
  ASSERT_NE(pill, nullptr);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("statusText"), pill.get()), QStringLiteral("Fehler"));
  // Compared with the rig's current theme, so a new palette needs no change here.
  EXPECT_EQ(pill->property("color").value<QColor>(), rig.theme.colors().primaryContainer);
  EXPECT_EQ(rig.text(QStringLiteral("chipText"), chip.get()), QStringLiteral("Cloud: Hauptordner"));
}

}  // namespace
