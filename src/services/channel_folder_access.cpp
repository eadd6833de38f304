/*
 * Sends each folder request over the channel as a one-entry argument map and boils the reply down
 * to a path, a blank or missing one counting as no folder, while opening a folder goes to the open
 * command instead.
 */
#include "services/channel_folder_access.h"

#include "core/method_channel.h"
#include "platform/open_command.h"

namespace {

// The reply's member in its text form, trimmed; none when missing or null.
std::optional<QString> trimmedMember(const MethodValue& reply, const QString& key) {
  const MethodValue* value = reply.member(key);
  if (value == nullptr || value->isNull()) return std::nullopt;
  // Blank text gives an engaged but empty string, not none, so chooseFolder tests for both.
  return value->textForm().trimmed();
}

}  // namespace

ChannelFolderAccess::ChannelFolderAccess(std::shared_ptr<MethodChannel> channel, std::shared_ptr<OpenCommand> openCommand)
    : channel_(std::move(channel)), openCommand_(std::move(openCommand)) {}

Task<std::optional<_SelectedFerrolynFolder>> ChannelFolderAccess::chooseFolder(std::optional<QString> initialDirectory) {
  MethodMap arguments;
  // The key is sent even without a start directory, then holding a null value.
  arguments.insert(QStringLiteral("initialDirectory"), initialDirectory ? MethodValue(*initialDirectory) : MethodValue());
  const MethodValue reply = co_await channel_->invokeMethod(QStringLiteral("chooseDirectory"), MethodValue(arguments));
  if (reply.isNull()) co_return std::nullopt;
  const std::optional<QString> path = trimmedMember(reply, QStringLiteral("path"));
  if (!path || path->isEmpty()) co_return std::nullopt;
  _SelectedFerrolynFolder selected;
  selected.path = *path;
  // The bookmark is optional and, unlike the path, kept untrimmed.
  if (const MethodValue* bookmark = reply.member(QStringLiteral("bookmark")); bookmark != nullptr && !bookmark->isNull()) {
    selected.bookmark = bookmark->textForm();
  }
  co_return selected;
}

Task<QString> ChannelFolderAccess::startAccess(QString bookmark) {
  MethodMap arguments;
  arguments.insert(QStringLiteral("bookmark"), bookmark);
  const MethodValue reply =
      co_await channel_->invokeMethod(QStringLiteral("startAccessingBookmark"), MethodValue(arguments));
  // Missing, null and blank paths all come back as an empty string; a failed call still raises,
  // unlike in stopAccess.
  co_return trimmedMember(reply, QStringLiteral("path")).value_or(QString());
}

Task<void> ChannelFolderAccess::stopAccess(QString path) {
  MethodMap arguments;
  arguments.insert(QStringLiteral("path"), path);
  try {
    // Awaited inside the try, so a failure that arrives with the reply is swallowed too.
    co_await channel_->invokeMethod(QStringLiteral("stopAccessingBookmark"), MethodValue(arguments));
  } catch (...) {
    // A window that is gone holds no access any more.
  }
}

Task<void> ChannelFolderAccess::openFolder(QString path) { co_await openCommand_->run(path); }
