#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <variant>

// Cloud path to text, as the local state and the local hash state keep
// them: one entry per synchronised file, so a signature "<bytes>:<ms>" is
// held as its two integers and a digest of 40 lowercase hex digits as its
// 20 bytes. Any other text is kept as it is; value() always gives back the
// text that was put in.
//
// The entries sit in one sorted array rather than a node per entry (a
// loaded index of 100,000 files would otherwise take 100,000 small blocks
// per map); keys new since then wait in a small ordered map beside it and
// are merged in once they are many. Copies share the array until one
// changes.
class IndexStateMap {
  struct Signature {
    std::int64_t sizeBytes = 0;
    std::int64_t milliseconds = 0;
    bool operator==(const Signature&) const = default;
  };
  using Digest = std::array<std::uint8_t, 20>;
  using Value = std::variant<Signature, Digest, QString>;
  struct Entry {
    QString key;
    Value value;
    bool operator==(const Entry&) const = default;
  };
  // Sorted by key, each key once.
  using Entries = QList<Entry>;
  // Keys that are not in the array.
  using Added = std::map<QString, Value>;

 public:
  // Walks the array and the added keys together, in key order.
  class const_iterator {
   public:
    const_iterator() = default;
    const QString& key() const { return inArray() ? at_->key : added_->first; }
    QString value() const { return textOf(held()); }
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
      const auto* signature = std::get_if<Signature>(&held());
      return signature && *signature == Signature{sizeBytes, milliseconds};
    }
    // Whether the value is the empty text.
    bool isEmptyText() const {
      const auto* text = std::get_if<QString>(&held());
      return text && text->isEmpty();
    }
    const_iterator& operator++() {
      if (inArray()) ++at_;
      else ++added_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_ && added_ == other.added_; }

   private:
    friend class IndexStateMap;
    const_iterator(const Entry* at, const Entry* end, Added::const_iterator added, Added::const_iterator addedEnd)
        : at_(at), end_(end), added_(added), addedEnd_(addedEnd) {}
    bool inArray() const { return at_ != end_ && (added_ == addedEnd_ || at_->key < added_->first); }
    const Value& held() const { return inArray() ? at_->value : added_->second; }

    const Entry* at_ = nullptr;
    const Entry* end_ = nullptr;
    Added::const_iterator added_;
    Added::const_iterator addedEnd_;
  };

  IndexStateMap() = default;
  IndexStateMap(std::initializer_list<std::pair<QString, QString>> entries) {
    for (const auto& [key, text] : entries) insert(key, text);
  }

  qsizetype size() const { return entries_.size() + static_cast<qsizetype>(added_.size()); }
  bool isEmpty() const { return size() == 0; }
  bool contains(const QString& key) const { return constFind(key) != cend(); }
  QString value(const QString& key, const QString& fallback = QString()) const;
  QStringList keys() const;
  const_iterator constFind(const QString& key) const;
  const_iterator cbegin() const { return iteratorAt(entries_.cbegin(), added_.cbegin()); }
  const_iterator cend() const { return iteratorAt(entries_.cend(), added_.cend()); }
  const_iterator begin() const { return cbegin(); }
  const_iterator end() const { return cend(); }

  void insert(const QString& key, const QString& text) { set(key, text); }
  // The same for keys that come in key order, as a stored map holds them:
  // a key after every key held goes to the end without a search.
  void insertInOrder(const QString& key, const QString& text);
  // Room for this many entries in the array, for a map about to be filled
  // in key order.
  void reserve(qsizetype count);
  // Puts the text under the key; whether that changed anything.
  bool set(const QString& key, const QString& text);
  qsizetype remove(const QString& key);
  template <typename Predicate>
  qsizetype removeIf(Predicate&& keyToRemove) {
    const qsizetype removed = entries_.removeIf([&](const Entry& entry) { return keyToRemove(entry.key); });
    return removed + static_cast<qsizetype>(std::erase_if(added_, [&](const auto& entry) { return keyToRemove(entry.first); }));
  }
  void clear() {
    entries_.clear();
    added_.clear();
  }

  // The same keys with the same values, however they are held.
  bool operator==(const IndexStateMap& other) const;

 private:
  static Value valueOf(const QString& text);
  static QString textOf(const Value& value);

  const_iterator iteratorAt(Entries::const_iterator at, Added::const_iterator added) const {
    return const_iterator(entries_.constData() + (at - entries_.cbegin()), entries_.constData() + entries_.size(),
                          added, added_.cend());
  }
  // The first entry of the array whose key is not less than `key`.
  Entries::const_iterator lowerBound(const QString& key) const;
  void mergeWhenMany();

  Entries entries_;
  Added added_;
};
