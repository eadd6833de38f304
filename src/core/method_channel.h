#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/task.h"

// The channel through which the application logic asks the host program to
// choose folders and to open them through their bookmarks.
inline constexpr char folderAccessChannelName[] = "app.ferrolyn.desktop/folder_access";

class MethodValue;

using MethodList = std::vector<MethodValue>;

// A map of the channel: keys of any kind, each at most once, in the order
// they were first inserted.
class MethodMap {
 public:
  using Entry = std::pair<MethodValue, MethodValue>;

  MethodMap();
  MethodMap(std::initializer_list<Entry> entries);
  MethodMap(const MethodMap&);
  MethodMap(MethodMap&&) noexcept;
  MethodMap& operator=(const MethodMap&);
  MethodMap& operator=(MethodMap&&) noexcept;
  ~MethodMap();

  // Sets the value under `key`; an existing key keeps its place.
  void insert(MethodValue key, MethodValue value);
  const MethodValue* find(const MethodValue& key) const;

  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  friend bool operator==(const MethodMap& a, const MethodMap& b);

 private:
  std::vector<Entry> entries_;
};

// One value that may cross the channel: exactly the kinds of the standard
// method codec. Any other C++ type is refused when the value is made, so
// nothing else can reach the other side.
class MethodValue {
 public:
  enum class Kind { Null, Bool, Int, Double, Text, Bytes, List, Map };

  MethodValue() = default;
  MethodValue(std::nullptr_t) {}
  MethodValue(bool value) : value_(value) {}
  MethodValue(int value) : value_(std::int64_t{value}) {}
  MethodValue(long value) : value_(std::int64_t{value}) {}
  MethodValue(long long value) : value_(std::int64_t{value}) {}
  MethodValue(double value) : value_(value) {}
  MethodValue(QString value) : value_(std::move(value)) {}
  MethodValue(const char* utf8) : value_(QString::fromUtf8(utf8)) {}
  MethodValue(QByteArray value) : value_(std::move(value)) {}
  MethodValue(MethodList value) : value_(std::move(value)) {}
  MethodValue(MethodMap value) : value_(std::move(value)) {}
  // Unsigned numbers, float, pointers, QVariant, QUrl, ...: not codec kinds.
  template <typename T>
  MethodValue(T) = delete;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // The value when it is of that kind, else null.
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* real() const { return std::get_if<double>(&value_); }
  const QString* text() const { return std::get_if<QString>(&value_); }
  const QByteArray* bytes() const { return std::get_if<QByteArray>(&value_); }
  const MethodList* list() const { return std::get_if<MethodList>(&value_); }
  const MethodMap* map() const { return std::get_if<MethodMap>(&value_); }

  // The entry under a text key when this is a map that has one, else null.
  const MethodValue* member(const QString& key) const;

  // The text form: a text itself, numbers in decimal ("3", "2.5", "3.0"),
  // "true"/"false", "null", lists and bytes as "[a, b]", maps as "{k: v}".
  QString textForm() const;

  friend bool operator==(const MethodValue& a, const MethodValue& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, QString, QByteArray, MethodList, MethodMap> value_;
};

struct MethodCall {
  QString method;
  MethodValue arguments;
};

// The error reply of a call: a code, a message and details chosen by the
// answering side. The text form names all three.
class PlatformException : public std::exception {
 public:
  PlatformException(QString code, std::optional<QString> message = std::nullopt, MethodValue details = {});

  const QString& code() const { return code_; }
  const std::optional<QString>& message() const { return message_; }
  const MethodValue& details() const { return details_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString code_;
  std::optional<QString> message_;
  MethodValue details_;
  std::string text_;
};

// The reply when nobody on the other side implements the method.
class MissingPluginException : public std::exception {
 public:
  explicit MissingPluginException(QString message = {});

  const QString& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString message_;
  std::string text_;
};

// A named method channel between the application logic and the host program,
// both in this process. The caller awaits `invokeMethod`; the host installs
// one handler. A reply always arrives on a later turn of the event loop.
class MethodChannel {
 public:
  // Answers one call. The returned value is the reply; throwing a
  // PlatformException replies that error, a MissingPluginException (with any
  // message) replies "not implemented", and any other failure becomes the
  // error "error" with the failure's text as message.
  using Handler = std::function<Task<MethodValue>(MethodCall)>;

  explicit MethodChannel(QString name);
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const { return name_; }

  // Replaces the handler; an empty one removes it.
  void setMethodCallHandler(Handler handler);

  // The reply value; fails with PlatformException or MissingPluginException.
  Task<MethodValue> invokeMethod(QString method, MethodValue arguments = {}) const;

 private:
  MissingPluginException notImplemented(const QString& method) const;

  QString name_;
  Handler handler_;
};
