#include "services/remote_list_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/http_client.h"

namespace {

namespace od = simdjson::ondemand;

// A batch of elements is read once it holds this many bytes: small enough
// to stay in the cache, large enough that starting a parse costs nothing.
constexpr std::size_t kBatchBytes = 64 * 1024;

enum Member { Id, FileId, CloudFileId, RelativePath, Path, FileName, Name, SizeBytes, Size, MimeType, UpdatedAt,
              UploadedAt, CreatedAt, MemberCount };

constexpr std::string_view kMemberNames[MemberCount] = {"id",       "fileId",    "cloudFileId", "relativePath", "path",
                                                        "fileName", "name",      "sizeBytes",   "size",         "mimeType",
                                                        "updatedAt", "uploadedAt", "createdAt"};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that are not UTF-8 fail as HttpResponse::text fails on them.
void requireUtf8(std::string_view bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  if (!view.isValidUtf8()) decodeHttpBody(view.toByteArray(), QByteArray("application/json"));
}

// The entries of a parsed answer by the general rules: the last "files"
// member, each object element of it as fromJson reads it.
QList<RemoteCloudFile> entriesOf(const Json& payload) {
  QList<RemoteCloudFile> entries;
  const auto list = payload.find("files");
  if (list == payload.end() || !list->is_array()) return entries;
  for (const Json& element : *list) {
    if (element.is_object()) entries.append(RemoteCloudFile::fromJson(element));
  }
  return entries;
}

// Any fault in a batch: the general reader takes the batch over.
struct Unreadable {};

void require(simdjson::error_code error) {
  if (error != simdjson::SUCCESS) throw Unreadable{};
}

template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
  T value;
  require(std::move(result).get(value));
  return value;
}

QString textOf(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QByteArrayView bytesOf(std::string_view text) { return QByteArrayView(text.data(), static_cast<qsizetype>(text.size())); }

// A string value as the reader sees it. Strings without escapes, nearly
// all of them, are taken where they stand in the batch, so nothing is
// copied for them.
std::string_view stringOf(od::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && token.back() != '"') token.remove_suffix(1);
  if (token.size() < 2) throw Unreadable{};
  token = token.substr(1, token.size() - 2);
  if (token.find('\\') == std::string_view::npos) return token;
  return take(value.get_string());
}

std::string_view keyOf(od::field& field) {
  const char* raw = field.key().raw();
  const char* end = raw;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') return std::string_view(raw, static_cast<std::size_t>(end - raw));
  return take(field.unescaped_key());
}

// Walks a value the reader has no use for, so that a fault anywhere in the
// batch is found as a whole-text parser would find it.
void check(od::value value) {
  switch (take(value.type())) {
    case od::json_type::array:
      for (auto element : take(value.get_array())) check(take(std::move(element)));
      return;
    case od::json_type::object:
      for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        keyOf(field);
        check(field.value());
      }
      return;
    case od::json_type::number:
      take(value.get_number());
      return;
    case od::json_type::string:
      stringOf(value);
      return;
    case od::json_type::boolean:
      take(value.get_bool());
      return;
    case od::json_type::null:
      if (!take(value.is_null())) throw Unreadable{};
      return;
  }
}

// One member's value as far as the plain reading needs it.
struct Slot {
  enum Kind { Absent, Null, String, Integer, Other } kind = Absent;
  std::string_view text;
  std::int64_t number = 0;
};

Slot slotOf(od::value value) {
  Slot slot;
  switch (take(value.type())) {
    case od::json_type::null:
      if (!take(value.is_null())) throw Unreadable{};
      slot.kind = Slot::Null;
      return slot;
    case od::json_type::string:
      slot.kind = Slot::String;
      slot.text = stringOf(value);
      return slot;
    case od::json_type::number:
      if (take(value.get_number_type()) == od::number_type::signed_integer) {
        slot.kind = Slot::Integer;
        slot.number = take(value.get_int64());
        return slot;
      }
      take(value.get_number());
      slot.kind = Slot::Other;
      return slot;
    default:
      check(value);
      slot.kind = Slot::Other;
      return slot;
  }
}

// The first present member among `names` when it is a string, an empty
// view when none is present; none when the first present one is of
// another kind (its text form is the general reader's business).
std::optional<std::optional<std::string_view>> firstString(const Slot (&m)[MemberCount], std::initializer_list<Member> names) {
  for (Member name : names) {
    if (m[name].kind == Slot::Absent || m[name].kind == Slot::Null) continue;
    if (m[name].kind != Slot::String) return std::nullopt;
    return std::optional<std::string_view>(m[name].text);
  }
  return std::optional<std::optional<std::string_view>>(std::optional<std::string_view>());
}

// The size by the lenient integer rules, for the kinds read here.
std::optional<std::int64_t> integerOr(const Slot& slot, std::int64_t fallback) {
  if (slot.kind == Slot::Absent || slot.kind == Slot::Null) return fallback;
  if (slot.kind != Slot::Integer) return std::nullopt;
  return slot.number;
}

}  // namespace

// Reads the elements of one batch ("[...]") with simdjson On-Demand: no
// parse tree, and texts without escapes taken where they stand.
struct RemoteListReader::Parsing {
  // Appends the batch's entries; false, with some of them appended, when
  // the batch is left to the general reader.
  bool read(std::string_view text, std::size_t readable, QList<RemoteCloudFile>& entries) {
    od::document document;
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), readable)).get(document) !=
        simdjson::SUCCESS) {
      return false;
    }
    try {
      for (auto element : take(document.get_array())) {
        od::value value = take(std::move(element));
        if (take(value.type()) != od::json_type::object) {
          check(value);
          continue;
        }
        entries.append(entry(take(value.get_object())));
      }
      // Nothing may follow the batch.
      return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
    } catch (const Unreadable&) {
      return false;
    } catch (const Json::exception&) {
      return false;
    }
  }

  RemoteCloudFile entry(od::object object) {
    Slot m[MemberCount];
    bool plain = true;
    for (auto member : object) {
      od::field field = take(std::move(member));
      const std::string_view key = keyOf(field);
      int name = 0;
      while (name < MemberCount && key != kMemberNames[name]) ++name;
      if (name == MemberCount) {
        check(field.value());
        continue;
      }
      // The later of two wins: the general reader's business.
      if (m[name].kind != Slot::Absent) plain = false;
      m[name] = slotOf(field.value());
    }
    if (plain) {
      if (std::optional<RemoteCloudFile> read = plainEntry(m)) return std::move(*read);
    }
    require(object.reset().error());
    return RemoteCloudFile::fromJson(parseJson(take(object.raw_json())));
  }

  // The entry as RemoteCloudFile::fromJson reads it, or none when a member
  // of interest is of a kind that reads in a way of its own.
  std::optional<RemoteCloudFile> plainEntry(const Slot (&m)[MemberCount]) {
    const auto id = firstString(m, {Id, FileId, CloudFileId});
    const auto path = firstString(m, {RelativePath, Path, FileName, Name});
    const auto mimeType = firstString(m, {MimeType});
    const auto stamp = firstString(m, {UpdatedAt, UploadedAt, CreatedAt});
    const std::optional<std::int64_t> size = integerOr(m[Size], 0);
    if (!id || !path || !mimeType || !stamp || !size) return std::nullopt;
    const std::optional<std::int64_t> sizeBytes = integerOr(m[SizeBytes], *size);
    if (!sizeBytes) return std::nullopt;

    RemoteCloudFile entry;
    entry.setTexts(*id ? bytesOf(**id) : QByteArrayView(), *path ? bytesOf(**path) : QByteArrayView("Datei"));
    entry.size = *sizeBytes;
    if (*mimeType) entry.mimeType = sharedText(**mimeType);
    if (*stamp) entry.updatedAt = DateTime::parse(**stamp);
    return entry;
  }

  // A list names only a handful of kinds: their entries share one text.
  QString sharedText(std::string_view text) {
    for (const auto& [bytes, shared] : kinds) {
      if (bytes == text) return shared;
    }
    QString read = textOf(text);
    if (kinds.size() < kSharedKinds) kinds.emplace_back(std::string(text), read);
    return read;
  }

  static constexpr std::size_t kSharedKinds = 32;
  std::vector<std::pair<std::string, QString>> kinds;
  od::parser parser;
};

RemoteListReader::RemoteListReader() : batch_("["), parsing_(std::make_unique<Parsing>()) {}

RemoteListReader::~RemoteListReader() = default;

void RemoteListReader::read(QByteArrayView piece) {
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  // Where the bytes not yet copied to the list's batch or the outside begin.
  const char* from = begin;
  if (readingName_) nameFrom_ = begin;
  for (const char* at = begin; at < end; ++at) {
    switch (place_) {
      case Place::Before:
        if (isSpace(*at)) break;
        if (*at == '{') {
          place_ = Place::Object;
          depth_ = 1;
          nameNext_ = true;
        } else {
          place_ = Place::Whole;
        }
        break;
      case Place::After:
      case Place::Whole:
        at = end - 1;
        break;
      case Place::Object:
        if (listNext_ && *at == '[') {
          listNext_ = false;
          outside_.append(from, at + 1);
          from = at + 1;
          place_ = Place::List;
          listDepth_ = 0;
          afterComma_ = false;
          break;
        }
        readObjectByte(at);
        break;
      case Place::List:
        if (inText_) {
          if (closesText(*at)) inText_ = false;
          break;
        }
        switch (*at) {
          case '"':
            inText_ = true;
            break;
          case '{':
          case '[':
            ++listDepth_;
            break;
          case '}':
          case ']':
            if (listDepth_ > 0) {
              --listDepth_;
              break;
            }
            // The list ends; its closing byte belongs outside.
            batch_.append(from, at);
            from = at;
            readBatch(false);
            place_ = Place::Object;
            break;
          case ',':
            if (listDepth_ == 0 && batch_.size() + static_cast<std::size_t>(at - from) >= kBatchBytes) {
              batch_.append(from, at);
              from = at + 1;
              readBatch(true);
            }
            break;
          default:
            break;
        }
        break;
    }
  }
  if (place_ == Place::List) {
    batch_.append(from, end);
  } else {
    outside_.append(from, end);
  }
  if (readingName_) name_.append(nameFrom_, end);
}

// A byte inside a JSON text: true when it is the text's closing quote.
bool RemoteListReader::closesText(char byte) {
  if (escaped_) {
    escaped_ = false;
    return false;
  }
  if (byte == '\\') {
    escaped_ = true;
    return false;
  }
  return byte == '"';
}

// A byte of the top object outside its lists: depth, texts and the names
// of its members, so that a "files" list is found.
void RemoteListReader::readObjectByte(const char* at) {
  if (inText_) {
    if (closesText(*at)) {
      inText_ = false;
      if (readingName_) {
        name_.append(nameFrom_, at);
        readingName_ = false;
      }
    }
    return;
  }
  switch (*at) {
    case '"':
      inText_ = true;
      listNext_ = false;
      if (depth_ == 1 && nameNext_) {
        readingName_ = true;
        nameFrom_ = at + 1;
        name_.clear();
      }
      return;
    case ':':
      if (depth_ != 1) return;
      nameNext_ = false;
      endKey();
      return;
    case ',':
      listNext_ = false;
      if (depth_ == 1) nameNext_ = true;
      return;
    case '{':
    case '[':
      listNext_ = false;
      ++depth_;
      return;
    case '}':
    case ']':
      listNext_ = false;
      if (--depth_ == 0) place_ = Place::After;
      return;
    default:
      if (!isSpace(*at)) listNext_ = false;
      return;
  }
}

// A member name of the top object is complete: the last "files" member
// counts, so a new one starts the entries afresh.
void RemoteListReader::endKey() {
  bool files = name_ == "files";
  if (!files && name_.find('\\') != std::string::npos) {
    try {
      files = parseJson('"' + name_ + '"') == "files";
    } catch (const Json::parse_error&) {
      // The general reader refuses the name when it reads the outside.
    }
  }
  name_.clear();
  if (!files) return;
  entries_.clear();
  listNext_ = true;
}

// The elements gathered since the last batch, up to a separating comma
// (`beforeComma`) or the end of the list.
void RemoteListReader::readBatch(bool beforeComma) {
  const bool blank = std::all_of(batch_.begin() + 1, batch_.end(), isSpace);
  if (!blank) {
    requireUtf8(std::string_view(batch_).substr(1));
    if (!fault_) readBatchText();
  } else if (afterComma_ || beforeComma) {
    // A comma with no element beside it: the general reader's own fault.
    try {
      parseJson(std::string(afterComma_ ? "[0," : "[") + batch_.substr(1) + (beforeComma ? ",0]" : "]"));
    } catch (const Json::parse_error&) {
      fail(std::current_exception());
    }
  }
  batch_.resize(1);
  afterComma_ = beforeComma;
}

void RemoteListReader::readBatchText() {
  const qsizetype before = entries_.size();
  batch_ += ']';
  const std::size_t size = batch_.size();
  batch_.append(simdjson::SIMDJSON_PADDING, '\0');
  const std::string_view text(batch_.data(), size);
  if (parsing_->read(text, batch_.size(), entries_)) return;
  entries_.remove(before, entries_.size() - before);
  try {
    for (const Json& element : parseJson(text)) {
      if (element.is_object()) entries_.append(RemoteCloudFile::fromJson(element));
    }
  } catch (const Json::parse_error&) {
    fail(std::current_exception());
  }
}

void RemoteListReader::fail(const std::exception_ptr& fault) {
  if (fault_) return;
  fault_ = fault;
  faultAt_ = outside_.size();
}

std::optional<QList<RemoteCloudFile>> RemoteListReader::finish() {
  // A body cut inside the list: its bytes still count for their encoding.
  if (place_ == Place::List) requireUtf8(std::string_view(batch_).substr(1));
  requireUtf8(outside_);
  Json payload;
  try {
    payload = parseJson(outside_);
  } catch (const Json::parse_error& error) {
    // Whichever fault comes first in the text is the one reported.
    if (fault_ && faultAt_ < error.byte) std::rethrow_exception(fault_);
    throw;
  }
  if (fault_) std::rethrow_exception(fault_);
  if (!payload.is_object()) return std::nullopt;
  if (place_ == Place::Whole) return entriesOf(payload);
  return std::move(entries_);
}
