#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

// Cloud path to text, as the local state and the local hash state keep
// them: one entry per synchronised file, so a signature "<bytes>:<ms>" is
// held as its two integers and a digest of 40 lowercase hex digits as its
// 20 bytes. Any other text is kept as it is; value() always gives back the
// text that was put in. Copies share their entries until one changes.
class IndexStateMap {
  struct Signature {
    std::int64_t sizeBytes = 0;
    std::int64_t milliseconds = 0;
    bool operator==(const Signature&) const = default;
  };
  using Digest = std::array<std::uint8_t, 20>;
  using Value = std::variant<Signature, Digest, QString>;
  using Entries = QMap<QString, Value>;

 public:
  class const_iterator {
   public:
    const_iterator() = default;
    const QString& key() const { return at_.key(); }
    QString value() const { return textOf(*at_); }
    QString operator*() const { return value(); }
    // For `it->isEmpty()` and the like.
    struct Text {
      QString text;
      const QString* operator->() const { return &text; }
    };
    Text operator->() const { return {value()}; }
    // The two below read the value without making its text, for the
    // look-ups a run makes per file.
    // Whether the value is the signature of this size and time.
    bool isSignature(std::int64_t sizeBytes, std::int64_t milliseconds) const {
      const auto* signature = std::get_if<Signature>(&*at_);
      return signature && *signature == Signature{sizeBytes, milliseconds};
    }
    // Whether the value is the empty text.
    bool isEmptyText() const {
      const auto* text = std::get_if<QString>(&*at_);
      return text && text->isEmpty();
    }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class IndexStateMap;
    explicit const_iterator(Entries::const_iterator at) : at_(at) {}
    Entries::const_iterator at_;
  };

  IndexStateMap() = default;
  IndexStateMap(std::initializer_list<std::pair<QString, QString>> entries) {
    for (const auto& [key, text] : entries) insert(key, text);
  }

  qsizetype size() const { return entries_.size(); }
  bool isEmpty() const { return entries_.isEmpty(); }
  bool contains(const QString& key) const { return entries_.contains(key); }
  QString value(const QString& key, const QString& fallback = QString()) const;
  QStringList keys() const { return entries_.keys(); }
  const_iterator constFind(const QString& key) const { return const_iterator(entries_.constFind(key)); }
  const_iterator cbegin() const { return const_iterator(entries_.cbegin()); }
  const_iterator cend() const { return const_iterator(entries_.cend()); }
  const_iterator begin() const { return cbegin(); }
  const_iterator end() const { return cend(); }

  void insert(const QString& key, const QString& text) { entries_.insert(key, valueOf(text)); }
  // The same, for a key that belongs just before `before` (as when the
  // entries come in key order and `before` is cend()).
  void insert(const_iterator before, const QString& key, const QString& text) {
    entries_.insert(before.at_, key, valueOf(text));
  }
  // Puts the text under the key; whether that changed anything.
  bool set(const QString& key, const QString& text);
  qsizetype remove(const QString& key) { return entries_.remove(key); }
  template <typename Predicate>
  qsizetype removeIf(Predicate&& keyToRemove) {
    return entries_.removeIf([&](const auto& entry) { return keyToRemove(entry.key()); });
  }
  void clear() { entries_.clear(); }

  bool operator==(const IndexStateMap&) const = default;

 private:
  static Value valueOf(const QString& text);
  static QString textOf(const Value& value);

  Entries entries_;
};
