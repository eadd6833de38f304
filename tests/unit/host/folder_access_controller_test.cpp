/*
 * Drives the folder access controller through its method channel, as the application logic would,
 * and checks both the replies and the table of folders in use. A fake chooser takes its answers
 * from a script shared with the test and records what it was asked. Calls run to their end one
 * after another, with values, errors and unimplemented methods folded into one Reply that can be
 * compared. The folders and bookmarks are real ones in a temporary folder, because the device and
 * inode of a folder matter. A recurring pattern is to start one folder first, so that a later
 * failure can be seen to leave the table alone.
 */
#include <QDir>
#include <QFile>
#include <QWindow>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/method_channel.h"
#include "core/spawn.h"
#include "fake_directory_dialog.h"
#include "host/folder_access_controller.h"
#include "platform/folder_bookmark.h"
#include "support/temp_folder.h"

namespace {

// Each of these messages belongs to one error code: bookmark_missing, bookmark_resolve_failed and
// bookmark_failed, in this order.
const QString kMissingMessage = QStringLiteral("Gespeicherte Ordnerfreigabe fehlt.");
const QString kResolveMessage = QStringLiteral("Gespeicherte Ordnerfreigabe konnte nicht geöffnet werden.");
const QString kFailedMessage = QStringLiteral("Ordnerfreigabe konnte nicht gespeichert werden.");

// What the application logic sees of one call.
struct Reply {
  // NotImplemented is kept apart from Error because it means that nobody handled the call, while
  // an Error is an answer of the controller.
  enum class Kind { Value, Error, NotImplemented };
  Kind kind = Kind::Value;
  MethodValue value;
  QString code;
  std::optional<QString> message;
  MethodValue details;
};

// Turns the outcomes of a call into data, so a test can compare them without catching exceptions.
// Method and arguments are taken by value, so they live in the coroutine's frame while the call is
// suspended; the channel is only pointed to and must outlive the call.
Task<Reply> replyTo(const MethodChannel* channel, QString method, MethodValue arguments) {
  Reply reply;
  try {
    // The call is created inside the try block as well, so an exception is caught whether it comes
    // from making the call or from awaiting it.
    Task<MethodValue> call = channel->invokeMethod(std::move(method), std::move(arguments));
    reply.value = co_await std::move(call);
  } catch (const PlatformException& error) {
    reply.kind = Reply::Kind::Error;
    reply.code = error.code();
    reply.message = error.message();
    reply.details = error.details();
  } catch (const MissingPluginException&) {
    reply.kind = Reply::Kind::NotImplemented;
  }
  co_return reply;
}

// A missing member and one that isn't a text both give a marker that equals no expected path or
// bookmark, so the test fails with a readable value and no null pointer is followed.
QString text(const MethodValue& reply, const char* key) {
  const MethodValue* value = reply.member(QString::fromLatin1(key));
  return value && value->text() ? *value->text() : QStringLiteral("<no text>");
}

// No value for a missing or non-boolean member, which keeps "not there" apart from false; a check
// for false can't pass by accident.
std::optional<bool> flag(const MethodValue& reply, const char* key) {
  const MethodValue* value = reply.member(QString::fromLatin1(key));
  if (!value || !value->boolean()) return std::nullopt;
  return *value->boolean();
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The script and the window exist before the controller is made, because members are initialised
// before the constructor's body runs. The controller works on pointers to both, and tests may
// replace or destroy them afterwards.
class FolderAccessControllerTest : public ::testing::Test {
 protected:
  FolderAccessControllerTest() {
    // Held by a QPointer, which turns null when the object is deleted. That allows a test to end
    // the controller early and still lets the fixture clean up.
    controller = new FerrolynFolderAccessController(std::make_unique<FakeDirectoryDialog>(script));
    controller->registerWith(channel, window.get());
  }
  // Runs before the members are destroyed, so the controller goes while channel and window still
  // exist. Where a test has already deleted it, the pointer is null and the delete does nothing.
  ~FolderAccessControllerTest() override { delete controller.data(); }

  // Without arguments this sends an empty map, not an absent value; tests about missing arguments
  // pass MethodValue() explicitly.
  Reply call(const char* method, MethodValue arguments = MethodMap{}) {
    return runSync(replyTo(&channel, QString::fromLatin1(method), std::move(arguments)));
  }

  // Creates the folder if it isn't there yet, so a bookmark can read its device and inode.
  QString folder(const QString& name) {
    const QString path = temp.file(name);
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
  }

  // Makes a bookmark without going through the chooser, as the base64 text of the record's bytes,
  // which is the form that startAccessingBookmark takes.
  static QString bookmarkOf(const QString& path) {
    return QString::fromLatin1(FolderBookmark::ofFolder(path).toData().toBase64());
  }

  Reply start(const QString& bookmark) { return call("startAccessingBookmark", MethodMap{{"bookmark", bookmark}}); }

  // Returns the paths in the table's own order and checks on the way that each is stored with its
  // matching file URL.
  std::vector<QString> activePaths() const {
    std::vector<QString> paths;
    for (const auto& [path, url] : controller->activeUrls()) {
      EXPECT_EQ(url, QUrl::fromLocalFile(path));
      paths.push_back(path);
    }
    return paths;
  }

  TempFolder temp;
  // Shared with the chooser, so answers set after the controller was built still reach it.
  std::shared_ptr<FakeDialogScript> script = std::make_shared<FakeDialogScript>();
  MethodChannel channel{QString::fromLatin1(folderAccessChannelName)};
  std::unique_ptr<QWindow> window = std::make_unique<QWindow>();
  QPointer<FerrolynFolderAccessController> controller;
};

// Only a text with something besides whitespace becomes the start folder, and it is then passed on
// unchanged: " /home/anna\n" keeps its blank and its newline. Unusable arguments are no error; the
// chooser just opens without a start folder.
TEST_F(FolderAccessControllerTest, ChooserOpensWithFixedTextsFolderCreationAndTheGivenStartFolder) {
  struct Case {
    const char* name;
    MethodValue arguments;
    std::optional<QString> startFolder;
  } cases[] = {
      {"no arguments", MethodValue(), std::nullopt},
      {"arguments not a map", MethodList{"/home/anna"}, std::nullopt},
      {"empty map", MethodMap{}, std::nullopt},
      {"null", MethodMap{{"initialDirectory", MethodValue()}}, std::nullopt},
      {"not a text", MethodMap{{"initialDirectory", 42}}, std::nullopt},
      {"blank", MethodMap{{"initialDirectory", " \t\r\n "}}, std::nullopt},
      {"folder", MethodMap{{"initialDirectory", "/home/anna"}}, QStringLiteral("/home/anna")},
      {"untrimmed", MethodMap{{"initialDirectory", " /home/anna\n"}}, QStringLiteral(" /home/anna\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script outlives the single case, so old requests must go for the count of one below to
    // hold.
    script->requests.clear();
    const Reply reply = call("chooseDirectory", c.arguments);
    EXPECT_EQ(reply.kind, Reply::Kind::Value);
    EXPECT_TRUE(reply.value.isNull()) << "the fake chooser cancels";
    // Stops here if no request came, because front() on an empty vector is undefined.
    ASSERT_EQ(script->requests.size(), 1u);
    const DirectoryRequest& request = script->requests.front();
    EXPECT_EQ(request.acceptLabel, QStringLiteral("Ordner verwenden"));
    EXPECT_EQ(request.message, QStringLiteral("Wähle den Ordner, den Ferrolyn dauerhaft synchronisieren darf."));
    EXPECT_TRUE(request.canCreateFolders);
    EXPECT_EQ(request.startFolder, c.startFolder);
    EXPECT_EQ(request.parent, window.get());
  }
}

// The window is destroyed after registration. The controller has to notice this and pass no
// parent, not the old address.
TEST_F(FolderAccessControllerTest, ChooserWithoutItsWindowHasNoParent) {
  window.reset();
  call("chooseDirectory");
  ASSERT_EQ(script->requests.size(), 1u);
  EXPECT_EQ(script->requests.front().parent, nullptr);
}

TEST_F(FolderAccessControllerTest, ChosenFolderRepliesItsPathAndABookmarkThatOpensItAgain) {
  const QString belege = folder(QStringLiteral("Belege"));
  // Four spellings of one folder, which must all reply the same path. "Scans" is never created in
  // this test, so "Scans/../Belege" can be shortened only as text; asking the file system to walk
  // it would fail.
  for (const QString& answer : {belege, belege + u'/', belege + QStringLiteral("/./"),
                                temp.path() + QStringLiteral("//Scans/../Belege")}) {
    SCOPED_TRACE(answer.toStdString());
    script->answer = answer;
    const Reply chosen = call("chooseDirectory", MethodMap{{"initialDirectory", temp.path()}});
    ASSERT_EQ(chosen.kind, Reply::Kind::Value);
    ASSERT_NE(chosen.value.map(), nullptr);
    EXPECT_EQ(chosen.value.map()->size(), 3u);
    EXPECT_EQ(text(chosen.value, "path"), belege);
    EXPECT_EQ(flag(chosen.value, "accessing"), true);
    const QString bookmark = text(chosen.value, "bookmark");
    // A line break would make the bookmark unusable, since startAccessingBookmark rejects base64
    // that contains one.
    EXPECT_FALSE(bookmark.contains(u'\n'));
    const FolderBookmark record = FolderBookmark::fromData(QByteArray::fromBase64(bookmark.toLatin1()));
    const FolderBookmark expected = FolderBookmark::ofFolder(belege);
    EXPECT_EQ(record.path, belege);
    // Device and inode identify the folder itself, independent of how its path was spelled.
    EXPECT_EQ(record.device, expected.device);
    EXPECT_EQ(record.inode, expected.inode);
    EXPECT_EQ(activePaths(), std::vector<QString>{belege});

    // The folder is already in the table from the choice above, so this start also shows that the
    // two ways in share one entry. The folder hasn't changed, hence not stale.
    const Reply started = start(bookmark);
    ASSERT_EQ(started.kind, Reply::Kind::Value);
    EXPECT_EQ(text(started.value, "path"), belege);
    EXPECT_EQ(flag(started.value, "accessing"), true);
    EXPECT_EQ(flag(started.value, "stale"), false);
    EXPECT_EQ(activePaths(), std::vector<QString>{belege}) << "one entry per path";
  }
}

// Cancelling is an ordinary reply without a value, not an error. The folder started beforehand
// makes it visible that nothing was released.
TEST_F(FolderAccessControllerTest, CancelledChooserRepliesNullAndKeepsTheTable) {
  const QString scans = folder(QStringLiteral("Scans"));
  ASSERT_EQ(start(bookmarkOf(scans)).kind, Reply::Kind::Value);
  script->answer = std::nullopt;
  const Reply reply = call("chooseDirectory");
  EXPECT_EQ(reply.kind, Reply::Kind::Value);
  EXPECT_TRUE(reply.value.isNull());
  EXPECT_EQ(activePaths(), std::vector<QString>{scans});
}

TEST_F(FolderAccessControllerTest, ChosenFolderThatCannotBeBookmarkedRepliesBookmarkFailed) {
  const QString scans = folder(QStringLiteral("Scans"));
  ASSERT_EQ(start(bookmarkOf(scans)).kind, Reply::Kind::Value);
  const QString file = temp.write(QStringLiteral("notiz.txt"), "x");
  // Two reasons why a folder can't be bookmarked: nothing exists at the path, or a plain file is
  // there. The details carry the system's own text, so the reply tells them apart under one code.
  struct Case {
    QString answer;
    int error;
  } cases[] = {{temp.file(QStringLiteral("gibt-es-nicht")), ENOENT}, {file, ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.toStdString());
    script->answer = c.answer;
    const Reply reply = call("chooseDirectory");
    ASSERT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.code, "bookmark_failed");
    EXPECT_EQ(reply.message, kFailedMessage);
    EXPECT_EQ(reply.details, MethodValue(systemError(c.error)));
    EXPECT_EQ(activePaths(), std::vector<QString>{scans}) << "a failure changes nothing";
  }
}

// The base64 must be strict, and a fault in it counts as if no bookmark had been given. "QUJDRA"
// has six characters, not a multiple of four; "-_-_" has the right length but the URL alphabet;
// "QQ==QUJD" goes on after its padding. Raw bytes are refused too, even those of a valid record,
// because the argument has to be a text.
TEST_F(FolderAccessControllerTest, BookmarkArgumentThatIsMissingOrNotBase64RepliesBookmarkMissing) {
  const QString scans = folder(QStringLiteral("Scans"));
  const QString good = bookmarkOf(scans);
  ASSERT_EQ(start(good).kind, Reply::Kind::Value);
  struct Case {
    const char* name;
    MethodValue arguments;
  } cases[] = {
      {"no arguments", MethodValue()},
      {"arguments not a map", MethodList{good}},
      {"no bookmark", MethodMap{{"path", scans}}},
      {"null", MethodMap{{"bookmark", MethodValue()}}},
      {"number", MethodMap{{"bookmark", 7}}},
      {"bytes", MethodMap{{"bookmark", FolderBookmark::ofFolder(scans).toData()}}},
      {"not base64", MethodMap{{"bookmark", "kein base64!"}}},
      {"line break", MethodMap{{"bookmark", good.left(8) + u'\n' + good.mid(8)}}},
      {"surrounding blank", MethodMap{{"bookmark", u' ' + good}}},
      {"missing padding", MethodMap{{"bookmark", "QUJDRA"}}},
      {"url alphabet", MethodMap{{"bookmark", "-_-_"}}},
      {"padding inside", MethodMap{{"bookmark", "QQ==QUJD"}}},
      {"non-ASCII", MethodMap{{"bookmark", "QUJDÄ==="}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call("startAccessingBookmark", c.arguments);
    ASSERT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.code, "bookmark_missing");
    EXPECT_EQ(reply.message, kMissingMessage);
    EXPECT_TRUE(reply.details.isNull());
    // The folder started at the top must still be there after each rejected call.
    EXPECT_EQ(activePaths(), std::vector<QString>{scans});
  }
}

// Here the text is proper base64 but its bytes aren't a usable record. That gives another code
// than a missing bookmark, with details that name the reason.
TEST_F(FolderAccessControllerTest, Base64ThatIsNotOurRecordRepliesBookmarkResolveFailedWithDetails) {
  const QString scans = folder(QStringLiteral("Scans"));
  ASSERT_EQ(start(bookmarkOf(scans)).kind, Reply::Kind::Value);
  QByteArray otherVersion = FolderBookmark::ofFolder(scans).toData();
  // Byte 4 holds the version of the record; the rest stays valid, so the reply can only be about
  // the version.
  otherVersion[4] = 7;
  // Data without any bytes belongs here and not to bookmark_missing. The shortened record still
  // begins correctly, so it is reported as damaged and not as foreign data.
  struct Case {
    const char* name;
    QByteArray data;
    QString details;
  } cases[] = {
      {"empty", QByteArray(), QStringLiteral("Die Daten sind keine Ordnerfreigabe von Ferrolyn.")},
      {"random bytes", QByteArray::fromHex("5be1c0ffee0042a7d9e8f7"),
       QStringLiteral("Die Daten sind keine Ordnerfreigabe von Ferrolyn.")},
      {"other version", otherVersion, QStringLiteral("Die Ordnerfreigabe hat die unbekannte Version 7.")},
      {"cut short", FolderBookmark::ofFolder(scans).toData().chopped(2),
       QStringLiteral("Die gespeicherte Ordnerfreigabe ist beschädigt.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = start(QString::fromLatin1(c.data.toBase64()));
    ASSERT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.code, "bookmark_resolve_failed");
    EXPECT_EQ(reply.message, kResolveMessage);
    EXPECT_EQ(reply.details, MethodValue(c.details));
    EXPECT_EQ(activePaths(), std::vector<QString>{scans});
  }
}

TEST_F(FolderAccessControllerTest, BookmarkOfAReplacedOrRemovedFolderIsStaleAndStillRecorded) {
  const QString scans = folder(QStringLiteral("Scans"));
  const QString bookmark = bookmarkOf(scans);
  // Renaming keeps the old folder alive with its inode, so the new one at the same path is sure to
  // get a different inode. After deleting it, the file system could hand out the same number
  // again.
  ASSERT_TRUE(QDir().rename(scans, temp.file(QStringLiteral("alt"))));
  ASSERT_TRUE(QDir().mkpath(scans));

  Reply reply = start(bookmark);
  ASSERT_EQ(reply.kind, Reply::Kind::Value);
  EXPECT_EQ(text(reply.value, "path"), scans);
  EXPECT_EQ(flag(reply.value, "stale"), true);
  EXPECT_EQ(flag(reply.value, "accessing"), true);
  EXPECT_EQ(activePaths(), std::vector<QString>{scans});

  // With nothing left at the path the bookmark is still answered with a value: stale tells the
  // caller, and the path is recorded all the same.
  ASSERT_TRUE(QDir().rmdir(scans));
  reply = start(bookmark);
  ASSERT_EQ(reply.kind, Reply::Kind::Value);
  EXPECT_EQ(text(reply.value, "path"), scans);
  EXPECT_EQ(flag(reply.value, "stale"), true);
  EXPECT_EQ(activePaths(), std::vector<QString>{scans});
}

// Paths are compared as recorded text. "A/" names the same folder as "A" but isn't in the table,
// so it counts as unknown and releases everything, just like a missing path.
TEST_F(FolderAccessControllerTest, StopReleasesExactlyThatPathAndAnUnknownOrMissingPathReleasesAll) {
  const QString a = folder(QStringLiteral("A"));
  const QString b = folder(QStringLiteral("B"));
  struct Case {
    const char* name;
    MethodValue arguments;
    std::vector<QString> left;
  } cases[] = {
      {"recorded path", MethodMap{{"path", a}}, {b}},
      {"never started", MethodMap{{"path", temp.file(QStringLiteral("C"))}}, {}},
      {"same folder, other spelling", MethodMap{{"path", a + u'/'}}, {}},
      {"null path", MethodMap{{"path", MethodValue()}}, {}},
      {"path not a text", MethodMap{{"path", 1}}, {}},
      {"no path", MethodMap{}, {}},
      {"no arguments", MethodValue(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has released one or both folders, so both are started again. That works
    // because starting a recorded folder adds no second entry.
    ASSERT_EQ(start(bookmarkOf(a)).kind, Reply::Kind::Value);
    ASSERT_EQ(start(bookmarkOf(b)).kind, Reply::Kind::Value);
    ASSERT_EQ(activePaths(), (std::vector<QString>{a, b}));
    const Reply reply = call("stopAccessingBookmark", c.arguments);
    EXPECT_EQ(reply.kind, Reply::Kind::Value);
    EXPECT_TRUE(reply.value.isNull());
    EXPECT_EQ(activePaths(), c.left);
  }
  // The last case left the table empty, so this stop finds nothing to release.
  const Reply again = call("stopAccessingBookmark", MethodMap{{"path", a}});
  EXPECT_EQ(again.kind, Reply::Kind::Value) << "stopping with an empty table is no error";
  EXPECT_TRUE(activePaths().empty());
}

// The table doesn't count its users: two starts and one choice of the same folder are undone by a
// single stop.
TEST_F(FolderAccessControllerTest, StartingOrChoosingARecordedFolderAgainKeepsOneEntry) {
  const QString a = folder(QStringLiteral("A"));
  const QString bookmark = bookmarkOf(a);
  ASSERT_EQ(start(bookmark).kind, Reply::Kind::Value);
  ASSERT_EQ(start(bookmark).kind, Reply::Kind::Value);
  EXPECT_EQ(activePaths(), std::vector<QString>{a});
  // The trailing slash checks that the path is normalised before the table is searched; otherwise
  // "A/" would become a second entry.
  script->answer = a + u'/';
  ASSERT_EQ(call("chooseDirectory").kind, Reply::Kind::Value);
  EXPECT_EQ(activePaths(), std::vector<QString>{a});
  // One stop releases it: there is no second access left behind.
  call("stopAccessingBookmark", MethodMap{{"path", a}});
  EXPECT_TRUE(activePaths().empty());
}

// Method names are matched exactly, including case: "ChooseDirectory" differs from a known method
// only in its first letter.
TEST_F(FolderAccessControllerTest, UnknownMethodGetsTheNotImplementedReply) {
  EXPECT_EQ(call("openFolder", MethodMap{{"path", temp.path()}}).kind, Reply::Kind::NotImplemented);
  EXPECT_EQ(call("ChooseDirectory").kind, Reply::Kind::NotImplemented);
}

// The channel outlives the controller, so calls can still arrive on it. They have to end as not
// implemented and must not reach the deleted object.
TEST_F(FolderAccessControllerTest, EveryCallAfterTheControllerIsGoneGetsTheNotImplementedReply) {
  // A valid bookmark, made while the controller still exists, so the reply can't be put down to
  // bad arguments.
  const QString bookmark = bookmarkOf(folder(QStringLiteral("A")));
  delete controller.data();
  for (const char* method : {"chooseDirectory", "startAccessingBookmark", "stopAccessingBookmark"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, MethodMap{{"bookmark", bookmark}}).kind, Reply::Kind::NotImplemented);
  }
  // The chooser was never opened, although chooseDirectory was among the calls.
  EXPECT_TRUE(script->requests.empty());
}

TEST_F(FolderAccessControllerTest, ControllerGoneWhileTheChooserIsOpenGetsTheNotImplementedReply) {
  script->answer = folder(QStringLiteral("A"));
  // Runs inside the chooser after it has recorded the request. deleteLater leaves the deletion to
  // the event loop, so the controller goes while the chooser waits for its next turn, not in the
  // middle of this callback.
  script->whileOpen = [this] { controller->deleteLater(); };
  // The chooser does answer with an existing folder, but nobody is left to record it, so the
  // caller gets no path and no bookmark.
  EXPECT_EQ(call("chooseDirectory").kind, Reply::Kind::NotImplemented);
  // Confirms that the deletion really took place during the call and wasn't still pending when the
  // reply came.
  EXPECT_TRUE(controller.isNull());
}

}  // namespace
