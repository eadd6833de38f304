// The state maps hold their entries in a sorted array plus the keys added
// since; whatever the split, they must behave as one ordered map of texts.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "services/index_state_map.h"

namespace {

using Model = std::map<QString, QString>;

// Everything a reader of the map can see, against the model.
void expectSame(const IndexStateMap& state, const Model& model, const std::string& when) {
  SCOPED_TRACE(when);
  ASSERT_EQ(state.size(), static_cast<qsizetype>(model.size()));
  auto it = state.cbegin();
  for (const auto& [key, text] : model) {
    ASSERT_NE(it, state.cend());
    EXPECT_EQ(it.key(), key);
    EXPECT_EQ(*it, text) << key.toStdString();
    ++it;
  }
  EXPECT_EQ(it, state.cend());
  for (const auto& [key, text] : model) {
    const auto found = state.constFind(key);
    ASSERT_NE(found, state.cend()) << key.toStdString();
    EXPECT_EQ(found.key(), key);
    EXPECT_EQ(found.value(), text);
    EXPECT_EQ(state.value(key, QStringLiteral("fallback")), text);
  }
  EXPECT_EQ(state.constFind(QStringLiteral("never a key")), state.cend());
  EXPECT_FALSE(state.contains(QStringLiteral("never a key")));
  EXPECT_EQ(state.value(QStringLiteral("never a key"), QStringLiteral("fallback")), QStringLiteral("fallback"));
}

// Texts of every form the map holds in its own way, and of forms it must
// keep as they are.
QString textFor(std::mt19937& random) {
  static const QStringList kTexts = {
      QStringLiteral("10:2500"),  QStringLiteral("0:-300"),   QStringLiteral("-5:7"),
      QStringLiteral("010:1"),    QStringLiteral("1:-0"),     QStringLiteral("99999999999999999999:1"),
      QStringLiteral(""),         QStringLiteral("null"),     QStringLiteral("12"),
      QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
      QStringLiteral("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"),
      QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd8070"),
      QStringLiteral("Grüße 🌍:1"),
  };
  return kTexts.at(static_cast<qsizetype>(random() % kTexts.size()));
}

// Runs of puts, removals and copies large enough that new keys are merged
// into the array several times, checked against a std::map after each.
TEST(IndexStateMap, BehavesAsOneOrderedMapThroughMergesRemovalsAndCopies) {
  std::mt19937 random(7);
  IndexStateMap state;
  Model model;
  const auto keyFor = [&](int range) { return QStringLiteral("Ordner/%1.txt").arg(random() % range, 5, 10, QChar(u'0')); };
  for (int step = 0; step < 6; ++step) {
    const int range = 300 + step * 700;
    for (int i = 0; i < 1500; ++i) {
      const QString key = keyFor(range);
      const QString text = textFor(random);
      const bool changes = !model.contains(key) || model.at(key) != text;
      EXPECT_EQ(state.set(key, text), changes) << key.toStdString();
      model[key] = text;
    }
    expectSame(state, model, "after puts, step " + std::to_string(step));

    const IndexStateMap copy = state;
    const Model copied = model;
    for (int i = 0; i < 200; ++i) {
      const QString key = keyFor(range);
      EXPECT_EQ(state.remove(key), model.erase(key) ? 1 : 0) << key.toStdString();
    }
    state.insert(QStringLiteral("Ordner/neu"), QStringLiteral("1:1"));
    model[QStringLiteral("Ordner/neu")] = QStringLiteral("1:1");
    expectSame(state, model, "after removals, step " + std::to_string(step));
    expectSame(copy, copied, "the copy, step " + std::to_string(step));
    EXPECT_EQ(copy == state, copied == model);

    const auto odd = [](const QString& key) { return key.endsWith(u'3') || key.endsWith(QStringLiteral("7.txt")); };
    const qsizetype removed = state.removeIf(odd);
    EXPECT_EQ(removed, static_cast<qsizetype>(std::erase_if(model, [&](const auto& entry) { return odd(entry.first); })));
    expectSame(state, model, "after removeIf, step " + std::to_string(step));
  }
}

// Equal contents compare equal however they are split between the array
// and the added keys; keys come back in UTF-16 order.
TEST(IndexStateMap, EqualityAndOrderDoNotDependOnHowEntriesArrived) {
  const std::vector<std::pair<QString, QString>> entries = {
      {QStringLiteral("b"), QStringLiteral("1:2")},       {QStringLiteral("a"), QStringLiteral("x")},
      {QStringLiteral("B"), QStringLiteral("")},          {QStringLiteral("\U0001F30D"), QStringLiteral("3:4")},
      {QStringLiteral("\uFFFD"), QStringLiteral("5:6")},  {QStringLiteral("a/b"), QStringLiteral("7:8")},
  };
  IndexStateMap inOrder;
  IndexStateMap byPuts;
  std::map<QString, QString> sorted(entries.begin(), entries.end());
  for (const auto& [key, text] : sorted) inOrder.insertInOrder(key, text);
  for (const auto& [key, text] : entries) byPuts.set(key, text);
  EXPECT_EQ(inOrder, byPuts);
  // UTF-16 order: the surrogate pair of U+1F30D sorts before U+FFFD.
  EXPECT_EQ(inOrder.keys(), QStringList({"B", "a", "a/b", "b", "\U0001F30D", "\uFFFD"}));
  EXPECT_EQ(byPuts.keys(), inOrder.keys());

  IndexStateMap changed = byPuts;
  changed.set(QStringLiteral("B"), QStringLiteral("null"));
  EXPECT_NE(changed, byPuts);
  // A later key given out of order still lands in its place, and the
  // later of two values wins.
  inOrder.insertInOrder(QStringLiteral("A"), QStringLiteral("9:9"));
  inOrder.insertInOrder(QStringLiteral("A"), QStringLiteral("9:10"));
  EXPECT_EQ(inOrder.keys().first(), QStringLiteral("A"));
  EXPECT_EQ(inOrder.value(QStringLiteral("A")), QStringLiteral("9:10"));
}

}  // namespace
