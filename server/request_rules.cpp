/*
 * Turns request bodies and the Authorization header into checked values. Members pass through
 * textMember() for kind and length, then through trimmed() where surrounding blanks carry no
 * meaning, and only then are they tested for emptiness. Unusable bodies end in an ApiError, while
 * bearerToken() returns empty text and leaves the refusal to its caller.
 */
#include "request_rules.h"

namespace ferrolyn::server {
namespace {

const std::string invalidRequest = "Ungültige Anfrage.";

// A text member; missing or null gives empty text, any other kind is refused.
std::string textMember(const Json& body, const char* name, std::size_t maxBytes) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw ApiError(400, invalidRequest);
  std::string text = it->get<std::string>();
  if (text.size() > maxBytes) throw ApiError(400, invalidRequest);
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of blanks must leave here, since substr() throws when started at npos.
  // Otherwise " a b " has first = 1 and last = 3, giving a length of 3 and "a b".
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

UploadRequest readUploadRequest(const Json& body) {
  UploadRequest request;
  const auto path = body.find("relativePath");
  // The order matters: get_ref() throws its own exception on a value that is not a string, so the
  // kind is tested first. The path is not trimmed, as blanks can be part of a name.
  if (path == body.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    throw ApiError(400, "Der Dateipfad fehlt.");
  }
  request.relativePath = path->get<std::string>();
  if (request.relativePath.size() > maxRelativePathBytes) throw ApiError(400, "Der Dateipfad ist zu lang.");
  request.fileName = textMember(body, "fileName", maxFileNameBytes);
  // Trimming comes before the default, so a type of only blanks is replaced as well. The length
  // limit applies to the untrimmed text.
  request.mimeType = trimmed(textMember(body, "mimeType", maxMimeTypeBytes));
  if (request.mimeType.empty()) request.mimeType = "application/octet-stream";
  const auto size = body.find("sizeBytes");
  // Zero is accepted, so empty files can be uploaded; 10.0 and "10" are not integers and are
  // refused. An unsigned number beyond the int64 range turns negative in the conversion and fails
  // too.
  if (size == body.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0) {
    throw ApiError(400, "Die Dateigröße fehlt oder ist ungültig.");
  }
  request.sizeBytes = size->get<std::int64_t>();
  request.fileId = trimmed(textMember(body, "fileId", maxShortTextBytes));
  return request;
}

SessionRequest readSessionRequest(const Json& body) {
  SessionRequest request;
  request.idToken = textMember(body, "idToken", 16384);
  request.deviceId = textMember(body, "deviceId", maxShortTextBytes);
  request.platform = textMember(body, "platform", maxShortTextBytes);
  request.appVersion = textMember(body, "appVersion", maxShortTextBytes);
  request.previousSessionToken = textMember(body, "previousSessionToken", maxShortTextBytes);
  // Only the ID token is required; the other members stay empty when missing.
  if (request.idToken.empty()) throw ApiError(400, "Das Anmelde-Token fehlt.");
  return request;
}

std::string readFileId(const Json& body) {
  const std::string fileId = trimmed(textMember(body, "fileId", maxShortTextBytes));
  if (fileId.empty()) throw ApiError(400, "Cloud-Datei-ID fehlt.");
  return fileId;
}

std::string bearerToken(const std::string& authorizationHeader) {
  constexpr std::string_view scheme = "Bearer ";
  // The scheme must match exactly, including case. A bare "Bearer " is 7 bytes, no longer than the
  // scheme itself, and gives empty text.
  if (authorizationHeader.size() <= scheme.size() ||
      authorizationHeader.compare(0, scheme.size(), scheme) != 0) {
    return {};
  }
  return trimmed(authorizationHeader.substr(scheme.size()));
}

}  // namespace ferrolyn::server
