/*
 * Converts the file index and the state maps between their stored JSON text and the in-memory
 * types. Decoding goes through up to three stages: the compact reader tries the whole text, then
 * simdjson parses it, and single records or values of unusual form are parsed once more as a
 * general Json value. Encoding appends straight to one text buffer and builds no tree. Views taken
 * from simdjson point into the parser's memory, so they are copied into QStrings before the
 * decoder returns.
 */
#include "services/index_codec.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>

#include "core/json.h"
#include "services/compact_index_reader.h"

namespace {

namespace dom = simdjson::dom;

// Copies the bytes, so the result stays valid after the parser is gone. The length is passed
// because a view need not end in a zero byte.
QString textOf(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A member of the kinds a record written by this program has; anything else
// leaves the record to the general reader.
struct Member {
  // Absent is the starting kind, so a field the record lacks needs no handling of its own.
  enum class Kind { Absent, Null, Text, Integer, Flag, Other } kind = Kind::Absent;
  std::string_view text;
  // The 0 also serves as the size when the member is absent or null.
  std::int64_t integer = 0;
  bool flag = false;
};

// The unchecked getters are valid because each runs under the case for its own type. Fractions,
// integers beyond the signed 64-bit range, arrays and objects become Other.
Member memberOf(dom::element value) {
  Member m;
  switch (value.type()) {
    case dom::element_type::NULL_VALUE:
      m.kind = Member::Kind::Null;
      break;
    case dom::element_type::STRING:
      m.kind = Member::Kind::Text;
      m.text = value.get_string().value_unsafe();
      break;
    case dom::element_type::INT64:
      m.kind = Member::Kind::Integer;
      m.integer = value.get_int64().value_unsafe();
      break;
    case dom::element_type::BOOL:
      m.kind = Member::Kind::Flag;
      m.flag = value.get_bool().value_unsafe();
      break;
    default:
      m.kind = Member::Kind::Other;
  }
  return m;
}

// The order must match kFieldNames, since fastRecord uses one index for both; FieldCount has to
// stay last because it sizes the arrays.
enum Field { Id, Name, RelativePath, LocalPath, SizeBytes, ModifiedAt, MimeType, CloudFileId, CloudSizeBytes,
             CloudUpdatedAt, IsOnlineOnly, FieldCount };

constexpr std::string_view kFieldNames[FieldCount] = {"id",          "name",           "relativePath",   "localPath",
                                                      "sizeBytes",   "modifiedAt",     "mimeType",       "cloudFileId",
                                                      "cloudSizeBytes", "cloudUpdatedAt", "isOnlineOnly"};

bool isTextLike(const Member& m) {
  return m.kind == Member::Kind::Absent || m.kind == Member::Kind::Null || m.kind == Member::Kind::Text;
}
bool isIntegerLike(const Member& m) {
  return m.kind == Member::Kind::Absent || m.kind == Member::Kind::Null || m.kind == Member::Kind::Integer;
}

std::optional<QString> optionalText(const Member& m) {
  if (m.kind != Member::Kind::Text) return std::nullopt;
  return textOf(m.text);
}

// The record by the rules of FerrolynFile::fromJson, or none when a member
// has a kind those rules read in a way of their own.
std::optional<FerrolynFile> fastRecord(dom::object object) {
  Member members[FieldCount];
  bool seen[FieldCount] = {};
  for (dom::key_value_pair pair : object) {
    // A name that matches no field falls through the loop and is ignored.
    for (int field = 0; field < FieldCount; ++field) {
      if (pair.key != kFieldNames[field]) continue;
      if (seen[field]) return std::nullopt;  // the later of two members wins: leave it to the general reader
      seen[field] = true;
      members[field] = memberOf(pair.value);
      break;
    }
  }
  // IsOnlineOnly is left out of these checks because anything but a true flag reads as false
  // below, so no kind of value needs the general reader.
  for (int field : {Id, Name, RelativePath, LocalPath, ModifiedAt, MimeType, CloudFileId, CloudUpdatedAt}) {
    if (!isTextLike(members[field])) return std::nullopt;
  }
  if (!isIntegerLike(members[SizeBytes]) || !isIntegerLike(members[CloudSizeBytes])) return std::nullopt;

  const QString fallbackName = QStringLiteral("Datei");
  FerrolynFile::Fields f;
  f.id = optionalText(members[Id]).value_or(QString());
  f.name = optionalText(members[Name]).value_or(fallbackName);
  // Depends on the name being set first: a record with neither member gets "Datei" for both. An
  // empty text counts as present and does not trigger the fallback.
  f.relativePath = optionalText(members[RelativePath]).value_or(f.name);
  f.localPath = optionalText(members[LocalPath]).value_or(QString());
  f.sizeBytes = members[SizeBytes].integer;
  const auto parsedTime = [](const Member& m) -> std::optional<DateTime> {
    if (m.kind != Member::Kind::Text) return std::nullopt;
    return DateTime::parse(m.text);
  };
  // A missing or null modification time becomes millisecond 0, whereas cloudUpdatedAt stays empty
  // in that case.
  f.modifiedAt = parsedTime(members[ModifiedAt]).value_or(DateTime::fromMilliseconds(0, false));
  f.mimeType = optionalText(members[MimeType]);
  f.cloudFileId = optionalText(members[CloudFileId]);
  f.cloudSizeBytes = members[CloudSizeBytes].integer;
  f.cloudUpdatedAt = parsedTime(members[CloudUpdatedAt]);
  f.isOnlineOnly = members[IsOnlineOnly].kind == Member::Kind::Flag && members[IsOnlineOnly].flag;
  return FerrolynFile(std::move(f));
}

// The caller supplies the parser because the returned element refers to its buffers: the parser
// must outlive the element and must not parse another text meanwhile.
dom::element parsed(dom::parser& parser, std::string_view utf8) {
  dom::element root;
  // The last argument lets simdjson copy the input into a buffer with the padding it reads past
  // the end, which a plain view does not guarantee.
  if (parser.parse(utf8.data(), utf8.size(), true).get(root) != simdjson::SUCCESS) {
    throw IndexTextError("the stored index is not JSON");
  }
  return root;
}

// JSON string syntax as nlohmann::json writes it: UTF-8 as is, only the
// quote, the backslash and control characters escaped.
void appendEscaped(TextBuffer& out, QStringView text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const QByteArray utf8 = text.toUtf8();
  for (const char c : utf8) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.append(kHex[(c >> 4) & 0xf]);
          out.append(kHex[c & 0xf]);
        } else {
          out.append(c);
        }
    }
  }
}

void appendQuoted(TextBuffer& out, QStringView text) {
  // Most texts are ASCII with nothing to escape: copied unit by unit
  // without a UTF-8 copy of their own.
  const qsizetype length = text.size();
  // Room for the text and both quotes, exact as long as each UTF-16 unit turns into one byte.
  char* at = out.extend(static_cast<std::size_t>(length) + 2);
  *at++ = '"';
  const char16_t* in = text.utf16();
  qsizetype plain = 0;
  for (; plain < length; ++plain) {
    const char16_t c = in[plain];
    // Stops at the first unit that needs escaping or more than one byte; what was copied before it
    // is kept.
    if (c >= 0x80 || c < 0x20 || c == u'"' || c == u'\\') break;
    at[plain] = static_cast<char>(c);
  }
  if (plain == length) {
    at[length] = '"';
    return;
  }
  // Drops the unused tail and the place of the closing quote. For the three units a"b, five bytes
  // were added and plain is 1, so three go and the opening quote and a remain; the rest is then
  // appended in escaped form.
  out.shrink(out.size() - static_cast<std::size_t>(length - plain) - 1);
  // Everything before the cut is ASCII, so the cut cannot split a surrogate pair.
  appendEscaped(out, text.sliced(plain));
  out.append('"');
}

// Keeps no value apart from an empty text: the first is written as null, the second as two quotes.
void appendOptional(TextBuffer& out, const std::optional<QString>& text) {
  if (text) appendQuoted(out, *text);
  else out.append("null");
}

void appendTime(TextBuffer& out, const DateTime& time) {
  char text[DateTime::kIso8601Capacity];
  out.append('"');
  out.append(std::string_view(text, time.writeIso8601(text)));
  out.append('"');
}

void appendInteger(TextBuffer& out, std::int64_t value) {
  // The longest 64-bit value, the lowest negative one, takes 20 characters, so the conversion
  // cannot run out of room and its error needs no test.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::optional<QList<FerrolynFile>> decodeFileIndex(std::string_view utf8) {
  // No result here means only that the text is not in the compact form, so the parser below
  // decides whether it is valid JSON at all.
  if (std::optional<QList<FerrolynFile>> files = readCompactFileIndex(utf8)) return files;
  dom::parser parser;
  const dom::element root = parsed(parser, utf8);
  dom::array array;
  if (root.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
  QList<FerrolynFile> files;
  files.reserve(static_cast<qsizetype>(array.size()));
  for (dom::element element : array) {
    dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) continue;
    if (std::optional<FerrolynFile> record = fastRecord(object)) {
      files.append(std::move(*record));
    } else {
      // fromJson needs a Json value, so the element is turned back into text and parsed a second
      // time, a cost paid just for records that fastRecord declines.
      files.append(FerrolynFile::fromJson(parseJson(simdjson::minify(element))));
    }
  }
  return files;
}

std::optional<IndexStateMap> decodeIndexState(std::string_view utf8, const QList<FerrolynFile>& known) {
  if (std::optional<IndexStateMap> state = readCompactIndexState(utf8, known)) return state;
  dom::parser parser;
  const dom::element root = parsed(parser, utf8);
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  IndexStateMap state;
  for (dom::key_value_pair pair : object) {
    // Filled only when the value is a string. Another value, such as 12 or a nested object, is
    // parsed again as Json and stored in its text form.
    std::string_view text;
    // A later member of the same name wins, as with any JSON reader here.
    state.insert(textOf(pair.key), pair.value.get_string().get(text) == simdjson::SUCCESS
                                       ? textOf(text)
                                       : jsonTextForm(parseJson(simdjson::minify(pair.value))));
  }
  return state;
}

TextBuffer encodeFileIndex(const QList<FerrolynFile>& files) {
  TextBuffer out;
  // An estimate of 480 bytes per record plus the two brackets, so that the buffer seldom has to
  // grow: 100,000 files reserve 48,000,002 bytes.
  out.reserve(static_cast<std::size_t>(files.size()) * 480 + 2);
  out.append('[');
  for (qsizetype i = 0; i < files.size(); ++i) {
    const FerrolynFile::Fields& f = files.at(i).fields();
    if (i > 0) out.append(',');
    // The member names written here must agree with kFieldNames, because fastRecord skips a name
    // it does not know and the field would silently take its default.
    out.append("{\"id\":");
    appendQuoted(out, f.id);
    out.append(",\"name\":");
    appendQuoted(out, f.name);
    out.append(",\"relativePath\":");
    appendQuoted(out, f.relativePath);
    out.append(",\"localPath\":");
    appendQuoted(out, f.localPath);
    out.append(",\"sizeBytes\":");
    appendInteger(out, f.sizeBytes);
    out.append(",\"modifiedAt\":");
    appendTime(out, f.modifiedAt);
    out.append(",\"mimeType\":");
    appendOptional(out, f.mimeType);
    out.append(",\"cloudFileId\":");
    appendOptional(out, f.cloudFileId);
    out.append(",\"cloudSizeBytes\":");
    appendInteger(out, f.cloudSizeBytes);
    out.append(",\"cloudUpdatedAt\":");
    if (f.cloudUpdatedAt) appendTime(out, *f.cloudUpdatedAt);
    else out.append("null");
    out.append(",\"isOnlineOnly\":");
    out.append(f.isOnlineOnly ? "true" : "false");
    out.append('}');
  }
  out.append(']');
  return out;
}

TextBuffer encodeIndexState(const IndexStateMap& state) {
  TextBuffer out;
  out.reserve(static_cast<std::size_t>(state.size()) * 100 + 2);
  out.append('{');
  for (auto it = state.cbegin(); it != state.cend(); ++it) {
    if (it != state.cbegin()) out.append(',');
    appendQuoted(out, it.key());
    out.append(':');
    // Values are written as strings whatever they stood for when read, so decoding returns the
    // same text without the detour through Json.
    appendQuoted(out, *it);
  }
  out.append('}');
  return out;
}
