#include "services/remote_list_reader.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

static_assert(kRemoteListPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace od = simdjson::ondemand;

enum Member { Id, FileId, CloudFileId, RelativePath, Path, FileName, Name, SizeBytes, Size, MimeType, UpdatedAt,
              UploadedAt, CreatedAt, MemberCount };

constexpr std::string_view kMemberNames[MemberCount] = {"id",       "fileId",    "cloudFileId", "relativePath", "path",
                                                        "fileName", "name",      "sizeBytes",   "size",         "mimeType",
                                                        "updatedAt", "uploadedAt", "createdAt"};

// Any fault in the text: the general reader takes over and reports it.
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
// all of them, are taken where they stand in the answer, so nothing is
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
// answer is found as a whole-text parser would find it.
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

class ListReader {
 public:
  std::optional<QList<RemoteCloudFile>> read(od::document& document) {
    od::object payload;
    if (document.get_object().get(payload) != simdjson::SUCCESS) return std::nullopt;
    QList<RemoteCloudFile> entries;
    // As with any JSON reader here, the last "files" member counts.
    for (auto member : payload) {
      od::field field = take(std::move(member));
      if (keyOf(field) != "files") {
        check(field.value());
        continue;
      }
      entries.clear();
      od::value files = field.value();
      if (take(files.type()) != od::json_type::array) {
        check(files);
        continue;
      }
      od::array list = take(files.get_array());
      entries.reserve(static_cast<qsizetype>(take(list.count_elements())));
      for (auto element : list) {
        od::value value = take(std::move(element));
        if (take(value.type()) != od::json_type::object) {
          check(value);
          continue;
        }
        entries.append(entry(take(value.get_object())));
      }
    }
    // Nothing may follow the object.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return entries;
  }

 private:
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
    for (const auto& [bytes, shared] : kinds_) {
      if (bytes == text) return shared;
    }
    QString read = textOf(text);
    if (kinds_.size() < kSharedKinds) kinds_.emplace_back(std::string(text), read);
    return read;
  }

  static constexpr std::size_t kSharedKinds = 32;
  std::vector<std::pair<std::string, QString>> kinds_;
};

}  // namespace

std::optional<QList<RemoteCloudFile>> readRemoteFileList(std::string_view utf8, std::size_t readable) {
  simdjson::padded_string copy;
  if (readable < utf8.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(utf8);
    utf8 = copy;
  }
  od::parser parser;
  od::document document;
  if (parser.iterate(simdjson::padded_string_view(utf8.data(), utf8.size(), utf8.size() + simdjson::SIMDJSON_PADDING))
          .get(document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  try {
    return ListReader().read(document);
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}
