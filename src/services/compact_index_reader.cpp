#include "services/compact_index_reader.h"

#include <QAnyStringView>
#include <QHash>

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/text_buffer.h"

namespace {

constexpr std::string_view kFieldNames[] = {"id",          "name",           "relativePath",   "localPath",
                                            "sizeBytes",   "modifiedAt",     "mimeType",       "cloudFileId",
                                            "cloudSizeBytes", "cloudUpdatedAt", "isOnlineOnly"};

// A JSON string's content: the raw bytes when it holds no escape, else
// its decoded bytes.
struct Text {
  std::string_view bytes;
  bool null = false;
};

// A cursor over the text that gives up (returns false or none) at the
// first thing outside the compact form; the caller then leaves the whole
// text to the general reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() {
    skipSpace();
    return at_ == text_.size();
  }

  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool takeWord(std::string_view word) {
    skipSpace();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool key(std::string_view name) {
    std::optional<Text> read = string();
    return read && read->bytes == name && take(':');
  }

  // A string, or null when `nullable`.
  std::optional<Text> string(bool nullable = false) {
    if (nullable && takeWord("null")) return Text{{}, true};
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') return Text{text_.substr(start, at_++ - start)};
      if (c == '\\') return escaped(start);
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      ++at_;
    }
    return std::nullopt;
  }

  // An integer that JSON allows and int64 holds.
  std::optional<std::int64_t> integer() {
    skipSpace();
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    const std::size_t start = at_;
    std::uint64_t magnitude = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const unsigned digit = static_cast<unsigned>(text_[at_++] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      magnitude = magnitude * 10 + digit;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    // "-0" reads as a fraction elsewhere.
    if (negative && magnitude == 0) return std::nullopt;
    // A fraction or an exponent makes it a number of another kind.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }

  std::optional<bool> flag() {
    if (takeWord("true")) return true;
    if (takeWord("false")) return false;
    return std::nullopt;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  void appendUtf8(unsigned code) {
    if (code < 0x80) {
      scratch_ += static_cast<char>(code);
    } else if (code < 0x800) {
      scratch_ += static_cast<char>(0xC0 | (code >> 6));
      scratch_ += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      scratch_ += static_cast<char>(0xE0 | (code >> 12));
      scratch_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      scratch_ += static_cast<char>(0xF0 | (code >> 18));
      scratch_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      scratch_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The rest of a string that holds an escape, decoded into scratch_.
  std::optional<Text> escaped(std::size_t start) {
    scratch_.assign(text_.substr(start, at_ - start));
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return Text{scratch_};
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        scratch_ += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      switch (text_[at_++]) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          std::optional<unsigned> code = hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            // Only a high surrogate followed by a low one names a character.
            if (text_.substr(at_, 2) != "\\u") return std::nullopt;
            at_ += 2;
            const std::optional<unsigned> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
            return std::nullopt;
          }
          appendUtf8(*code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string scratch_;
};

QString textOf(const Text& text) {
  return QString::fromUtf8(text.bytes.data(), static_cast<qsizetype>(text.bytes.size()));
}

// One record as FerrolynFile::toJson writes it.
std::optional<FerrolynFile> record(Reader& in, QHash<QByteArray, QString>& mimeTypes) {
  std::size_t field = 0;
  const auto key = [&] { return (field == 0 || in.take(',')) && in.key(kFieldNames[field++]); };
  const auto parsedTime = [](const Text& text) {
    return DateTime::parse(text.bytes);
  };
  FerrolynFile::Fields f;
  bool idFromPath = false;
  if (!in.take('{')) return std::nullopt;
  // Most ids are the stable id of the path: compared as bytes, so that
  // neither is made into a text of its own.
  std::optional<Text> id;
  if (!key() || !(id = in.string())) return std::nullopt;
  char idBytes[FerrolynFile::kStableIdLength];
  const bool stableIdLength = id->bytes.size() == sizeof idBytes;
  if (stableIdLength) std::copy(id->bytes.begin(), id->bytes.end(), idBytes);
  else f.id = textOf(*id);
  for (QString* text : {&f.name, &f.relativePath, &f.localPath}) {
    std::optional<Text> read;
    if (!key() || !(read = in.string())) return std::nullopt;
    *text = textOf(*read);
    if (text == &f.relativePath && stableIdLength) {
      char pathId[FerrolynFile::kStableIdLength];
      FerrolynFile::writeStableId(QByteArrayView(read->bytes.data(), static_cast<qsizetype>(read->bytes.size())), pathId);
      idFromPath = std::equal(std::begin(pathId), std::end(pathId), std::begin(idBytes));
      if (!idFromPath) f.id = QString::fromUtf8(idBytes, sizeof idBytes);
    }
  }
  std::optional<std::int64_t> size;
  if (!key() || !(size = in.integer())) return std::nullopt;
  f.sizeBytes = *size;
  std::optional<Text> modified;
  if (!key() || !(modified = in.string())) return std::nullopt;
  f.modifiedAt = parsedTime(*modified).value_or(DateTime::fromMilliseconds(0, false));
  std::optional<Text> mimeType;
  if (!key() || !(mimeType = in.string(true))) return std::nullopt;
  if (!mimeType->null) {
    // A handful of types for many files: one text each.
    const QByteArray name = QByteArray::fromRawData(mimeType->bytes.data(), static_cast<qsizetype>(mimeType->bytes.size()));
    auto known = mimeTypes.constFind(name);
    if (known == mimeTypes.cend()) known = mimeTypes.insert(QByteArray(name.constData(), name.size()), textOf(*mimeType));
    f.mimeType = *known;
  }
  std::optional<Text> cloudId;
  if (!key() || !(cloudId = in.string(true))) return std::nullopt;
  if (!cloudId->null) f.cloudFileId = textOf(*cloudId);
  std::optional<std::int64_t> cloudSize;
  if (!key() || !(cloudSize = in.integer())) return std::nullopt;
  f.cloudSizeBytes = *cloudSize;
  std::optional<Text> uploaded;
  if (!key() || !(uploaded = in.string(true))) return std::nullopt;
  if (!uploaded->null) f.cloudUpdatedAt = parsedTime(*uploaded);
  std::optional<bool> onlineOnly;
  if (!key() || !(onlineOnly = in.flag())) return std::nullopt;
  f.isOnlineOnly = *onlineOnly;
  if (!in.take('}')) return std::nullopt;
  if (idFromPath) return FerrolynFile(f, FerrolynFile::IdFromPath{});
  return FerrolynFile(f);
}

// How many records the text holds at most: each starts with its id.
qsizetype recordsIn(std::string_view utf8) {
  static constexpr std::string_view kStart = "{\"id\":";
  qsizetype count = 0;
  for (std::size_t at = utf8.find(kStart); at != std::string_view::npos; at = utf8.find(kStart, at + kStart.size())) ++count;
  return count;
}

bool validUtf8(std::string_view utf8) { return simdjson::validate_utf8(utf8.data(), utf8.size()); }

}  // namespace

std::optional<QList<FerrolynFile>> readCompactFileIndex(std::string_view utf8) {
  if (!validUtf8(utf8)) return std::nullopt;
  Reader in(utf8);
  if (!in.take('[')) return std::nullopt;
  QList<FerrolynFile> files;
  // Room for every record at once: growing a list of 100,000 records
  // copies it again and again into memory never touched before.
  files.reserve(recordsIn(utf8));
  adviseHugePages(files.constData(), static_cast<std::size_t>(files.capacity()) * sizeof(FerrolynFile));
  QHash<QByteArray, QString> mimeTypes;
  if (!in.take(']')) {
    do {
      std::optional<FerrolynFile> file = record(in, mimeTypes);
      if (!file) return std::nullopt;
      files.append(std::move(*file));
    } while (in.take(','));
    if (!in.take(']')) return std::nullopt;
  }
  if (!in.atEnd()) return std::nullopt;
  return files;
}

std::optional<IndexStateMap> readCompactIndexState(std::string_view utf8, const QList<FerrolynFile>& known) {
  if (!validUtf8(utf8)) return std::nullopt;
  Reader in(utf8);
  if (!in.take('{')) return std::nullopt;
  IndexStateMap state;
  // Most keys are the records' paths.
  state.reserve(known.size());
  qsizetype next = 0;  // where the next key is likely to be in `known`
  const auto keyText = [&](const Text& key) {
    const QUtf8StringView bytes(key.bytes.data(), static_cast<qsizetype>(key.bytes.size()));
    // Keys and records come in the same order; one record may lack a key.
    for (qsizetype i = next; i < std::min(next + 2, known.size()); ++i) {
      if (QAnyStringView::equal(bytes, known.at(i).relativePath())) {
        next = i + 1;
        return known.at(i).relativePath();
      }
    }
    return textOf(key);
  };
  if (!in.take('}')) {
    do {
      std::optional<Text> key = in.string();
      if (!key) return std::nullopt;
      QString path = keyText(*key);
      std::optional<Text> value;
      if (!in.take(':') || !(value = in.string())) return std::nullopt;
      // A later member of the same name wins, as with any JSON reader here.
      state.insertInOrder(path, textOf(*value));
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  if (!in.atEnd()) return std::nullopt;
  return state;
}
