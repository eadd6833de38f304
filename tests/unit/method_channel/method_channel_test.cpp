/*
 * Checks the values that travel over a method channel and the rules for a call's reply: it is a
 * value, a coded error or "not implemented". Handlers are small coroutines that echo, answer at
 * once or throw, and the tests install them on a fresh channel and drive the calls with runSync.
 * Where timing matters, a call is spawned instead and writes to a log that the test reads between
 * loop turns. The spawned coroutines hold plain pointers to the channel and the log, so both must
 * stay alive until the awaited entries are there.
 */
#include <QCoreApplication>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/method_channel.h"
#include "core/awaitables.h"
#include "core/spawn.h"

namespace {

// Only the codec's kinds can become a value; everything else fails to compile.
static_assert(std::is_constructible_v<MethodValue, std::nullptr_t>);
static_assert(std::is_constructible_v<MethodValue, bool>);
static_assert(std::is_constructible_v<MethodValue, int>);
// Qt's qint64 is long long while std::int64_t is long on 64-bit Linux, so these can be two
// distinct types and both have to be accepted.
static_assert(std::is_constructible_v<MethodValue, qint64>);
static_assert(std::is_constructible_v<MethodValue, std::int64_t>);
static_assert(std::is_constructible_v<MethodValue, double>);
static_assert(std::is_constructible_v<MethodValue, QString>);
// A literal must end up as text. The built-in conversion from pointer to bool ranks above a
// conversion to QString, so a plain bool overload would take it.
static_assert(std::is_constructible_v<MethodValue, const char*>);
static_assert(std::is_constructible_v<MethodValue, QByteArray>);
static_assert(std::is_constructible_v<MethodValue, MethodList>);
static_assert(std::is_constructible_v<MethodValue, MethodMap>);
static_assert(!std::is_constructible_v<MethodValue, unsigned>);
// The upper half of this range does not fit the signed 64-bit integers that the Int kind holds.
static_assert(!std::is_constructible_v<MethodValue, std::uint64_t>);
static_assert(!std::is_constructible_v<MethodValue, float>);
static_assert(!std::is_constructible_v<MethodValue, char>);
// Other pointers must not slip in as true through that same pointer-to-bool conversion.
static_assert(!std::is_constructible_v<MethodValue, const void*>);
static_assert(!std::is_constructible_v<MethodValue, QVariant>);
static_assert(!std::is_constructible_v<MethodValue, QUrl>);
static_assert(!std::is_constructible_v<MethodValue, QStringList>);

// Sends back what arrived, so one round trip shows both the argument on its way in and the reply
// on its way out.
Task<MethodValue> echo(MethodCall call) {
  co_return MethodMap{{"method", call.method}, {"arguments", call.arguments}};
}

struct KindCase {
  const char* name;
  MethodValue value;
  MethodValue::Kind kind;
  QString textForm;
};

std::vector<KindCase> kindCases() {
  return {
      {"null", MethodValue(), MethodValue::Kind::Null, "null"},
      {"true", true, MethodValue::Kind::Bool, "true"},
      {"false", false, MethodValue::Kind::Bool, "false"},
      {"zero", 0, MethodValue::Kind::Int, "0"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), MethodValue::Kind::Int, "9223372036854775807"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), MethodValue::Kind::Int, "-9223372036854775808"},
      {"fraction", 2.5, MethodValue::Kind::Double, "2.5"},
      {"whole double", 3.0, MethodValue::Kind::Double, "3.0"},
      {"negative double", -0.125, MethodValue::Kind::Double, "-0.125"},
      {"empty text", QString(), MethodValue::Kind::Text, ""},
      {"text", QStringLiteral("Grüße aus Köln ✓"), MethodValue::Kind::Text, "Grüße aus Köln ✓"},
      {"bytes", QByteArray("\x00\x7f\xff", 3), MethodValue::Kind::Bytes, "[0, 127, 255]"},
      {"empty list", MethodList{}, MethodValue::Kind::List, "[]"},
      {"list", MethodList{1, "a", MethodValue()}, MethodValue::Kind::List, "[1, a, null]"},
      {"empty map", MethodMap{}, MethodValue::Kind::Map, "{}"},
      {"text keys", MethodMap{{"path", "/home/anna"}, {"stale", false}}, MethodValue::Kind::Map,
       "{path: /home/anna, stale: false}"},
      {"other keys", MethodMap{{1, "eins"}, {MethodValue(), 2.5}, {true, MethodList{}}}, MethodValue::Kind::Map,
       "{1: eins, null: 2.5, true: []}"},
      {"nested", MethodMap{{"folders", MethodList{MethodMap{{"path", "/a"}, {"bytes", QByteArray("\x01", 1)}}}}},
       MethodValue::Kind::Map, "{folders: [{path: /a, bytes: [1]}]}"},
  };
}

class MethodChannelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with a channel that has no
  // handler.
  MethodChannel channel{QString::fromUtf8(folderAccessChannelName)};
};

TEST_F(MethodChannelTest, EveryKindCrossesBothWaysUnchanged) {
  channel.setMethodCallHandler(echo);
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.textForm(), c.textForm);
    MethodValue reply = runSync(channel.invokeMethod(QStringLiteral("echo"), c.value));
    // Stops here if the entry is absent, because the lines below dereference the pointer.
    ASSERT_NE(reply.member("arguments"), nullptr);
    EXPECT_EQ(*reply.member("method"), MethodValue(QStringLiteral("echo")));
    EXPECT_EQ(*reply.member("arguments"), c.value);
    EXPECT_EQ(reply.member("arguments")->kind(), c.kind);
  }
}

TEST(MethodValueTest, AccessorsAnswerOnlyForTheirOwnKind) {
  MethodValue number = 7;
  // An accessor returns a pointer that is null for the wrong kind, so it must be checked before
  // use.
  ASSERT_NE(number.integer(), nullptr);
  EXPECT_EQ(*number.integer(), 7);
  EXPECT_EQ(number.real(), nullptr);
  EXPECT_EQ(number.text(), nullptr);
  EXPECT_EQ(number.boolean(), nullptr);

  // Same digits, different kinds: never equal, never the same map key.
  EXPECT_NE(MethodValue(1), MethodValue(1.0));
  EXPECT_NE(MethodValue(1), MethodValue("1"));
  EXPECT_NE(MethodValue(true), MethodValue(1));
  EXPECT_NE(MethodValue(QByteArray("a")), MethodValue("a"));

  // Three keys that all look like 1 but differ in kind, so none of them overwrites another.
  MethodValue keyed = MethodMap{{1, "int"}, {"1", "text"}, {1.0, "double"}};
  EXPECT_EQ(keyed.map()->size(), 3u);
  EXPECT_EQ(*keyed.map()->find(1), MethodValue("int"));
  // member() looks for a text key, so it finds "1" and neither the integer nor the double.
  EXPECT_EQ(*keyed.member("1"), MethodValue("text"));
  EXPECT_EQ(*keyed.map()->find(1.0), MethodValue("double"));
  EXPECT_EQ(keyed.member("2"), nullptr);

  // A value that is not a map has no members.
  EXPECT_EQ(MethodValue(MethodList{"path"}).member("path"), nullptr);
  EXPECT_EQ(MethodValue("path").member("path"), nullptr);
  EXPECT_EQ(MethodValue().member("path"), nullptr);
}

TEST(MethodValueTest, MapKeepsFirstInsertionOrderAndOneValuePerKey) {
  // The second "b" overwrites the value but keeps the first place, giving b: 3, a: 2. Then "c" is
  // appended and "a" becomes 5 where it stands, which ends as b: 3, a: 5, c: 4.
  MethodMap map{{"b", 1}, {"a", 2}, {"b", 3}};
  map.insert("c", 4);
  map.insert("a", 5);
  EXPECT_EQ(MethodValue(map).textForm(), "{b: 3, a: 5, c: 4}");
  EXPECT_EQ(map, (MethodMap{{"b", 3}, {"a", 5}, {"c", 4}}));
  EXPECT_NE(map, (MethodMap{{"a", 5}, {"b", 3}, {"c", 4}})) << "order is part of a map";
}

// Takes the error's details from the call's own argument, so the test decides what the reply must
// carry; without such an argument the details are null.
Task<MethodValue> refuseWithError(MethodCall call) {
  throw PlatformException(QStringLiteral("bookmark_resolve_failed"),
                          QStringLiteral("Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden."),
                          call.arguments.member("details") ? *call.arguments.member("details") : MethodValue());
  // Never reached, but the co_return is what makes this function a coroutine. Without it the
  // exception would leave the call itself instead of being stored in the task and raised when that
  // is awaited.
  co_return MethodValue();
}

TEST_F(MethodChannelTest, ErrorReplyCarriesCodeMessageAndDetails) {
  channel.setMethodCallHandler(refuseWithError);
  struct Case {
    MethodValue details;
    std::string text;
  } cases[] = {
      {MethodValue(),
       "PlatformException(bookmark_resolve_failed, Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden., null)"},
      {"Datei fehlt",
       "PlatformException(bookmark_resolve_failed, Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden., "
       "Datei fehlt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      runSync(channel.invokeMethod(QStringLiteral("startAccessingBookmark"), MethodMap{{"details", c.details}}));
      // Reached only if nothing was thrown; an exception of another type passes the catch below
      // and fails the test as well.
      FAIL() << "expected an error reply";
    } catch (const PlatformException& error) {
      EXPECT_EQ(error.code(), "bookmark_resolve_failed");
      EXPECT_EQ(error.message(), QStringLiteral("Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden."));
      EXPECT_EQ(error.details(), c.details);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

Task<MethodValue> notImplemented(MethodCall) {
  throw MissingPluginException();
  // Here too the unreachable co_return keeps the throw inside the task.
  co_return MethodValue();
}

Task<MethodValue> failUnexpectedly(MethodCall) {
  throw std::runtime_error("Datenträger nicht lesbar");
  co_return MethodValue();
}

TEST_F(MethodChannelTest, NotImplementedReplyAndMissingHandlerBothNameMethodAndChannel) {
  const std::string expected =
      "MissingPluginException(No implementation found for method frobnicate on channel "
      "app.ferrolyn.desktop/folder_access)";
  EXPECT_THROW(
      {
        try {
          runSync(channel.invokeMethod(QStringLiteral("frobnicate")));
        } catch (const MissingPluginException& error) {
          EXPECT_EQ(std::string(error.what()), expected);
          // Thrown again after its text was checked, because the surrounding EXPECT_THROW has to
          // see the exception itself.
          throw;
        }
      },
      MissingPluginException)
      << "no handler installed";

  // Now a handler exists but declines, and the caller must not be able to tell this from having
  // none.
  channel.setMethodCallHandler(notImplemented);
  try {
    runSync(channel.invokeMethod(QStringLiteral("frobnicate"), MethodMap{}));
    FAIL() << "expected the not-implemented reply";
  } catch (const MissingPluginException& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
}

// An exception that is not one of the channel's own types still reaches the caller as a
// PlatformException, with the fixed code "error", the what() text read as UTF-8 and null details.
TEST_F(MethodChannelTest, UnexpectedFailureOfTheHandlerBecomesTheErrorReplyError) {
  channel.setMethodCallHandler(failUnexpectedly);
  try {
    runSync(channel.invokeMethod(QStringLiteral("chooseDirectory")));
    FAIL() << "expected an error reply";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), "error");
    EXPECT_EQ(error.message(), QStringLiteral("Datenträger nicht lesbar"));
    EXPECT_TRUE(error.details().isNull());
  }
}

Task<void> callAndLog(const MethodChannel* channel, std::vector<std::string>* log) {
  log->push_back("call");
  MethodValue reply = co_await channel->invokeMethod(QStringLiteral("ping"));
  log->push_back("reply " + reply.textForm().toStdString());
}

Task<MethodValue> answerAtOnce(MethodCall) { co_return "pong"; }

// Gives the loop one turn between looks at the log. It has no limit of its own, so a count that is
// never reached keeps it waiting.
Task<void> waitForEntries(const std::vector<std::string>* log, std::size_t count) {
  while (log->size() < count) co_await nextTurn();
}

TEST_F(MethodChannelTest, ReplyArrivesOnALaterLoopTurnEvenWhenTheHandlerAnswersAtOnce) {
  channel.setMethodCallHandler(answerAtOnce);
  std::vector<std::string> log;
  // Posted before the call, so it runs first only if the reply waits for the loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { log.push_back("queued"); }, Qt::QueuedConnection);
  // Runs the coroutine up to its first suspension, which is why "call" is already logged on the
  // next line while the reply is still to come.
  spawn(callAndLog(&channel, &log));
  EXPECT_EQ(log, std::vector<std::string>{"call"}) << "the reply must not arrive inside the call";
  // Three entries are the call, the queued function and the reply; their order then shows that the
  // reply went through the loop.
  runSync(waitForEntries(&log, 3));
  EXPECT_EQ(log, (std::vector<std::string>{"call", "queued", "reply pong"}));
}

Task<void> callAndRecordOutcome(const MethodChannel* channel, std::vector<std::string>* log) {
  try {
    co_await channel->invokeMethod(QStringLiteral("ping"));
    log->push_back("reply");
  } catch (const MissingPluginException&) {
    log->push_back("not implemented");
  }
}

// The handler is swapped between making the call and delivering it. Installed first and then
// removed gives "not implemented"; absent first and then installed gives "reply". A lookup at call
// time would turn both outcomes around.
TEST_F(MethodChannelTest, HandlerIsLookedUpWhenTheCallIsDelivered) {
  struct Case {
    bool installedAtCall;
    bool installedAtDelivery;
    const char* outcome;
  } cases[] = {{true, false, "not implemented"}, {false, true, "reply"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::vector<std::string> log;
    // Passing nullptr leaves the channel without a handler, which also clears the one left by the
    // previous case.
    channel.setMethodCallHandler(c.installedAtCall ? MethodChannel::Handler(answerAtOnce) : nullptr);
    spawn(callAndRecordOutcome(&channel, &log));
    // Must follow the spawn without a loop turn in between, or the call could be delivered to the
    // earlier handler.
    channel.setMethodCallHandler(c.installedAtDelivery ? MethodChannel::Handler(answerAtOnce) : nullptr);
    // Either branch of the coroutine logs exactly one entry, so one is enough to know the call has
    // ended.
    runSync(waitForEntries(&log, 1));
    EXPECT_EQ(log, std::vector<std::string>{c.outcome});
  }
}

}  // namespace
