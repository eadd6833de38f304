/*
 * Answers the cloud's API and blob requests from lists in memory, and lets a test fill those
 * lists, make transfers fail and read the result back. An upload passes through three handlers:
 * prepareUpload files a pending record under a new token, receiveBlob puts the bytes into it, and
 * completeUpload turns it into a list entry. A download goes from prepareDownload to sendBlob by
 * file id. The API handlers except the session exchange check the session token; the blob handlers
 * do not. The lists and counters are guarded by mutex_: entryWithId and nextTimestamp expect it
 * held, while authorised takes it itself.
 */
#include "support/fake_cloud.h"

#include <cstdio>
#include <stdexcept>
#include <initializer_list>

namespace {

ScriptedAnswer refusal(int status, const std::string& message) {
  return ScriptedAnswer::json(status, Json{{"ok", false}, {"message", message}});
}

// The value of `name` in a raw query text of the form a=1&b=2.
std::string queryValue(const std::string& query, const std::string& name) {
  // For "a=1&token=7" and "token" the first part is "a=1"; the second runs from 4 to 11 and gives
  // "7". The last part ends at the text's size, so start becomes size + 1 and the loop stops.
  // Values come back raw, without percent-decoding.
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    // The "=" belongs to the prefix, so "token" does not match a member called "token2".
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

// A member of another type counts as missing, so a numeric "fileId" reads as empty here, unlike in
// firstText.
std::string textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first of the members present, in its text form (a number as digits).
std::string firstText(const Json& object, std::initializer_list<const char*> keys) {
  // A null member is passed over like an absent one: {"id": null, "fileId": 42} gives "42".
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return jsonTextForm(*it).toStdString();
  }
  return {};
}

}  // namespace

FakeCloud::FakeCloud() {
  // The paths are matched without their query, so the blob handlers read token and id from the
  // query themselves.
  server_.handle("POST", "/api/auth/firebase-session", [this](const RecordedRequest& r) { return exchangeSession(r); });
  server_.handle("GET", "/api/cloud/files", [this](const RecordedRequest& r) { return listFiles(r); });
  server_.handle("POST", "/api/cloud/upload-url", [this](const RecordedRequest& r) { return prepareUpload(r); });
  server_.handle("PUT", "/blob/upload", [this](const RecordedRequest& r) { return receiveBlob(r); });
  server_.handle("POST", "/api/cloud/upload-complete", [this](const RecordedRequest& r) { return completeUpload(r); });
  server_.handle("POST", "/api/cloud/download-url", [this](const RecordedRequest& r) { return prepareDownload(r); });
  server_.handle("GET", "/blob/download", [this](const RecordedRequest& r) { return sendBlob(r); });
}

std::string FakeCloud::addFile(const std::string& relativePath, const std::string& content) {
  std::lock_guard lock(mutex_);
  const std::string id = "cloud-" + std::to_string(++nextId_);
  entries_.push_back(Entry{Json{{"id", id},
                                {"relativePath", relativePath},
                                {"sizeBytes", content.size()},
                                {"mimeType", "application/octet-stream"},
                                {"updatedAt", nextTimestamp()}},
                           id, content});
  return id;
}

void FakeCloud::addListEntry(Json entry, const std::string& content) {
  std::lock_guard lock(mutex_);
  // Taken before the entry is moved away below. With none of these members the id is empty.
  const std::string id = firstText(entry, {"id", "fileId", "cloudFileId"});
  entries_.push_back(Entry{std::move(entry), id, content});
}

void FakeCloud::removeFile(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Drops each entry with that id, as addListEntry may have listed it twice; an unknown id changes
  // nothing.
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void FakeCloud::failUpload(int n, int status) {
  std::lock_guard lock(mutex_);
  // Turns "the n-th from now" into an absolute PUT number: after 3 PUTs, n = 1 marks number 4. The
  // counter only grows, so a mark is hit once and need not be erased.
  failingPuts_[putsSeen_ + n] = status;
}

void FakeCloud::failDownload(int n, int status) {
  std::lock_guard lock(mutex_);
  failingGets_[getsSeen_ + n] = status;
}

void FakeCloud::failUploadOf(const std::string& relativePath, int status) {
  std::lock_guard lock(mutex_);
  failingPutsOf_[relativePath] = status;
}

void FakeCloud::failDownloadOf(const std::string& relativePath, int status) {
  std::lock_guard lock(mutex_);
  failingGetsOf_[relativePath] = status;
}

void FakeCloud::expireSession() {
  std::lock_guard lock(mutex_);
  // Tokens carry the generation, so "session-1" stops matching as soon as this becomes 2.
  // Exchanges do not raise it: two in a row hand out the same token.
  ++sessionGeneration_;
}

int FakeCloud::sessionExchanges() const {
  std::lock_guard lock(mutex_);
  return sessionExchanges_;
}

void FakeCloud::setListsTimestamps(bool lists) {
  std::lock_guard lock(mutex_);
  listsTimestamps_ = lists;
}

std::vector<FakeCloud::File> FakeCloud::files() const {
  std::lock_guard lock(mutex_);
  std::vector<File> files;
  for (const Entry& entry : entries_) files.push_back(File{entry.id, firstText(entry.listed, {"relativePath", "path", "fileName", "name"}), entry.content});
  return files;
}

std::map<std::string, std::string> FakeCloud::tree() const {
  std::map<std::string, std::string> tree;
  // No lock here, because files() takes the mutex, which is not recursive.
  for (const File& file : files()) tree[file.relativePath] = file.content;
  return tree;
}

int FakeCloud::confirmedUploads() const {
  std::lock_guard lock(mutex_);
  return confirmedUploads_;
}

int FakeCloud::blobDownloads() const {
  std::lock_guard lock(mutex_);
  return blobDownloads_;
}

bool FakeCloud::authorised(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  // A request without the header yields no value, which equals no string, so it is refused.
  // Handlers must call this before they lock mutex_, or they would deadlock.
  return request.header("Authorization") == "Bearer session-" + std::to_string(sessionGeneration_);
}

void FakeCloud::replaceContent(const std::string& id, const std::string& content) {
  std::lock_guard lock(mutex_);
  Entry* entry = entryWithId(id);
  if (!entry) throw std::logic_error("no cloud file " + id);
  entry->content = content;
  // Size and time change together with the content, so the next listing shows the file as changed.
  entry->listed["sizeBytes"] = content.size();
  entry->listed["updatedAt"] = nextTimestamp();
}

std::string FakeCloud::updatedAtOf(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    // An entry added without "updatedAt" gives an empty text; only an unknown id throws.
    if (entry.id == id) return entry.listed.value("updatedAt", std::string());
  }
  throw std::logic_error("no cloud file " + id);
}

// Finds the first entry with the id. The pointer holds only while the mutex is held and entries_
// is unchanged, since an added or removed entry can move the others.
FakeCloud::Entry* FakeCloud::entryWithId(const std::string& id) {
  for (Entry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string FakeCloud::nextTimestamp() {
  // A counted clock, one second per call, gives successive changes different times without
  // waiting. The 75th call gives 00:01:15.
  const int seconds = ++clockSeconds_;
  char text[32];
  std::snprintf(text, sizeof text, "2025-01-01T%02d:%02d:%02d.000Z", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
  return text;
}

ScriptedAnswer FakeCloud::exchangeSession(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  ++sessionExchanges_;
  const std::string token = "session-" + std::to_string(sessionGeneration_);
  return ScriptedAnswer::json(200, Json{{"ok", true}, {"token", token}, {"userId", "user-1"}, {"account", Json{{"uid", "uid-1"}}}});
}

ScriptedAnswer FakeCloud::listFiles(const RecordedRequest& request) {
  if (!authorised(request)) return refusal(401, "Sitzung abgelaufen.");
  std::lock_guard lock(mutex_);
  Json files = Json::array();
  for (const Entry& entry : entries_) {
    files.push_back(entry.listed);
    // Only the copy in the answer loses the member; the stored entry keeps it for updatedAtOf.
    if (!listsTimestamps_) files.back().erase("updatedAt");
  }
  return ScriptedAnswer::json(200, Json{{"ok", true}, {"files", files}});
}

ScriptedAnswer FakeCloud::prepareUpload(const RecordedRequest& request) {
  if (!authorised(request)) return refusal(401, "Sitzung abgelaufen.");
  const Json body = request.jsonBody();
  std::lock_guard lock(mutex_);
  std::string fileId = textMember(body, "fileId");
  // A given id means a new version of a listed file, so it must exist. Without one, an id is
  // reserved now, but the file is not listed until completeUpload.
  if (!fileId.empty() && !entryWithId(fileId)) return refusal(404, "Cloud-Datei wurde nicht gefunden.");
  if (fileId.empty()) fileId = "cloud-" + std::to_string(++nextId_);
  // A token per preparation rather than per file keeps two preparations for one file apart.
  const std::string token = std::to_string(++nextToken_);
  pending_[token] = PendingUpload{fileId, textMember(body, "relativePath"), textMember(body, "fileName"),
                                  textMember(body, "mimeType"), std::nullopt};
  return ScriptedAnswer::json(200, Json{{"ok", true},
                                        {"fileId", fileId},
                                        {"uploadUrl", server_.url(QStringLiteral("/blob/upload?token=")).toStdString() + token}});
}

ScriptedAnswer FakeCloud::receiveBlob(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Counted before any check, so refused PUTs use up a number too. A failure by number also comes
  // before the one by path and leaves that one waiting.
  const int number = ++putsSeen_;
  if (const auto failing = failingPuts_.find(number); failing != failingPuts_.end()) {
    return ScriptedAnswer::text(failing->second, "<Error/>", "application/xml");
  }
  const auto pending = pending_.find(queryValue(request.query, "token"));
  if (pending == pending_.end()) return ScriptedAnswer::text(403, "<Error/>", "application/xml");
  if (const auto failing = failingPutsOf_.find(pending->second.relativePath); failing != failingPutsOf_.end()) {
    // The status is copied first because erase invalidates the iterator. Erasing makes the failure
    // happen once, so a retry can succeed.
    const int status = failing->second;
    failingPutsOf_.erase(failing);
    return ScriptedAnswer::text(status, "<Error/>", "application/xml");
  }
  if (request.header("x-ms-blob-type") != std::string("BlockBlob")) return ScriptedAnswer::text(400, "<Error/>", "application/xml");
  // Only stored with the pending record; a repeated PUT with the same token replaces the bytes.
  pending->second.content = request.body;
  return ScriptedAnswer::text(201, "", std::nullopt);
}

ScriptedAnswer FakeCloud::completeUpload(const RecordedRequest& request) {
  if (!authorised(request)) return refusal(401, "Sitzung abgelaufen.");
  const std::string fileId = textMember(request.jsonBody(), "fileId");
  std::lock_guard lock(mutex_);
  auto arrived = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // Tests whether a PUT arrived, not whether it had bytes, so an empty file can be confirmed
    // too.
    if (it->second.fileId == fileId && it->second.content) arrived = it;
  }
  if (arrived == pending_.end()) return refusal(409, "Die Datei ist noch nicht vollständig hochgeladen.");
  // A copy, because the erase on the next line destroys the record.
  const PendingUpload upload = arrived->second;
  pending_.erase(arrived);
  const Json listed{{"id", fileId},
                    {"relativePath", upload.relativePath},
                    {"sizeBytes", upload.content->size()},
                    {"mimeType", upload.mimeType},
                    {"updatedAt", nextTimestamp()}};
  // A known file is replaced in place and keeps its position in the list. If it was removed since
  // prepareUpload, it is appended again under the same id.
  if (Entry* entry = entryWithId(fileId)) {
    entry->listed = listed;
    entry->content = *upload.content;
  } else {
    entries_.push_back(Entry{listed, fileId, *upload.content});
  }
  ++confirmedUploads_;
  return ScriptedAnswer::json(200, Json{{"ok", true}, {"file", listed}});
}

ScriptedAnswer FakeCloud::prepareDownload(const RecordedRequest& request) {
  if (!authorised(request)) return refusal(401, "Sitzung abgelaufen.");
  const std::string fileId = textMember(request.jsonBody(), "fileId");
  std::lock_guard lock(mutex_);
  if (!entryWithId(fileId)) return refusal(404, "Cloud-Datei wurde nicht gefunden.");
  return ScriptedAnswer::json(
      200, Json{{"ok", true}, {"downloadUrl", server_.url(QStringLiteral("/blob/download?id=")).toStdString() + fileId}});
}

ScriptedAnswer FakeCloud::sendBlob(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Numbered like the PUTs: each GET counts, even one for an unknown id.
  const int number = ++getsSeen_;
  if (const auto failing = failingGets_.find(number); failing != failingGets_.end()) {
    return ScriptedAnswer::text(failing->second, "<Error/>", "application/xml");
  }
  const Entry* entry = entryWithId(queryValue(request.query, "id"));
  if (!entry) return ScriptedAnswer::text(404, "<Error/>", "application/xml");
  // Looks up the path by the same member names as files(), so failDownloadOf also works for
  // entries with odd names.
  const std::string path = firstText(entry->listed, {"relativePath", "path", "fileName", "name"});
  if (const auto failing = failingGetsOf_.find(path); failing != failingGetsOf_.end()) {
    const int status = failing->second;
    failingGetsOf_.erase(failing);
    return ScriptedAnswer::text(status, "<Error/>", "application/xml");
  }
  // Reached only when the content is sent, so scripted failures and unknown ids do not count as
  // downloads.
  ++blobDownloads_;
  return ScriptedAnswer::text(200, entry->content, "application/octet-stream");
}
