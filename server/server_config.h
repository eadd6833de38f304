#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "blob_account.h"

namespace ferrolyn::server {

// Azurite's published development key; only the default of a setting.
inline constexpr const char* azuriteDevelopmentKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct ServerConfig {
  std::string listenAddress = "127.0.0.1";
  int port = 8080;
  std::filesystem::path dataDir = "ferrolyn-data";
  std::string projectId = "demo-ferrolyn";
  // Set when the Auth emulator vouches for users ("host:port").
  std::string authEmulatorHost;
  std::filesystem::path identityCertificates;
  BlobAccount blob;
  std::int64_t quotaBytes = 2147483648;
  std::filesystem::path releasesFile;
  std::string publicBaseUrl;
  std::filesystem::path mailOutbox;
  std::string mailFrom = "Ferrolyn <no-reply@ferrolyn.invalid>";
  // Bearer credential for the identity provider's admin calls (action links).
  std::string identityAdminToken;
  std::int64_t sessionTtlSeconds = 30 * 24 * 3600;
  std::int64_t sasTtlSeconds = 15 * 60;
  // Permissions of upload URLs: "c" lets a URL only create its blob, in
  // one PUT; "cw" also lets it send the blob in blocks (Put Block and Put
  // Block List need "w"), at the price that a used URL could overwrite
  // the blob until it expires.
  std::string uploadPermissions = "c";
  // Uploads prepared but never confirmed are dropped with their blobs after this.
  std::int64_t uploadTtlSeconds = 24 * 3600;

  bool emulatorMode() const { return !authEmulatorHost.empty(); }
};

// Reads "--name=value" flags, each falling back to its environment variable
// (see usageText). Throws std::invalid_argument with a readable text.
ServerConfig parseServerConfig(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment);
std::string usageText();

}  // namespace ferrolyn::server
