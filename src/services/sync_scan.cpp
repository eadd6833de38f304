#include "services/sync_scan.h"

#include <QStringDecoder>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

// Lead bytes of U+E000..U+FFFF sort after those of U+10000 and up in
// UTF-16, where the latter become surrogates (U+D800..U+DFFF); every other
// byte sorts as its code point does.
unsigned rankInUtf16Order(unsigned char byte) { return byte == 0xEE || byte == 0xEF ? byte + 0x10u : byte; }

// The path below the root as the cloud spells it: "\" is a separator there,
// and empty and "." segments go.
std::string cloudSpelling(std::string_view below) {
  std::string cloud;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= below.size(); ++i) {
    if (i < below.size() && below[i] != '/' && below[i] != '\\') continue;
    const std::string_view segment = below.substr(start, i - start);
    start = i + 1;
    if (segment.empty() || segment == ".") continue;
    if (!cloud.empty()) cloud += '/';
    cloud += segment;
  }
  return cloud;
}

// `head`, a "/" unless it is empty or ends with one, and the UTF-8 `tail`,
// made in one allocation: a run makes paths of 100,000 files.
QString joined(const QString& head, std::string_view tail) {
  const bool slash = !head.isEmpty() && !head.endsWith(u'/');
  QString out(head.size() + (slash ? 1 : 0) + static_cast<qsizetype>(tail.size()), Qt::Uninitialized);
  QChar* at = std::copy(head.begin(), head.end(), out.data());
  if (slash) *at++ = u'/';
  // A name may begin with the bytes of a byte order mark: they are part of it.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  at = decoder.appendToBuffer(at, QByteArrayView(tail.data(), static_cast<qsizetype>(tail.size())));
  out.truncate(at - out.constData());
  return out;
}

}  // namespace

int compareInUtf16Order(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto [inA, inB] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
  if (inA == a.begin() + static_cast<std::ptrdiff_t>(common)) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // The texts agree up to here, so both bytes start a character, or both
  // continue characters that began with the same byte.
  return rankInUtf16Order(static_cast<unsigned char>(*inA)) < rankInUtf16Order(static_cast<unsigned char>(*inB)) ? -1 : 1;
}

LocalScan::LocalScan(QString cleanRoot, QString cleanPrefix)
    : cleanRoot_(std::move(cleanRoot)), cleanPrefix_(std::move(cleanPrefix)) {
  mimeTypes_.append(QStringLiteral("application/octet-stream"));
}

std::uint32_t LocalScan::append(std::string_view bytes) {
  if (bytes_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("the paths of the scanned files exceed 4 GiB");
  }
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_ += bytes;
  return at;
}

qsizetype LocalScan::add(std::string_view below, std::int64_t sizeBytes, std::int64_t modifiedMicros,
                         FileIdentity identity, std::uint32_t mimeType) {
  File f;
  f.localAt = append(below);
  f.localSize = static_cast<std::uint32_t>(below.size());
  f.cloudAt = f.localAt;
  f.cloudSize = f.localSize;
  // A folder listing has no empty or "." segment: only a "\" changes the spelling.
  if (below.find('\\') != std::string_view::npos) {
    const std::string cloud = cloudSpelling(below);
    f.cloudAt = append(cloud);
    f.cloudSize = static_cast<std::uint32_t>(cloud.size());
  }
  f.mimeType = mimeType;
  f.sizeBytes = sizeBytes;
  f.modifiedMicros = modifiedMicros;
  f.identity = identity;
  files_.push_back(f);
  return size() - 1;
}

std::uint32_t LocalScan::mimeTypeIndex(const QString& type) {
  const qsizetype at = mimeTypes_.indexOf(type);
  if (at >= 0) return static_cast<std::uint32_t>(at);
  mimeTypes_.append(type);
  return static_cast<std::uint32_t>(mimeTypes_.size() - 1);
}

void LocalScan::sortByPath() {
  std::sort(files_.begin(), files_.end(), [&](const File& a, const File& b) {
    if (const int cloud = compareInUtf16Order(cloudBelow(a), cloudBelow(b)); cloud != 0) return cloud < 0;
    return compareInUtf16Order(localBelow(a), localBelow(b)) < 0;
  });
}

QString LocalScan::cloudPath(qsizetype at) const {
  // A clean prefix never ends with "/".
  return joined(cleanPrefix_, cloudBelow(file(at)));
}

QString LocalScan::localPath(qsizetype at) const { return joined(cleanRoot_, localBelow(file(at))); }

std::int64_t LocalScan::modifiedMilliseconds(qsizetype at) const {
  return DateTime::fromMicroseconds(file(at).modifiedMicros, false).millisecondsSinceEpoch();
}

FerrolynFile LocalScan::record(qsizetype at) const { return record(at, cloudPath(at)); }

FerrolynFile LocalScan::record(qsizetype at, const QString& cloudPath) const {
  const File& f = file(at);
  FerrolynFile::Fields fields;
  fields.localPath = localPath(at);
  fields.name = fields.localPath.sliced(fields.localPath.lastIndexOf(u'/') + 1);
  fields.relativePath = cloudPath;
  fields.sizeBytes = f.sizeBytes;
  fields.modifiedAt = DateTime::fromMicroseconds(f.modifiedMicros, false);
  fields.mimeType = mimeTypes_.at(f.mimeType);
  return FerrolynFile(fields, FerrolynFile::IdFromPath{});
}

bool LocalScan::hasCloudPath(const QString& cloudPath) const {
  QStringView below(cloudPath);
  if (!cleanPrefix_.isEmpty()) {
    if (!below.startsWith(cleanPrefix_) || below.size() <= cleanPrefix_.size() || below[cleanPrefix_.size()] != u'/') {
      return false;
    }
    below = below.sliced(cleanPrefix_.size() + 1);
  }
  const QByteArray wanted = below.toUtf8();
  const std::string_view key(wanted.constData(), static_cast<std::size_t>(wanted.size()));
  const auto at = std::lower_bound(files_.begin(), files_.end(), key, [&](const File& f, std::string_view path) {
    return compareInUtf16Order(cloudBelow(f), path) < 0;
  });
  return at != files_.end() && cloudBelow(*at) == key;
}
