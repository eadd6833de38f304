/*
 * Carries calls from application code to one installed handler in the same process and brings back
 * its reply or error. Arguments and replies are variant values that compare and print themselves,
 * with maps kept as plain lists of pairs. A call waits one turn, copies the handler, awaits its
 * task and reduces every failure to one of two exception types.
 */
#include "core/method_channel.h"

#include <QStringList>

#include <charconv>
#include <cmath>

#include "core/awaitables.h"
#include "core/errors.h"

// These members are defaulted here because the header declares MethodMap while MethodValue, which
// its entries hold, is still incomplete.
MethodMap::MethodMap() = default;
MethodMap::MethodMap(const MethodMap&) = default;
MethodMap::MethodMap(MethodMap&&) noexcept = default;
MethodMap& MethodMap::operator=(const MethodMap&) = default;
MethodMap& MethodMap::operator=(MethodMap&&) noexcept = default;
MethodMap::~MethodMap() = default;

MethodMap::MethodMap(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) insert(entry.first, entry.second);
}

void MethodMap::insert(MethodValue key, MethodValue value) {
  // Keys need only equality, hence the linear scan. Building from {a: 1}, {b: 2}, {a: 3} gives {a:
  // 3, b: 2}. Integer 1 and double 1.0 are different keys, being different variant alternatives.
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const MethodValue* MethodMap::find(const MethodValue& key) const {
  for (const Entry& entry : entries_) {
    // The pointer leads into the vector, so a later insert that appends may invalidate it.
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::size_t MethodMap::size() const { return entries_.size(); }
bool MethodMap::empty() const { return entries_.empty(); }
std::vector<MethodMap::Entry>::const_iterator MethodMap::begin() const { return entries_.begin(); }
std::vector<MethodMap::Entry>::const_iterator MethodMap::end() const { return entries_.end(); }

// Order counts: {a: 1, b: 2} differs from {b: 2, a: 1}.
bool operator==(const MethodMap& a, const MethodMap& b) { return a.entries_ == b.entries_; }

const MethodValue* MethodValue::member(const QString& key) const {
  const MethodMap* entries = map();
  return entries ? entries->find(key) : nullptr;
}

namespace {

QString doubleText(double value) {
  if (std::isnan(value)) return QStringLiteral("NaN");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return QString::fromStdString(text);
}

}  // namespace

QString MethodValue::textForm() const {
  // kind() is the variant's index cast to the enum, so Kind must list its names in the order of
  // the variant's alternatives; otherwise these cases would dereference null pointers.
  switch (kind()) {
    case Kind::Null:
      return QStringLiteral("null");
    case Kind::Bool:
      return *boolean() ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::Int:
      return QString::number(*integer());
    case Kind::Double:
      return doubleText(*real());
    case Kind::Text:
      return *text();
    case Kind::Bytes: {
      QStringList parts;
      // Where char is signed, byte 0xFF would print as -1 without the cast; with it, 255.
      for (char byte : *bytes()) parts << QString::number(static_cast<unsigned char>(byte));
      return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case Kind::List: {
      QStringList parts;
      for (const MethodValue& element : *list()) parts << element.textForm();
      return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case Kind::Map: {
      QStringList parts;
      for (const auto& [key, value] : *map()) parts << key.textForm() + QStringLiteral(": ") + value.textForm();
      return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
  }
  return {};
}

PlatformException::PlatformException(QString code, std::optional<QString> message, MethodValue details)
    : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
  // Reads the members, since the parameters have been moved from. The text is stored because
  // what() hands out a pointer into it.
  text_ = QStringLiteral("PlatformException(%1, %2, %3)")
              .arg(code_, message_.value_or(QStringLiteral("null")), details_.textForm())
              .toStdString();
}

MissingPluginException::MissingPluginException(QString message)
    : message_(std::move(message)),
      text_(QStringLiteral("MissingPluginException(%1)").arg(message_).toStdString()) {}

MethodChannel::MethodChannel(QString name) : name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(Handler handler) { handler_ = std::move(handler); }

MissingPluginException MethodChannel::notImplemented(const QString& method) const {
  return MissingPluginException(
      QStringLiteral("No implementation found for method %1 on channel %2").arg(method, name_));
}

Task<MethodValue> MethodChannel::invokeMethod(QString method, MethodValue arguments) const {
  // Like a platform channel, the other side sees the call on a later turn.
  co_await nextTurn();
  // Tested after the turn, so a handler installed since the call was awaited still answers it. The
  // channel must outlive the call, as its members are read here.
  if (!handler_) throw notImplemented(method);
  // The copy keeps the handler and its captures alive until the reply, even if
  // setMethodCallHandler replaces it meanwhile.
  Handler handler = handler_;
  // Named locals, not temporaries inside the co_await: GCC 12 destroys such
  // temporaries twice.
  MethodCall call{method, std::move(arguments)};
  try {
    Task<MethodValue> reply = handler(std::move(call));
    MethodValue value = co_await std::move(reply);
    co_return value;
  } catch (const PlatformException&) {
    throw;
  } catch (const MissingPluginException&) {
    // The handler's own message is dropped in favour of one naming the method and channel.
    throw notImplemented(method);
  } catch (...) {
    throw PlatformException(QStringLiteral("error"), currentErrorText());
  }
}
