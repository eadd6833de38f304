#pragma once

#include <QByteArrayView>
#include <QList>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "services/remote_cloud_file.h"

// The entries of the service's file list answer ({"files": [...]}), read
// from its UTF-8 bytes as they arrive. A list of 100,000 files is about
// 20 MB: its entries are read a batch at a time, so neither the answer nor
// a parse index of it is ever held whole. Each entry reads exactly as
// RemoteCloudFile::fromJson reads it, elements that are not objects are
// skipped, a missing list is empty, and of several "files" members the
// last counts. Everything outside the list is kept (a few bytes) and read
// by the general JSON reader once the answer is complete, so a fault
// anywhere fails as that reader fails on the whole text.
class RemoteListReader {
 public:
  RemoteListReader();
  RemoteListReader(const RemoteListReader&) = delete;
  RemoteListReader& operator=(const RemoteListReader&) = delete;
  ~RemoteListReader();

  // The next piece of the answer, cut anywhere (inside a text, an escape or
  // a character). Raises HttpError as HttpResponse::text does when a part
  // read so far is not valid UTF-8.
  void read(QByteArrayView piece);

  // The entries once the whole answer has been read: none when it is JSON
  // but not an object. Raises HttpError for bytes that are not UTF-8, then
  // the general reader's Json::parse_error for a text that is not JSON.
  std::optional<QList<RemoteCloudFile>> finish();

 private:
  enum class Place { Before, Object, List, After, Whole };
  struct Parsing;

  void readObjectByte(const char* at);
  bool closesText(char byte);
  void endKey();
  void readBatch(bool beforeComma);
  void readBatchText();
  void fail(const std::exception_ptr& fault);

  Place place_ = Place::Before;
  // Outside the list: the top object's depth, the member name being read
  // at depth 1 and whether a value or a name comes next there.
  int depth_ = 0;
  bool inText_ = false;
  bool escaped_ = false;
  bool nameNext_ = false;
  bool readingName_ = false;
  bool listNext_ = false;
  const char* nameFrom_ = nullptr;
  std::string name_;
  // Inside the list: the depth below it and the batch of whole elements
  // read so far, after "[".
  int listDepth_ = 0;
  bool afterComma_ = false;
  std::string batch_;
  // Everything but the lists' elements, for the general reader.
  std::string outside_;
  // The first fault found in the list and where the list began outside it.
  std::exception_ptr fault_;
  std::size_t faultAt_ = 0;
  QList<RemoteCloudFile> entries_;
  std::unique_ptr<Parsing> parsing_;
};
