#pragma once

#include <string>

namespace ferrolyn::server {

// Where blobs live. `endpoint` is the account's base URL without a trailing
// slash: "https://<account>.blob.core.windows.net" in Azure,
// "http://127.0.0.1:<port>/<account>" with Azurite.
struct BlobAccount {
  std::string endpoint;
  std::string name;
  std::string key;  // base64, as the portal and Azurite show it
  std::string container;
};

}  // namespace ferrolyn::server
