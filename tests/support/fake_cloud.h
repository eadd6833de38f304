#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/fake_http_server.h"

// The cloud service as the sync engine sees it, held in memory behind a
// FakeHttpServer: session exchange, file list, upload preparation, blob
// PUT, upload confirmation, download preparation and blob GET. Uploads take
// effect on confirmation only, like the real service. Safe to use while
// the server threads answer.
class FakeCloud {
 public:
  // One listed cloud file and its content.
  struct File {
    std::string id;
    std::string relativePath;
    std::string content;

    bool operator==(const File&) const = default;
  };

  static constexpr const char* kSessionToken = "session-1";

  FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakeHttpServer& server() { return server_; }
  QString baseUrl() const { return server_.baseUrl(); }

  // A confirmed file at the end of the list; returns its id.
  std::string addFile(const std::string& relativePath, const std::string& content);
  // A list entry exactly as given (any member names, duplicates, odd
  // paths); its "id" (or "fileId") serves `content` for downloads.
  void addListEntry(Json entry, const std::string& content);
  // New content for a listed file, as an upload from another device would
  // leave it: same id, new size and time.
  void replaceContent(const std::string& id, const std::string& content);
  // Drops the file from the list, as a deletion in the cloud would.
  void removeFile(const std::string& id);

  // The n-th blob PUT (or GET) from now, counting from 1, answers `status`
  // and changes nothing.
  void failUpload(int n, int status = 500);
  void failDownload(int n, int status = 500);
  // The next blob PUT (or GET) of that cloud path answers `status`, in
  // whatever order the transfers come.
  void failUploadOf(const std::string& relativePath, int status = 500);
  void failDownloadOf(const std::string& relativePath, int status = 500);
  // Refuses the session handed out so far with 401; the next exchange
  // hands out a new one.
  void expireSession();
  int sessionExchanges() const;
  // Whether listed files carry "updatedAt" (they do unless told otherwise).
  void setListsTimestamps(bool lists);

  // The listed files in list order.
  std::vector<File> files() const;
  // Files by path; the later of two entries with one path wins.
  std::map<std::string, std::string> tree() const;
  // The "updatedAt" the list gives for the file.
  std::string updatedAtOf(const std::string& id) const;
  int confirmedUploads() const;
  int blobDownloads() const;

 private:
  struct Entry {
    Json listed;
    std::string id;
    std::string content;
  };
  struct PendingUpload {
    std::string fileId;
    std::string relativePath;
    std::string fileName;
    std::string mimeType;
    std::optional<std::string> content;  // once its PUT arrived
  };

  ScriptedAnswer exchangeSession(const RecordedRequest& request);
  ScriptedAnswer listFiles(const RecordedRequest& request);
  ScriptedAnswer prepareUpload(const RecordedRequest& request);
  ScriptedAnswer receiveBlob(const RecordedRequest& request);
  ScriptedAnswer completeUpload(const RecordedRequest& request);
  ScriptedAnswer prepareDownload(const RecordedRequest& request);
  ScriptedAnswer sendBlob(const RecordedRequest& request);

  bool authorised(const RecordedRequest& request) const;
  Entry* entryWithId(const std::string& id);
  std::string nextTimestamp();

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::map<std::string, PendingUpload> pending_;  // by upload token
  int nextId_ = 0;
  int nextToken_ = 0;
  int clockSeconds_ = 0;
  int putsSeen_ = 0;
  int getsSeen_ = 0;
  std::map<int, int> failingPuts_;  // PUT number -> status
  std::map<int, int> failingGets_;
  std::map<std::string, int> failingPutsOf_;  // cloud path -> status
  std::map<std::string, int> failingGetsOf_;
  int sessionGeneration_ = 1;
  int sessionExchanges_ = 0;
  bool listsTimestamps_ = true;
  int confirmedUploads_ = 0;
  int blobDownloads_ = 0;
};
