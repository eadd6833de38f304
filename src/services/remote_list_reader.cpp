#include "services/remote_list_reader.h"

#include <simdjson.h>

#include <cstdint>
#include <initializer_list>

#include "core/json.h"

namespace {

namespace dom = simdjson::dom;

enum Member { Id, FileId, CloudFileId, RelativePath, Path, FileName, Name, SizeBytes, Size, MimeType, UpdatedAt,
              UploadedAt, CreatedAt, MemberCount };

constexpr std::string_view kMemberNames[MemberCount] = {"id",       "fileId",    "cloudFileId", "relativePath", "path",
                                                        "fileName", "name",      "sizeBytes",   "size",         "mimeType",
                                                        "updatedAt", "uploadedAt", "createdAt"};

QString textOf(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

struct Members {
  std::optional<dom::element> value[MemberCount];

  bool present(Member m) const { return value[m] && value[m]->type() != dom::element_type::NULL_VALUE; }
  bool isString(Member m) const { return value[m]->type() == dom::element_type::STRING; }
  std::string_view string(Member m) const { return value[m]->get_string().value_unsafe(); }
};

// The first present member among `names` when it is a string, an empty
// view when none is present; none when the first present one is of
// another kind (its text form is the general reader's business).
std::optional<std::optional<std::string_view>> firstString(const Members& m, std::initializer_list<Member> names) {
  for (Member name : names) {
    if (!m.present(name)) continue;
    if (!m.isString(name)) return std::nullopt;
    return std::optional<std::string_view>(m.string(name));
  }
  return std::optional<std::optional<std::string_view>>(std::optional<std::string_view>());
}

// The size by the lenient integer rules, for the kinds read here.
std::optional<std::int64_t> integerOr(const Members& m, Member name, std::int64_t fallback) {
  if (!m.value[name] || m.value[name]->type() == dom::element_type::NULL_VALUE) return fallback;
  if (m.value[name]->type() != dom::element_type::INT64) return std::nullopt;
  return m.value[name]->get_int64().value_unsafe();
}

// The entry as RemoteCloudFile::fromJson reads it, or none when a member
// of interest is of a kind that reads in a way of its own.
std::optional<RemoteCloudFile> plainEntry(dom::object object) {
  Members m;
  for (dom::key_value_pair pair : object) {
    for (int name = 0; name < MemberCount; ++name) {
      if (pair.key != kMemberNames[name]) continue;
      if (m.value[name]) return std::nullopt;  // the later of two wins: the general reader's business
      m.value[name] = pair.value;
      break;
    }
  }
  const auto id = firstString(m, {Id, FileId, CloudFileId});
  const auto path = firstString(m, {RelativePath, Path, FileName, Name});
  const auto mimeType = firstString(m, {MimeType});
  const auto stamp = firstString(m, {UpdatedAt, UploadedAt, CreatedAt});
  const std::optional<std::int64_t> size = integerOr(m, Size, 0);
  if (!id || !path || !mimeType || !stamp || !size) return std::nullopt;
  const std::optional<std::int64_t> sizeBytes = integerOr(m, SizeBytes, *size);
  if (!sizeBytes) return std::nullopt;

  RemoteCloudFile entry;
  if (*id) entry.id = textOf(**id);
  entry.relativePath = *path ? textOf(**path) : QStringLiteral("Datei");
  entry.relativePath.replace(u'\\', u'/');
  entry.size = *sizeBytes;
  if (*mimeType) entry.mimeType = textOf(**mimeType);
  if (*stamp) entry.updatedAt = DateTime::parse(**stamp);
  return entry;
}

}  // namespace

std::optional<QList<RemoteCloudFile>> readRemoteFileList(std::string_view utf8) {
  dom::parser parser;
  dom::element root;
  dom::object payload;
  if (parser.parse(utf8.data(), utf8.size(), true).get(root) != simdjson::SUCCESS ||
      root.get_object().get(payload) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  QList<RemoteCloudFile> entries;
  dom::array files;
  // As with any JSON reader here, the last "files" member counts.
  bool found = false;
  for (dom::key_value_pair pair : payload) {
    if (pair.key != "files") continue;
    found = pair.value.get_array().get(files) == simdjson::SUCCESS;
  }
  if (!found) return entries;
  entries.reserve(static_cast<qsizetype>(files.size()));
  for (dom::element element : files) {
    dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) continue;
    if (std::optional<RemoteCloudFile> entry = plainEntry(object)) entries.append(std::move(*entry));
    else entries.append(RemoteCloudFile::fromJson(parseJson(simdjson::minify(element))));
  }
  return entries;
}
