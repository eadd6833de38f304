#pragma once

#include <QString>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Every JSON value keeps its members in the order they were written:
// request bodies and stored records depend on that order.
using Json = nlohmann::ordered_json;

// The text form of a value: a string itself, a whole number its decimal
// digits, a fraction its shortest round-trip form ("12.5", "3.0"), true and
// false as words, null as "null", arrays and objects as compact JSON.
QString jsonTextForm(const Json& value);

// A member's text form when it is present and not null.
std::optional<QString> jsonText(const Json& object, std::string_view key);
QString jsonTextOr(const Json& object, std::string_view key, const QString& fallback);

// A lenient integer: a JSON number's integer part (truncated toward zero),
// or a text holding a decimal integer; otherwise `fallback`.
std::int64_t jsonInt(const Json& value, std::int64_t fallback);
std::int64_t jsonIntMember(const Json& object, std::string_view key, std::int64_t fallback);

// A decimal integer text with optional sign and surrounding white space.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

// True only for the JSON value true.
bool jsonFlag(const Json& object, std::string_view key);

// Parses UTF-8 JSON text; throws nlohmann::json::parse_error when it is not JSON.
Json parseJson(std::string_view text);
Json parseJson(const QString& text);

