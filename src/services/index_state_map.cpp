#include "services/index_state_map.h"

#include <charconv>
#include <string_view>

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A decimal integer as QString::number writes it: no sign but "-", no
// leading zero, no "-0".
std::optional<std::int64_t> integerOf(QStringView text) {
  if (text.isEmpty() || text.size() > 20) return std::nullopt;
  char ascii[21];
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c > 0x7f) return std::nullopt;
    ascii[i] = static_cast<char>(c);
  }
  const std::string_view digits(ascii, static_cast<std::size_t>(text.size()));
  const std::string_view magnitude = digits.starts_with('-') ? digits.substr(1) : digits;
  if (magnitude.empty() || (magnitude.size() > 1 && magnitude.front() == '0') || digits == "-0") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

IndexStateMap::Value IndexStateMap::valueOf(const QString& text) {
  if (text.size() == 40) {
    Digest digest;
    bool hex = true;
    for (std::size_t i = 0; i < digest.size() && hex; ++i) {
      const int high = hexValue(text[static_cast<qsizetype>(2 * i)].unicode());
      const int low = hexValue(text[static_cast<qsizetype>(2 * i + 1)].unicode());
      hex = high >= 0 && low >= 0;
      digest[i] = static_cast<std::uint8_t>(high << 4 | (low & 0xf));
    }
    if (hex) return digest;
  }
  const qsizetype colon = text.indexOf(u':');
  if (colon > 0) {
    const std::optional<std::int64_t> size = integerOf(QStringView(text).first(colon));
    const std::optional<std::int64_t> milliseconds = integerOf(QStringView(text).sliced(colon + 1));
    if (size && milliseconds) return Signature{*size, *milliseconds};
  }
  return text;
}

QString IndexStateMap::textOf(const Value& value) {
  if (const auto* signature = std::get_if<Signature>(&value)) {
    return QString::number(signature->sizeBytes) + u':' + QString::number(signature->milliseconds);
  }
  if (const auto* digest = std::get_if<Digest>(&value)) {
    QString hex(2 * static_cast<qsizetype>(digest->size()), Qt::Uninitialized);
    QChar* out = hex.data();
    for (const std::uint8_t byte : *digest) {
      *out++ = QChar(kHexDigits[byte >> 4]);
      *out++ = QChar(kHexDigits[byte & 0xf]);
    }
    return hex;
  }
  return std::get<QString>(value);
}

QString IndexStateMap::value(const QString& key, const QString& fallback) const {
  const auto found = entries_.constFind(key);
  return found == entries_.cend() ? fallback : textOf(*found);
}

bool IndexStateMap::set(const QString& key, const QString& text) {
  Value value = valueOf(text);
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    entries_.insert(key, std::move(value));
    return true;
  }
  if (*found == value) return false;
  *found = std::move(value);
  return true;
}
