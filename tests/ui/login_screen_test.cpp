/*
 * Drives the sign-in screen in an offscreen window and compares what it shows with the state of
 * the real sign-in service behind it. The constructor starts the rig with nobody signed in, so
 * each test begins on the sign-in form. Fields are filled by property, while clicks and keys go
 * through the window as input events, so hit testing, focus and disabled controls take part.
 * Results of the service arrive through the event loop, so checks that depend on them wait for a
 * condition first. Two helpers walk the item tree for the keyboard tests, one down to a focus ring
 * and one up to a named control.
 */
#include <QTest>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

const QString kInvalidEmail = QStringLiteral("Bitte gib eine gültige E-Mail-Adresse ein.");

class LoginScreenTest : public ::testing::Test {
 protected:
  LoginScreenTest() { rig.start(); }

  // Sets the text without key events, and reaches hidden fields too, since item() ignores
  // visibility.
  void setField(const char* name, const QString& text) {
    rig.item(QString::fromLatin1(name))->setProperty("text", text);
  }
  QString field(const char* name) { return rig.item(QString::fromLatin1(name))->property("text").toString(); }
  // Only says that the service has finished; the message may reach the screen later, so a test
  // that needs the box waits for it separately.
  bool idle() { return ScreenRig::waitUntil([&] { return !rig.auth.isBusy(); }); }
  QQuickItem* messageBox() { return rig.find(QStringLiteral("messageBox")); }
  // The box in the colours of its kind, once the colour change has run.
  bool styledAs(bool error) {
    const ColorScheme& colors = rig.theme.colors();
    const QColor expected = error ? colors.errorContainer : colors.primaryContainer;
    // The box is looked up again on every pass, so one that is missing or replaced meanwhile only
    // delays the result, up to the five-second limit.
    return ScreenRig::waitUntil([&] {
      QQuickItem* box = messageBox();
      return box && box->property("isError").toBool() == error && box->property("color").value<QColor>() == expected;
    });
  }
  void pressEnterInPassword() {
    rig.item(QStringLiteral("passwordField"))->forceActiveFocus();
    QTest::keyClick(rig.view.get(), Qt::Key_Return);
  }

  ScreenRig rig;
};

TEST_F(LoginScreenTest, ShowsTheSignInFormWithoutAMessage) {
  EXPECT_EQ(rig.text(QStringLiteral("title")), QStringLiteral("Ferrolyn Desktop"));
  EXPECT_EQ(rig.text(QStringLiteral("introduction")),
            QStringLiteral("Melde dich an, damit dein Desktop-Ordner sicher mit deinem Ferrolyn-Konto synchronisiert wird."));
  EXPECT_EQ(rig.text(QStringLiteral("closingNote")),
            QStringLiteral("Nach dem Login zeigt Ferrolyn Desktop nur den Sync-Ordner, den Speicherplatz und den aktuellen "
                           "Sync-Status an."));
  EXPECT_EQ(rig.text(QStringLiteral("emailField")), QString());
  EXPECT_EQ(rig.find(QStringLiteral("nameField")), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("resetPasswordButton")), QStringLiteral("Passwort vergessen?"));
  EXPECT_EQ(rig.text(QStringLiteral("googleButton")), QStringLiteral("Mit Google anmelden"));
  EXPECT_EQ(rig.text(QStringLiteral("appleButton")), QStringLiteral("Mit Apple anmelden"));
  EXPECT_EQ(messageBox(), nullptr);
}

TEST_F(LoginScreenTest, ModeSwitchKeepsTheFieldContents) {
  setField("emailField", QStringLiteral("anna@example.com"));
  setField("passwordField", QStringLiteral("geheim"));

  rig.click(QStringLiteral("registerModeButton"));
  ASSERT_NE(rig.find(QStringLiteral("nameField")), nullptr);
  EXPECT_EQ(rig.item(QStringLiteral("nameField"))->property("placeholderText").toString(), QStringLiteral("Name optional"));
  EXPECT_EQ(rig.text(QStringLiteral("submitButton")), QStringLiteral("Konto erstellen"));
  EXPECT_TRUE(rig.find(QStringLiteral("registerModeButton"))->property("checked").toBool());
  EXPECT_FALSE(rig.find(QStringLiteral("signInModeButton"))->property("checked").toBool());
  setField("nameField", QStringLiteral("Anna"));

  rig.click(QStringLiteral("signInModeButton"));
  // find() skips hidden items, while field() below reads through item(), so the name can be gone
  // from view and still be checked.
  EXPECT_EQ(rig.find(QStringLiteral("nameField")), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("submitButton")), QStringLiteral("Einloggen"));
  EXPECT_EQ(field("nameField"), QStringLiteral("Anna"));
  EXPECT_EQ(field("emailField"), QStringLiteral("anna@example.com"));
  EXPECT_EQ(field("passwordField"), QStringLiteral("geheim"));

  EXPECT_TRUE(rig.find(QStringLiteral("signInModeButton"))->property("checked").toBool());
  EXPECT_FALSE(rig.find(QStringLiteral("registerModeButton"))->property("checked").toBool());
  // Choosing the selected part again keeps it selected.
  rig.click(QStringLiteral("signInModeButton"));
  EXPECT_TRUE(rig.find(QStringLiteral("signInModeButton"))->property("checked").toBool());

  rig.click(QStringLiteral("registerModeButton"));
  EXPECT_EQ(rig.text(QStringLiteral("nameField")), QStringLiteral("Anna"));
  EXPECT_TRUE(rig.find(QStringLiteral("registerModeButton"))->property("checked").toBool());
  EXPECT_FALSE(rig.find(QStringLiteral("signInModeButton"))->property("checked").toBool());
}

TEST_F(LoginScreenTest, EnterMovesOnFromFieldToField) {
  rig.click(QStringLiteral("registerModeButton"));
  rig.item(QStringLiteral("nameField"))->forceActiveFocus();
  QTest::keyClick(rig.view.get(), Qt::Key_Return);
  EXPECT_TRUE(rig.item(QStringLiteral("emailField"))->hasActiveFocus());
  QTest::keyClick(rig.view.get(), Qt::Key_Return);
  EXPECT_TRUE(rig.item(QStringLiteral("passwordField"))->hasActiveFocus());
}

TEST_F(LoginScreenTest, PasswordIsMaskedUntilShown) {
  QQuickItem* password = rig.item(QStringLiteral("passwordField"));
  EXPECT_EQ(password->property("echoMode").toInt(), 2);  // TextInput.Password
  EXPECT_EQ(password->property("passwordCharacter").toString(), QStringLiteral("\u2022"));
  rig.click(QStringLiteral("showPasswordButton"));
  EXPECT_EQ(password->property("echoMode").toInt(), 0);  // TextInput.Normal
  rig.click(QStringLiteral("showPasswordButton"));
  EXPECT_EQ(password->property("echoMode").toInt(), 2);
}

TEST_F(LoginScreenTest, ResetWithoutAnEmailShowsTheErrorText) {
  rig.click(QStringLiteral("resetPasswordButton"));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return messageBox() != nullptr; }));
  EXPECT_EQ(rig.text(QStringLiteral("messageText")), kInvalidEmail);
  EXPECT_TRUE(styledAs(true));
}

TEST_F(LoginScreenTest, EmailFailureStaysAheadOfALaterProviderFailure) {
  setField("emailField", QString::fromLatin1(ScreenRig::kEmail));
  setField("passwordField", QStringLiteral("falsch-123"));
  pressEnterInPassword();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return messageBox() != nullptr && !rig.auth.isBusy(); }));
  // A submit takes the focus from the password field, and the busy test relies on this to tell
  // that Enter was ignored.
  EXPECT_FALSE(rig.item(QStringLiteral("passwordField"))->hasActiveFocus());
  const QString emailFailure = rig.auth.errorMessage().value_or(QString());
  ASSERT_FALSE(emailFailure.isEmpty());
  EXPECT_EQ(rig.text(QStringLiteral("messageText")), emailFailure);

  // Scripted before the click, because the provider sign-in it starts is the one meant to fail.
  rig.parts.identity->scriptProviderSignIn(
      nullptr, std::make_exception_ptr(IdentityAuthError(QStringLiteral("network-request-failed"), QStringLiteral("offline"))));
  rig.click(QStringLiteral("googleButton"));
  // value_or(emailFailure) treats a missing error as unchanged, so the wait ends only when the
  // service holds a new error text, not while the old one is merely cleared.
  ASSERT_TRUE(ScreenRig::waitUntil(
      [&] { return !rig.auth.isBusy() && rig.auth.errorMessage().value_or(emailFailure) != emailFailure; }));
  EXPECT_EQ(rig.parts.identity->providerSignIns().size(), 1u);
  // The service's latest error is now the provider's, yet the box still shows the e-mail one.
  EXPECT_EQ(rig.text(QStringLiteral("messageText")), emailFailure);
  EXPECT_TRUE(styledAs(true));

  // The next e-mail action clears it.
  rig.click(QStringLiteral("resetPasswordButton"));
  // text() gives a placeholder when no message is visible, so a vanished box ends this wait just
  // as a new message does.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.text(QStringLiteral("messageText")) != emailFailure; }));
  EXPECT_TRUE(idle());
}

TEST_F(LoginScreenTest, SignOutNoteIsInformation) {
  rig.signIn();
  runSync(rig.auth.signOut());
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return messageBox() != nullptr; }));
  EXPECT_EQ(rig.text(QStringLiteral("messageText")), QStringLiteral("Du wurdest abgemeldet."));
  EXPECT_TRUE(styledAs(false));
}

TEST_F(LoginScreenTest, BusyServiceDisablesTheActionsButNotTheInputs) {
  // Installed before the sign-in, so that the exchange stops at the latch and the service stays
  // busy for as long as the checks need.
  rig.holdSessionExchange();
  rig.signInWithForm(QString::fromLatin1(ScreenRig::kEmail), QString::fromLatin1(ScreenRig::kPassword));
  // reached() proves that the request is blocked on the server, and isBusy() that the service is
  // still waiting for it.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.heldAnswer.reached() && rig.auth.isBusy(); }));
  ScreenRig::settle(50);

  for (const char* name : {"signInModeButton", "registerModeButton", "submitButton", "resetPasswordButton",
                           "googleButton", "appleButton"}) {
    EXPECT_FALSE(rig.enabled(QString::fromLatin1(name))) << name;
  }
  for (const char* name : {"emailField", "passwordField", "showPasswordButton"}) {
    EXPECT_TRUE(rig.enabled(QString::fromLatin1(name))) << name;
  }
  QQuickItem* submit = rig.find(QStringLiteral("submitButton"));
  EXPECT_NE(rig.find(QStringLiteral("busyIndicator"), submit), nullptr);

  // Enter in the password field does nothing while busy: the field keeps
  // the focus that a submit would take away.
  pressEnterInPassword();
  ScreenRig::settle(100);
  EXPECT_TRUE(rig.item(QStringLiteral("passwordField"))->hasActiveFocus());

  rig.heldAnswer.open();
  EXPECT_TRUE(ScreenRig::waitUntil([&] { return rig.find(QStringLiteral("desktopSyncScreen")) != nullptr; }));
}

}  // namespace

namespace {

// The ring of the control that has the keyboard focus, when it shows one.
bool showsFocusRing(QQuickItem* item) {
  // Searches breadth-first from the control itself. An item may be queued twice, as a child and as
  // the background, which costs a second look but changes no result.
  QList<QQuickItem*> pending{item};
  while (!pending.isEmpty()) {
    QQuickItem* next = pending.takeFirst();
    if (next->objectName() == QStringLiteral("focusRing") && next->isVisible()) return true;
    pending.append(next->childItems());
    // A control's background is held in a property; queuing it as well covers a ring drawn there
    // even if it is not among the child items.
    if (auto* background = next->property("background").value<QQuickItem*>()) pending.append(background);
  }
  return false;
}

// Climbs from the item with active focus to the nearest one that has an object name, so focus
// inside an unnamed part counts for its control. Gives null when nothing has the focus or no
// ancestor is named.
QQuickItem* focusedControl(QQuickWindow* window) {
  QQuickItem* item = window->activeFocusItem();
  // A text field's focus sits on the field itself; a button's on the button.
  while (item && item->objectName().isEmpty()) item = item->parentItem();
  return item;
}

TEST_F(LoginScreenTest, StartsInTheEmailFieldAndTabsInReadingOrderWithAVisibleRing) {
  // The first Tab must start from the e-mail field, so the initial focus is awaited before any key
  // is sent.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.item(QStringLiteral("emailField"))->hasActiveFocus(); }));
  EXPECT_TRUE(showsFocusRing(rig.item(QStringLiteral("emailField"))));
  // Starting at emailField, eight presses visit the seven other stops and wrap back to it.
  // passwordField is followed directly by submitButton, so showPasswordButton is no Tab stop.
  const QStringList order = {QStringLiteral("passwordField"),      QStringLiteral("submitButton"),
                             QStringLiteral("resetPasswordButton"), QStringLiteral("googleButton"),
                             QStringLiteral("appleButton"),        QStringLiteral("signInModeButton"),
                             QStringLiteral("registerModeButton"), QStringLiteral("emailField")};
  for (const QString& expected : order) {
    QTest::keyClick(rig.view.get(), Qt::Key_Tab);
    QQuickItem* focused = focusedControl(rig.view.get());
    ASSERT_NE(focused, nullptr) << expected.toStdString();
    EXPECT_EQ(focused->objectName(), expected);
    EXPECT_TRUE(showsFocusRing(focused)) << expected.toStdString();
  }
  // Only the focused control shows a ring.
  for (const char* name : {"passwordField", "submitButton", "googleButton"}) {
    // The last Tab returned to emailField, so these controls have had the ring and must have lost
    // it.
    EXPECT_FALSE(showsFocusRing(rig.item(QString::fromLatin1(name)))) << name;
  }
}

TEST_F(LoginScreenTest, AWaitingProviderSignInShowsOnItsButtonAndEndsWithCancelOrEscape) {
  // Set up once for both passes: the first ends the waiting sign-in with the button, the second
  // with Escape.
  rig.parts.identity->waitForBrowser();
  for (const bool withEscape : {false, true}) {
    SCOPED_TRACE(withEscape ? "Escape" : "Abbrechen");
    EXPECT_EQ(rig.find(QStringLiteral("cancelProviderButton")), nullptr);
    rig.click(QStringLiteral("googleButton"));
    ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.find(QStringLiteral("cancelProviderButton")) != nullptr; }));
    // These lookups are limited to one provider's button each, so the indicator has to sit on the
    // one clicked. A null scope would search the whole window, so both buttons must be visible for
    // the two checks to differ.
    EXPECT_NE(rig.find(QStringLiteral("busyIndicator"), rig.find(QStringLiteral("googleButton"))), nullptr);
    EXPECT_EQ(rig.find(QStringLiteral("busyIndicator"), rig.find(QStringLiteral("appleButton"))), nullptr);
    EXPECT_EQ(rig.text(QStringLiteral("cancelProviderButton")), QStringLiteral("Abbrechen"));
    EXPECT_TRUE(rig.enabled(QStringLiteral("cancelProviderButton")));

    if (withEscape) {
      QTest::keyClick(rig.view.get(), Qt::Key_Escape);
    } else {
      rig.click(QStringLiteral("cancelProviderButton"));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(rig.find(QStringLiteral("cancelProviderButton")), nullptr);
    EXPECT_EQ(rig.auth.errorMessage(), QStringLiteral("Die Anmeldung wurde abgebrochen."));
    EXPECT_EQ(rig.find(QStringLiteral("busyIndicator"), rig.find(QStringLiteral("googleButton"))), nullptr);
    EXPECT_TRUE(rig.enabled(QStringLiteral("googleButton")));
  }
}

}  // namespace
