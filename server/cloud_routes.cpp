/*
 * Serves the cloud file endpoints: listing, upload, download and usage. File contents do not pass
 * through these handlers; clients get signed URLs and talk to the blob store themselves. An upload
 * takes two calls: prepareUpload records a pending upload and hands out a URL, and completeUpload,
 * after the client has sent the bytes, looks at the real blob and makes it the file's content.
 * Metadata lives in context.store and bytes in context.blobs, so the order of changes to the two
 * matters. Handlers refuse a request by throwing ApiError.
 */
#include <iostream>

#include "api_routes.h"
#include "crypto.h"
#include "request_rules.h"
#include "upload_expiry.h"

namespace ferrolyn::server {
namespace {

const std::string fileNotFound = "Cloud-Datei wurde nicht gefunden.";
const std::string overQuota =
    "Nicht genügend Speicherplatz: Diese Datei passt nicht mehr in dein Ferrolyn-Konto.";
const std::string noPendingUpload = "Für diese Datei wartet kein Upload auf Bestätigung. Bitte lade sie erneut hoch.";
const std::string storageUnavailable = "Der Cloud-Speicher ist gerade nicht erreichbar. Bitte versuche es später erneut.";

// filesAnswer writes these same fields by hand, so a change here has to be made there as well.
Json fileJson(const FileRecord& file) {
  return Json{{"id", file.id},
              {"relativePath", file.relativePath},
              {"sizeBytes", file.sizeBytes},
              {"mimeType", file.mimeType},
              {"updatedAt", isoUtcMillis(TimePoint(std::chrono::milliseconds(file.updatedAtMillis)))}};
}

// Blob names start with a digest of the owner, so two users never share
// one; each upload gets a fresh name below its file.
std::string newBlobName(const UserRecord& user, const std::string& fileId) {
  // The random last part, 16 hex digits, keeps a replacement from overwriting the blob that the
  // file still uses until the upload is confirmed.
  return sha256Hex(user.id) + "/" + fileId + "/" + randomHex(8);
}

// For clean-up whose failure must not spoil the request: a BlobStoreError is logged and dropped,
// other exceptions still pass through.
void removeBlobQuietly(ServiceContext& context, const std::string& blobName) {
  try {
    context.blobs.remove(blobName);
  } catch (const BlobStoreError& error) {
    std::cerr << "left an unreferenced blob behind: " << error.what() << "\n";
  }
}

// Same text as a dump of fileJson entries, written directly: a list of
// 100,000 files costs a fraction of building a JSON tree first.
std::string filesAnswer(const std::vector<FileRecord>& files) {
  std::string text = R"({"ok":true,"files":[)";
  // 192 bytes per file is only an estimate to avoid repeated growth; longer entries still fit.
  text.reserve(text.size() + files.size() * 192);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileRecord& file = files[i];
    text += i == 0 ? R"({"id":)" : R"(,{"id":)";
    text += Json(file.id).dump();
    text += R"(,"relativePath":)";
    // A plain dump() throws on invalid UTF-8, so one bad path would cost the user the whole list;
    // here the bad bytes are replaced instead.
    text += Json(file.relativePath).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += R"(,"sizeBytes":)";
    text += std::to_string(file.sizeBytes);
    text += R"(,"mimeType":)";
    text += Json(file.mimeType).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += R"(,"updatedAt":")";
    text += isoUtcMillis(TimePoint(std::chrono::milliseconds(file.updatedAtMillis)));
    text += "\"}";
  }
  text += "]}";
  return text;
}

void listFiles(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const UserRecord user = requireUser(request, context);
  response.status = 200;
  response.set_content(filesAnswer(context.store.listFiles(user.id)), "application/json; charset=utf-8");
}

void prepareUpload(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const Caller caller = requireCaller(request, context);
  const UserRecord& user = caller.user;
  const UploadRequest upload = readUploadRequest(requestObject(request));
  // An empty file id asks for a new file; otherwise the upload replaces the content of the named
  // one.
  const bool newFile = upload.fileId.empty();
  const std::string fileId = newFile ? randomHex(16) : upload.fileId;
  const UploadRecord record{newBlobName(user, fileId), fileId,           upload.relativePath, upload.fileName,
                            upload.mimeType,           upload.sizeBytes, caller.uploader};
  // Read once, so that the preparation time given to the store and the expiry of the URL count
  // from the same instant. With a SAS lifetime of 3600 s and an upload lifetime of 1800 s, the URL
  // lasts 1800 s.
  const TimePoint now = context.now();
  switch (context.store.prepareUpload(user.id, newFile, record, context.config.quotaBytes, unixSeconds(now))) {
    case MetadataStore::PrepareOutcome::UnknownFile:
      throw ApiError(404, fileNotFound);
    case MetadataStore::PrepareOutcome::OverQuota:
      throw ApiError(403, overQuota);
    case MetadataStore::PrepareOutcome::Prepared:
      break;
  }
  // The URL dies before the upload expires, so no blob can arrive after
  // the expiry has removed it.
  const TimePoint expires =
      now + std::chrono::seconds(std::min(context.config.sasTtlSeconds, context.config.uploadTtlSeconds));
  sendJson(response, 200,
           Json{{"ok", true},
                {"fileId", fileId},
                {"uploadUrl", context.sas.url(record.blobName, context.config.uploadPermissions, expires)},
                {"blobPath", record.blobName},
                {"expiresAt", isoUtcMillis(expires)}});
}

void completeUpload(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const Caller caller = requireCaller(request, context);
  const UserRecord& user = caller.user;
  const std::string fileId = readFileId(requestObject(request));
  // The caller's own upload: another device may be replacing the same file.
  const auto upload = context.store.pendingUpload(user.id, fileId, caller.uploader);
  // Tells an unknown file (404) from a known one without a pending upload by this caller (409).
  if (!upload) {
    if (!context.store.findFile(user.id, fileId)) throw ApiError(404, fileNotFound);
    throw ApiError(409, noPendingUpload);
  }
  const std::int64_t expiredUpTo = uploadExpiryCutoff(context);
  // An upload prepared exactly at the cutoff already counts as expired. Checking here spares the
  // call to the blob store.
  if (upload->preparedAt <= expiredUpTo) throw ApiError(409, noPendingUpload);

  std::optional<BlobProperties> blob;
  // Nothing has been changed in the metadata yet, so after a 502, or the 409 for a missing blob
  // below, the client can confirm the same upload again.
  try {
    blob = context.blobs.properties(upload->blobName);
  } catch (const BlobStoreError& error) {
    std::cerr << "upload-complete: " << error.what() << "\n";
    throw ApiError(502, storageUnavailable);
  }
  if (!blob) throw ApiError(409, "Die Datei ist noch nicht vollständig hochgeladen.");

  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(blob->lastModified.time_since_epoch()).count();
  // The size found in the blob store is passed on, not the announced one, so the quota is judged
  // by what was really uploaded. The store gets the cutoff too and can still answer Expired, which
  // the client sees as the same 409 as above.
  const auto completion =
      context.store.completeUpload(user.id, *upload, blob->sizeBytes, millis, context.config.quotaBytes, expiredUpTo);
  if (completion.outcome == MetadataStore::CompleteOutcome::Expired) throw ApiError(409, noPendingUpload);
  if (completion.outcome == MetadataStore::CompleteOutcome::OverQuota) {
    // The bytes turned out bigger than announced; they are not kept.
    removeBlobQuietly(context, upload->blobName);
    // Forgotten only after the removal was tried: if the process stops in between, the record
    // still names the blob.
    context.store.forgetUpload(upload->blobName);
    throw ApiError(403, overQuota);
  }
  // Only now, with the new content confirmed, is the old blob unreferenced.
  if (!completion.replacedBlobName.empty()) removeBlobQuietly(context, completion.replacedBlobName);
  const auto file = context.store.findFile(user.id, fileId);
  sendJson(response, 200, Json{{"ok", true}, {"file", fileJson(*file)}});
}

void prepareDownload(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const UserRecord user = requireUser(request, context);
  const std::string fileId = readFileId(requestObject(request));
  const auto file = context.store.findFile(user.id, fileId);
  // A record without a blob has no content to hand out and is answered like an unknown file.
  if (!file || file->blobName.empty()) throw ApiError(404, fileNotFound);
  // No pending upload is involved, so the SAS lifetime applies in full, without the upload limit.
  const TimePoint expires = context.now() + std::chrono::seconds(context.config.sasTtlSeconds);
  sendJson(response, 200,
           Json{{"ok", true},
                {"fileId", file->id},
                {"downloadUrl", context.sas.url(file->blobName, BlobSasSigner::readPermissions, expires)},
                {"sizeBytes", file->sizeBytes},
                {"expiresAt", isoUtcMillis(expires)}});
}

void usageStatus(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const UserRecord user = requireUser(request, context);
  const Usage usage = context.store.usage(user.id);
  // storageBytes is the configured quota, not the space left; the client has to subtract usedBytes
  // itself.
  sendJson(response, 200,
           Json{{"ok", true},
                {"usage", Json{{"usedBytes", usage.usedBytes},
                               {"storageBytes", context.config.quotaBytes},
                               {"fileCount", usage.fileCount}}}});
}

}  // namespace

// The handlers made by route() keep a reference to the context, so it must outlive the server.
void mountCloudRoutes(httplib::Server& server, ServiceContext& context) {
  server.Get("/api/cloud/files", route(context, listFiles));
  server.Post("/api/cloud/upload-url", route(context, prepareUpload));
  server.Post("/api/cloud/upload-complete", route(context, completeUpload));
  server.Post("/api/cloud/download-url", route(context, prepareDownload));
  server.Get("/api/purchases/status", route(context, usageStatus));
}

}  // namespace ferrolyn::server
