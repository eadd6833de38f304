/*
 * Answers release queries from a JSON data file. document() loads the file, releaseAnswer() turns
 * one raw entry into an object whose keys and value types are fixed, and latest() and
 * releasesOfChannel() select which entries go through it. latest() then uses compareVersions() to
 * decide whether the client is behind. Problems with the data end as defaults or as "no release",
 * so callers need no handling for a missing or malformed file.
 */
#include "release_catalog.h"

#include <fstream>
#include <iostream>

namespace ferrolyn::server {
namespace {

// Splits without validating: "1.4.2+17" gives {1, 4, 2, 17}. A piece that is not entirely a number
// counts as 0, so "1.4-beta" gives {1, 4, 0}. The result has at least one part, even for empty
// text.
std::vector<long long> versionParts(const std::string& version) {
  std::vector<long long> parts;
  std::string piece;
  const auto flush = [&] {
    std::size_t used = 0;
    long long value = 0;
    try {
      value = std::stoll(piece, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoll stops at the first character it cannot use: "3rc1" yields 3 with used = 1. Comparing
    // used with the length turns such a piece into 0 instead of 3.
    parts.push_back(used == piece.size() && !piece.empty() ? value : 0);
    piece.clear();
  };
  for (const char c : version) {
    if (c == '.' || c == '+' || c == '-') flush();
    else piece.push_back(c);
  }
  // The last piece has no separator behind it, so it must be flushed here.
  flush();
  return parts;
}

// A value of another kind is written out as JSON text, so a version given as the number 2 becomes
// "2". An empty string counts as present and is kept.
std::string textOr(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Compares numerically, so "1.10" is above "1.9". "1.2" equals both "1.2.0" and "1.2-beta", whose
// extra part is 0.
int compareVersions(const std::string& left, const std::string& right) {
  const auto a = versionParts(left);
  const auto b = versionParts(right);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

ReleaseCatalog::ReleaseCatalog(std::filesystem::path file, std::string publicBaseUrl)
    : file_(std::move(file)), publicBaseUrl_(std::move(publicBaseUrl)) {}

Json ReleaseCatalog::document() const {
  if (file_.empty()) return Json::object();
  std::ifstream in(file_);
  if (!in) return Json::object();
  // With exceptions switched off, broken JSON comes back as a discarded value. It is logged and
  // treated like an empty catalog, whereas an unset or unreadable file gives the same result
  // silently.
  Json document = Json::parse(in, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    std::cerr << "release data file " << file_ << " is not a JSON object\n";
    return Json::object();
  }
  return document;
}

// Checks the kind of each value before converting it, so a mistyped field falls back to its
// default instead of throwing. Callers rely on this when they call get<std::string>() unchecked.
// "updateAvailable" is only a placeholder here; latest() overwrites it.
Json ReleaseCatalog::releaseAnswer(const std::string& platform, const std::string& channel,
                                   const Json& release) const {
  Json notes = Json::array();
  if (const auto it = release.find("notes"); it != release.end() && it->is_array()) {
    for (const auto& note : *it) {
      if (note.is_string()) notes.push_back(note);
    }
  }
  const auto build = release.find("buildNumber");
  const auto mandatory = release.find("mandatory");
  return Json{{"platform", platform},
              {"label", textOr(release, "label", "Ferrolyn Desktop")},
              {"version", textOr(release, "version", "0.0.0")},
              {"buildNumber", build != release.end() && build->is_number_integer() ? build->get<long long>() : 0},
              {"channel", channel},
              {"mandatory", mandatory != release.end() && mandatory->is_boolean() && mandatory->get<bool>()},
              {"updateAvailable", false},
              {"downloadUrl", textOr(release, "downloadUrl", publicBaseUrl_ + "/download")},
              {"directDownloadUrl", textOr(release, "directDownloadUrl", "")},
              {"fileName", textOr(release, "fileName", "Ferrolyn-Setup")},
              {"notes", notes}};
}

std::optional<Json> ReleaseCatalog::latest(const std::string& platform, const std::string& channel,
                                           const std::string& currentVersion, long long currentBuild) const {
  const Json all = document();
  const auto byPlatform = all.find(platform);
  if (byPlatform == all.end() || !byPlatform->is_object()) return std::nullopt;
  const auto release = byPlatform->find(channel);
  if (release == byPlatform->end() || !release->is_object()) return std::nullopt;

  Json answer = releaseAnswer(platform, channel, *release);
  const int order = compareVersions(answer["version"].get<std::string>(), currentVersion);
  // The build number only breaks ties: 1.4.0 build 12 is an update for 1.4.0 build 11, but 1.3.0
  // build 99 is none for 1.4.0.
  answer["updateAvailable"] = order > 0 || (order == 0 && answer["buildNumber"].get<long long>() > currentBuild);
  return answer;
}

std::vector<Json> ReleaseCatalog::releasesOfChannel(const std::string& channel) const {
  std::vector<Json> releases;
  // Kept in a variable because items() only refers to the document, which must outlive the loop.
  const Json all = document();
  for (const auto& [platform, channels] : all.items()) {
    if (!channels.is_object()) continue;
    const auto release = channels.find(channel);
    if (release != channels.end() && release->is_object()) {
      releases.push_back(releaseAnswer(platform, channel, *release));
    }
  }
  return releases;
}

}  // namespace ferrolyn::server
