/*
 * Decides from the bytes of a file name alone whether sync leaves the file out.
 */
#include "services/sync_name_rules.h"

#include <algorithm>

namespace {

// Only the text is folded, so the suffix must be passed in lower case.
bool endsWithAsciiNoCase(std::string_view text, std::string_view lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lowerSuffix.size());
  return std::equal(tail.begin(), tail.end(), lowerSuffix.begin(), [](char c, char lower) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
  });
}

}  // namespace

// ASCII case folding suffices here: no other character lower-cases into the
// letters of these names.
bool leftOutByName(std::string_view name) {
  if (name.starts_with('.')) return true;
  // The length check turns the suffix test into equality: "Thumbs.db" matches, "mythumbs.db" does
  // not.
  if (name.size() == 9 && endsWithAsciiNoCase(name, "thumbs.db")) return true;
  for (std::string_view suffix : {".tmp", ".temp", ".part", ".crdownload"}) {
    if (endsWithAsciiNoCase(name, suffix)) return true;
  }
  return false;
}
