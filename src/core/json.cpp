/*
 * Turns JSON values into text, integers and flags by lenient rules, and parses text into JSON.
 * Lookups by key share one helper that gives null for a missing key or a non-object. Unusable
 * input ends in an empty optional, the caller's fallback or false, while malformed JSON text
 * throws.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

QString doubleText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // to_chars writes 3.0 as "3", so ".0" is added to show a fraction. The "e" spares forms such as
  // "1e+30", and the "n" spares "nan" and "inf".
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return QString::fromStdString(text);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

QString jsonTextForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return doubleText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
      return QStringLiteral("null");
    default:
      return QString::fromStdString(value.dump());
  }
}

std::optional<QString> jsonText(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // A null member counts as absent here, so jsonTextOr gives its fallback for {"a": null}, not the
  // word "null".
  if (!value || value->is_null()) return std::nullopt;
  return jsonTextForm(*value);
}

QString jsonTextOr(const Json& object, std::string_view key, const QString& fallback) {
  return jsonText(object, key).value_or(fallback);
}

std::optional<std::int64_t> parseDecimalInt(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // from_chars takes a minus sign but no plus, so a plus is removed first: " +42 " gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  // Overflow sets `ec`, and stray text stops the scan early: "12.5" halts at the point and is
  // refused, not cut to 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::int64_t jsonInt(const Json& value, std::int64_t fallback) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto v = value.get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                       : static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      // Truncation turns -2.7 into -2. The range test below is negated so that NaN, which fails
      // both comparisons, gives the fallback too; its upper bound is exclusive because 2^63 does
      // not fit.
      double v = std::trunc(value.get<double>());
      // Outside the 64-bit range there is no integer part to keep.
      if (!(v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)) return fallback;
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::string:
      return parseDecimalInt(value.get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

std::int64_t jsonIntMember(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* value = member(object, key);
  return value ? jsonInt(*value, fallback) : fallback;
}

bool jsonFlag(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

Json parseJson(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// The temporary string lives until the full expression ends, so the view stays valid throughout
// the parse.
Json parseJson(const QString& text) { return parseJson(std::string_view(text.toStdString())); }
