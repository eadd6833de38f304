/*
 * Sends the service's own requests to the blob store and turns the HTTP status into results or
 * BlobStoreError. The public methods build a resource path and pass it to send(), which adds date
 * and version headers, has authorization() sign them with the account key, and opens a client for
 * that one call. send() throws only when no answer arrives; judging the status is left to the
 * caller, because 404 or 409 can be a normal outcome.
 */
#include "blob_store.h"

#include <httplib.h>

#include <algorithm>

#include "blob_sas.h"
#include "crypto.h"

namespace ferrolyn::server {
namespace {

constexpr const char* storageVersion = "2021-12-02";

// An empty query adds no lines, and "restype=container" becomes "\nrestype:container".
std::string queryLinesForSigning(const std::string& query) {
  // "a=1&b=2" -> "\na:1\nb:2", names sorted; the service only sends simple
  // queries without repeated names.
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t start = 0;
  while (start < query.size()) {
    // The last part has no "&" behind it; find() then gives npos, which min() cuts to the end of
    // the query, and the next start ends the loop.
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    parts.emplace_back(part.substr(0, equals), equals == std::string::npos ? "" : part.substr(equals + 1));
    start = end + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string lines;
  for (const auto& [name, value] : parts) lines += "\n" + name + ":" + value;
  return lines;
}

}  // namespace

BlobStore::BlobStore(BlobAccount account) : account_(std::move(account)) {
  const auto key = base64Decode(account_.key);
  if (!key || key->empty()) throw std::invalid_argument("the blob account key is not base64");
  keyBytes_ = *key;
  const std::size_t schemeEnd = account_.endpoint.find("://");
  const std::size_t pathStart =
      schemeEnd == std::string::npos ? std::string::npos : account_.endpoint.find('/', schemeEnd + 3);
  origin_ = account_.endpoint.substr(0, pathStart);
  basePath_ = pathStart == std::string::npos ? "" : account_.endpoint.substr(pathStart);
}

std::string BlobStore::authorization(const std::string& method, const std::string& urlPath,
                                     const std::string& query, const Headers& msHeaders) const {
  // Shared Key string-to-sign: eleven standard header lines (all empty for
  // the bodiless requests we send), then x-ms-* headers, then the resource.
  std::string text = method + "\n";
  for (int i = 0; i < 11; ++i) text += "\n";
  Headers sorted = msHeaders;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [name, value] : sorted) text += name + ":" + value + "\n";
  // With a base path of "/acct" the account name appears twice, as in "/acct/acct/container"; the
  // signed path has to include the base path that is sent.
  text += "/" + account_.name + urlPath + queryLinesForSigning(query);
  return "SharedKey " + account_.name + ":" + base64Encode(hmacSha256(keyBytes_, text));
}

BlobStore::Answer BlobStore::send(const std::string& method, const std::string& resourcePath,
                                  const std::string& query) {
  const std::string urlPath = basePath_ + resourcePath;
  // One list serves both signing and sending, so the signed headers are exactly those on the wire.
  const Headers msHeaders = {{"x-ms-date", httpDate(Clock::now())}, {"x-ms-version", storageVersion}};
  httplib::Headers headers(msHeaders.begin(), msHeaders.end());
  headers.emplace("Authorization", authorization(method, urlPath, query, msHeaders));

  httplib::Client client(origin_);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  client.set_tcp_nodelay(true);
  const std::string target = query.empty() ? urlPath : urlPath + "?" + query;
  // Any method other than HEAD and DELETE goes out as PUT, with empty body and content type to fit
  // the empty lines that were signed.
  httplib::Result result = method == "HEAD"     ? client.Head(target.c_str(), headers)
                           : method == "DELETE" ? client.Delete(target.c_str(), headers)
                                                : client.Put(target.c_str(), headers, std::string(), "");
  if (!result) {
    throw BlobStoreError("blob store unreachable: " + httplib::to_string(result.error()));
  }
  return Answer{result->status, result->get_header_value("Content-Length"),
                result->get_header_value("Last-Modified")};
}

void BlobStore::ensureContainer() {
  const Answer answer = send("PUT", "/" + urlEncode(account_.container), "restype=container");
  // 409: it exists already.
  if (answer.status != 201 && answer.status != 409) {
    throw BlobStoreError("creating the blob container failed with status " + std::to_string(answer.status));
  }
}

std::optional<BlobProperties> BlobStore::properties(std::string_view blobName) {
  const Answer answer =
      send("HEAD", "/" + urlEncode(account_.container) + "/" + urlEncode(blobName, true), "");
  if (answer.status == 404) return std::nullopt;
  if (answer.status != 200) {
    throw BlobStoreError("reading blob properties failed with status " + std::to_string(answer.status));
  }
  const auto lastModified = parseHttpDate(answer.lastModified);
  // Checked before the conversion below, so a missing size is reported as a store error.
  if (answer.contentLength.empty() || !lastModified) {
    throw BlobStoreError("blob store sent no usable size or time");
  }
  return BlobProperties{std::stoll(answer.contentLength), *lastModified};
}

void BlobStore::remove(std::string_view blobName) {
  const Answer answer =
      send("DELETE", "/" + urlEncode(account_.container) + "/" + urlEncode(blobName, true), "");
  // 202 is the service's answer to an accepted delete; 404 makes repeating a removal harmless.
  if (answer.status != 202 && answer.status != 404) {
    throw BlobStoreError("removing a blob failed with status " + std::to_string(answer.status));
  }
}

}  // namespace ferrolyn::server
