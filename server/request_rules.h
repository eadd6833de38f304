#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json_answers.h"

namespace ferrolyn::server {

// Longest accepted "relativePath", in bytes of UTF-8. Far above what any
// real file system lets a client produce (PATH_MAX is 4096 on Linux), so
// only made-up paths meet it; they get a 400 instead of bloating the store.
inline constexpr std::size_t maxRelativePathBytes = 32768;
inline constexpr std::size_t maxFileNameBytes = 4096;
inline constexpr std::size_t maxMimeTypeBytes = 255;
inline constexpr std::size_t maxShortTextBytes = 256;

struct UploadRequest {
  std::string fileName;
  std::string relativePath;  // kept as text only; never a path on our disk
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string fileId;  // empty for a new file
};

struct SessionRequest {
  std::string idToken;
  std::string deviceId;
  std::string platform;
  std::string appVersion;
  std::string previousSessionToken;
};

// Read the bodies of "/api/cloud/upload-url" and "/api/auth/firebase-session";
// ApiError 400 with a German text when a field is unusable.
UploadRequest readUploadRequest(const Json& body);
SessionRequest readSessionRequest(const Json& body);
// A required, non-empty "fileId" text.
std::string readFileId(const Json& body);
// The token after "Bearer ", or empty text.
std::string bearerToken(const std::string& authorizationHeader);

}  // namespace ferrolyn::server
