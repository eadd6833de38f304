#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json_answers.h"

namespace ferrolyn::server {

// -1, 0 or 1: numeric parts split at ".", "+" and "-", missing parts as 0,
// the same rule the desktop client applies.
int compareVersions(const std::string& left, const std::string& right);

// The release data file: {"<platform>": {"<channel>": {release}}}. It is
// read on every query, so a deployment updates it without a restart.
class ReleaseCatalog {
 public:
  ReleaseCatalog(std::filesystem::path file, std::string publicBaseUrl);

  // The "latest" object for the release query, or none when the file has no
  // release for that platform and channel.
  std::optional<Json> latest(const std::string& platform, const std::string& channel,
                             const std::string& currentVersion, long long currentBuild) const;
  // Every platform's release of `channel`.
  std::vector<Json> releasesOfChannel(const std::string& channel) const;

 private:
  Json releaseAnswer(const std::string& platform, const std::string& channel, const Json& release) const;
  Json document() const;

  std::filesystem::path file_;
  std::string publicBaseUrl_;
};

}  // namespace ferrolyn::server
