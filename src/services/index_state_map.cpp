/*
 * Stores texts under sorted keys in packed form: valueOf picks the form when a text comes in and
 * textOf spells the text out again when it is read. A lookup searches the sorted array by
 * bisection and then the ordered map of added keys, and a new key waits in that map until
 * mergeWhenMany folds it into the array. Each key sits in just one of the two, which size(), the
 * iterator and the comparison all rely on.
 */
#include "services/index_state_map.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/text_buffer.h"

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
  // The longest 64-bit value, "-9223372036854775808", has 20 characters, so longer texts are
  // refused before they reach the 21-byte buffer.
  if (text.isEmpty() || text.size() > 20) return std::nullopt;
  char ascii[21] = {};
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c > 0x7f) return std::nullopt;
    ascii[i] = static_cast<char>(c);
  }
  const std::string_view digits(ascii, static_cast<std::size_t>(text.size()));
  const std::string_view magnitude = digits.starts_with('-') ? digits.substr(1) : digits;
  // Spellings that QString::number would not write are refused, because textOf could not give them
  // back: "007:5" packed as integers would return as "7:5".
  if (magnitude.empty() || (magnitude.size() > 1 && magnitude.front() == '0') || digits == "-0") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An overflow sets the error, and a stray character as in "12a" leaves the end short of the
  // text; both make it no integer.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

IndexStateMap::Value IndexStateMap::valueOf(const QString& text) {
  // Only lowercase digits pass hexValue, since textOf writes lowercase. A text of 40 characters
  // with any other character in it goes on to the signature test below.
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
  // The split is at the first colon, so "12:34:56" leaves "34:56" for the second number, which
  // integerOf refuses, and the text stays a text.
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

IndexStateMap::Entries::const_iterator IndexStateMap::lowerBound(const QString& key) const {
  return std::lower_bound(entries_.cbegin(), entries_.cend(), key,
                          [](const Entry& entry, const QString& k) { return entry.key < k; });
}

IndexStateMap::const_iterator IndexStateMap::constFind(const QString& key) const {
  const auto at = lowerBound(key);
  // The added side starts at the next greater added key, so that walking on from here stays in
  // order: with a and c in the array and b and d added, finding c pairs it with d.
  if (at != entries_.cend() && at->key == key) return iteratorAt(at, added_.upper_bound(key));
  const auto added = added_.find(key);
  if (added == added_.cend()) return cend();
  // Here `at` is the first array key above `key`, so the iterator reads the added entry first and
  // then goes on with the array.
  return iteratorAt(at, added);
}

QString IndexStateMap::value(const QString& key, const QString& fallback) const {
  const const_iterator found = constFind(key);
  return found == cend() ? fallback : found.value();
}

QStringList IndexStateMap::keys() const {
  QStringList keys;
  keys.reserve(size());
  for (auto it = cbegin(); it != cend(); ++it) keys.append(it.key());
  return keys;
}

void IndexStateMap::reserve(qsizetype count) {
  entries_.reserve(count);
  adviseHugePages(entries_.constData(), static_cast<std::size_t>(entries_.capacity()) * sizeof(Entry));
}

void IndexStateMap::insertInOrder(const QString& key, const QString& text) {
  // The short way needs an empty added_: if "m" waited there and the array ended in "k", appending
  // "m" would hold it twice.
  if (added_.empty() && (entries_.isEmpty() || entries_.constLast().key < key)) {
    entries_.append(Entry{key, valueOf(text)});
    return;
  }
  set(key, text);
}

bool IndexStateMap::set(const QString& key, const QString& text) {
  Value value = valueOf(text);
  // Kept as an index because the write through entries_[at] may detach a shared array, which would
  // leave an iterator pointing into the old one.
  const qsizetype at = lowerBound(key) - entries_.cbegin();
  if (at < entries_.size() && entries_.at(at).key == key) {
    // An equal value returns before any write, so copies go on sharing the array.
    if (entries_.at(at).value == value) return false;
    entries_[at].value = std::move(value);
    return true;
  }
  // The value is passed as a copy, not moved, because it is still needed below when the key was
  // already waiting.
  const auto [added, isNew] = added_.try_emplace(key, value);
  if (!isNew) {
    if (added->second == value) return false;
    added->second = std::move(value);
    return true;
  }
  mergeWhenMany();
  return true;
}

qsizetype IndexStateMap::remove(const QString& key) {
  const qsizetype at = lowerBound(key) - entries_.cbegin();
  if (at < entries_.size() && entries_.at(at).key == key) {
    entries_.remove(at);
    return 1;
  }
  return static_cast<qsizetype>(added_.erase(key));
}

// Merging costs the whole array, so it waits until the added keys are a
// fair share of it: puts of new keys cost O(log n) each on the whole.
void IndexStateMap::mergeWhenMany() {
  constexpr std::size_t kFewest = 256;
  // With 10,000 entries in the array the merge waits for 1,250 added keys; with 800 an eighth
  // would be 100, so the minimum of 256 holds.
  if (added_.size() < std::max(kFewest, static_cast<std::size_t>(entries_.size()) / 8)) return;
  Entries merged;
  merged.reserve(size());
  auto added = added_.begin();
  for (const Entry& entry : std::as_const(entries_)) {
    for (; added != added_.end() && added->first < entry.key; ++added) {
      merged.append(Entry{added->first, std::move(added->second)});
    }
    merged.append(entry);
  }
  for (; added != added_.end(); ++added) merged.append(Entry{added->first, std::move(added->second)});
  entries_ = std::move(merged);
  added_.clear();
}

bool IndexStateMap::operator==(const IndexStateMap& other) const {
  if (size() != other.size()) return false;
  // Equal sizes let one end check serve both walks. Comparing the held forms is enough, since
  // valueOf gives equal texts the same form.
  for (auto mine = cbegin(), theirs = other.cbegin(); mine != cend(); ++mine, ++theirs) {
    if (mine.key() != theirs.key() || mine.held() != theirs.held()) return false;
  }
  return true;
}
