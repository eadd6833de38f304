/*
 * Exchanges a Firebase sign-in for a session of the cloud service, stores that session, and uses
 * it to list, upload and download files. Authorised requests get their session from
 * ensureSession(); a 401 leads through renewSession() to one retry, and requests refused at the
 * same time share the task in renewal_. The token lives in the keyring if that accepts it and in
 * the preferences store otherwise, with sessionRead_ and keyringToken_ as caches that
 * reloadSignIn() drops. File bytes travel to or from a URL the service hands out, without the
 * session token, and an upload counts once it is confirmed.
 */
#include "services/ferrolyn_cloud_api_service.h"

#include <QByteArray>

#include <openssl/rand.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/stop.h"
#include "platform/keyring.h"
#include "platform/preferences_store.h"
#include "platform/transport_security.h"
#include "services/blob_block_upload.h"
#include "services/blob_download.h"
#include "services/remote_cloud_file.h"
#include "services/remote_list_reader.h"

namespace {

// Names the token in the preferences store and in the keyring alike. Renaming one of these keys
// makes the value stored under the old name unreachable.
const QString kTokenKey = QStringLiteral("ferrolyn_cloud_session_token_v1");
const QString kUserIdKey = QStringLiteral("ferrolyn_cloud_session_user_id_v1");
const QString kProviderKey = QStringLiteral("ferrolyn_cloud_session_provider_v1");
const QString kFirebaseUidKey = QStringLiteral("ferrolyn_cloud_session_firebase_uid_v1");
const QString kEmailKey = QStringLiteral("ferrolyn_cloud_session_email_v1");
const QString kNameKey = QStringLiteral("ferrolyn_cloud_session_name_v1");
const QString kDeviceIdKey = QStringLiteral("ferrolyn_cloud_device_id_v1");

const QString kFirebaseProvider = QStringLiteral("firebase");
const QByteArray kJsonContentType = QByteArrayLiteral("application/json");

// The text must end in an open bracket, which is closed here: "Cloud-Upload fehlgeschlagen (" with
// 503 becomes "Cloud-Upload fehlgeschlagen (503).".
QString statusFallback(const char* text, int status) {
  return QString::fromUtf8(text) + QString::number(status) + QStringLiteral(").");
}

QByteArray bodyBytes(const Json& body) { return QByteArray::fromStdString(body.dump()); }

std::string utf8(const QString& text) { return text.toStdString(); }

// The service's answers may come compressed: the list of a large account is
// tens of MB of JSON. Blob transfers never ask, so their bytes arrive as
// stored.
HttpHeaders bearerHeaders(const FerrolynCloudSession& session) {
  HttpHeaders headers;
  headers.emplace_back("Authorization", "Bearer " + session.token.toUtf8());
  headers.emplace_back("Accept-Encoding", "gzip, deflate");
  return headers;
}

// The text is taken as already percent-encoded, and strict mode turns a malformed one into an
// invalid URL instead of repairing it.
QUrl absoluteUrl(const QString& text) { return QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode); }

// A transfer URL from the service; file content never travels in the clear
// to another machine, whatever the service hands out.
QUrl transferUrl(const QString& text, const char* refusal) {
  QUrl url = absoluteUrl(text);
  if (!isSecureOrLoopbackUrl(url)) throw FerrolynCloudException(QString::fromUtf8(refusal));
  return url;
}

FerrolynCloudException unexpectedAnswer() { return FerrolynCloudException(QStringLiteral("Unerwartete API-Antwort.")); }

// Fails in two ways: text that does not parse throws from the parser, and valid JSON of another
// shape, such as a list, throws the cloud exception. _tryDecodeJsonObject catches both kinds.
Json jsonObjectOf(std::string_view utf8) {
  Json value = parseJson(utf8);
  if (!value.is_object()) throw unexpectedAnswer();
  return value;
}

// What identifies a version of a local file's content: size and exact
// modification time. Missing when the file is not a readable regular file.
struct FileStamp {
  qint64 size;
  timespec modified;

  // The nanoseconds count too, so a rewrite to the same size within one second is still noticed
  // where the file system records it.
  bool operator==(const FileStamp& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp stampOf(const ReadableFile& file) {
  const struct stat info = file.status();
  return FileStamp{static_cast<qint64>(info.st_size), info.st_mtim};
}

}  // namespace

// The identity provider and the keyring may be null: then nobody counts as signed in, and the
// token stays in the store. The store and the HTTP client are used without a test.
FerrolynCloudApiService::FerrolynCloudApiService(std::shared_ptr<PreferencesStore> store,
                                                 std::shared_ptr<IdentityProvider> identity,
                                                 std::shared_ptr<HttpClient> http, QString baseUrl, Clock clock,
                                                 std::shared_ptr<Keyring> keyring)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      http_(std::move(http)),
      baseUrl_(std::move(baseUrl)),
      clock_(std::move(clock)),
      keyring_(std::move(keyring)) {}

QString FerrolynCloudApiService::platformName() {
#ifdef Q_OS_MACOS
  return QStringLiteral("macos");
#else
  return QStringLiteral("linux");
#endif
}

// The paths passed in start with a slash, so baseUrl_ is expected to end without one.
QUrl FerrolynCloudApiService::endpoint(const QString& path) const { return absoluteUrl(baseUrl_ + path); }

// --- session store ---

Task<std::optional<FerrolynCloudSession>> FerrolynCloudApiService::storedSession() {
  // The mark is taken before the reads. If the store changes while they wait, the result is cached
  // under the old mark and the next call reads again; a mark taken afterwards would pass an
  // outdated session off as current.
  const PreferencesStore::ChangeMark mark = store_->changeMark();
  if (sessionRead_ && sessionRead_->mark == mark) co_return sessionRead_->session;
  std::optional<FerrolynCloudSession> session = co_await _readStoredSession();
  // The answer "no session" is cached as well, so a signed-out program does not read the store at
  // every call.
  sessionRead_ = SessionRead{mark, session};
  co_return session;
}

Task<std::optional<FerrolynCloudSession>> FerrolynCloudApiService::_readStoredSession() {
  const std::optional<QString> token = co_await _storedToken();
  const std::optional<QString> userId = co_await store_->getString(kUserIdKey);
  // Token and user id are both needed; with either missing or empty there is no session. A missing
  // provider counts as Firebase, and the other three fields may be absent.
  if (!token || token->isEmpty() || !userId || userId->isEmpty()) co_return std::nullopt;
  const std::optional<QString> provider = co_await store_->getString(kProviderKey);
  FerrolynCloudSession session{*token, *userId, provider.value_or(kFirebaseProvider), std::nullopt, std::nullopt,
                               std::nullopt};
  session.firebaseUid = co_await store_->getString(kFirebaseUidKey);
  session.email = co_await store_->getString(kEmailKey);
  session.displayName = co_await store_->getString(kNameKey);
  co_return session;
}

Task<void> FerrolynCloudApiService::clearSession() {
  // The device id is not in this list, so the next sign-in comes from the same device as before.
  for (const QString& key : {kTokenKey, kUserIdKey, kProviderKey, kFirebaseUidKey, kEmailKey, kNameKey}) {
    co_await store_->remove(key);
  }
  if (keyring_) {
    co_await keyring_->remove(kTokenKey);
    // Holds "read, and there is none", unlike reset(), which means "not read yet" and would make
    // _storedToken() ask the keyring again.
    keyringToken_.emplace(std::nullopt);
  }
}

Task<std::optional<QString>> FerrolynCloudApiService::_storedToken() {
  const std::optional<QString> inStore = co_await store_->getString(kTokenKey);
  if (!keyring_) co_return inStore;
  // Kept in the store before a keyring answered: move it there.
  if (inStore && !inStore->isEmpty()) {
    co_await _storeToken(*inStore);
    co_await store_->dropJournal();
    co_return inStore;
  }
  // The keyring is asked once and its answer kept, an empty one included, until the token changes
  // or reloadSignIn() drops it.
  if (!keyringToken_) keyringToken_.emplace(co_await keyring_->read(kTokenKey));
  co_return *keyringToken_;
}

Task<void> FerrolynCloudApiService::_storeToken(QString token) {
  bool inKeyring = false;
  if (keyring_) inKeyring = co_await keyring_->write(kTokenKey, token);
  // The store's copy goes after the keyring has accepted the token, so an interruption leaves two
  // copies and not none. On refusal the store keeps the token, and _storedToken() prefers it over
  // an older one in the keyring.
  if (inKeyring) {
    keyringToken_.emplace(token);
    co_await store_->remove(kTokenKey);
  } else {
    co_await store_->setString(kTokenKey, token);
  }
}

Task<void> FerrolynCloudApiService::_storeSession(FerrolynCloudSession session) {
  co_await _storeToken(session.token);
  co_await store_->setString(kUserIdKey, session.userId);
  co_await store_->setString(kProviderKey, session.provider);
  // Fields the new session lacks are removed, not skipped; otherwise the address or name of the
  // account before would stay beside the new token.
  co_await _setOrRemove(store_.get(), kFirebaseUidKey, session.firebaseUid);
  co_await _setOrRemove(store_.get(), kEmailKey, session.email);
  co_await _setOrRemove(store_.get(), kNameKey, session.displayName);
}

// Blank values count as missing, so "  " removes the entry. Key and value are taken by value
// because the coroutine still needs them after it has been suspended; the store is borrowed and
// must outlive the call.
Task<void> FerrolynCloudApiService::_setOrRemove(PreferencesStore* store, QString key, std::optional<QString> value) {
  const QString trimmed = value ? value->trimmed() : QString();
  if (trimmed.isEmpty()) {
    co_await store->remove(key);
  } else {
    co_await store->setString(key, trimmed);
  }
}

FerrolynCloudSession FerrolynCloudApiService::_sessionFromPayload(const Json& payload,
                                                                  std::optional<QString> displayName,
                                                                  std::optional<QString> email,
                                                                  std::optional<QString> firebaseUid) {
  const QString token = jsonTextOr(payload, "token", QString());
  const QString userId = jsonTextOr(payload, "userId", QString());
  // Both are required by _readStoredSession() too; a session stored without one of them would be
  // gone at the next read.
  if (token.isEmpty() || userId.isEmpty()) {
    throw FerrolynSessionException(QStringLiteral("Cloud-Sitzung ist unvollständig."));
  }
  return FerrolynCloudSession{token, userId, kFirebaseProvider, std::move(firebaseUid), std::move(email),
                              std::move(displayName)};
}

// Made once and then read back from the store, so the service sees the same device at each
// sign-in.
Task<QString> FerrolynCloudApiService::_deviceId() {
  const std::optional<QString> stored = co_await store_->getString(kDeviceIdKey);
  if (stored && !stored->isEmpty()) co_return *stored;
  // 24 bytes become exactly 32 Base64 characters, since every 3 bytes give 4; the URL alphabet
  // keeps "+" and "/" out of the id.
  QByteArray random(24, '\0');
  // RAND_bytes reports success with 1 alone. Anything else stops the sign-in, so no id is built
  // from the zero bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("the secure random generator failed");
  }
  const QString encoded =
      QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  // The parts are a prefix, the platform, the time in microseconds and the random characters, such
  // as "fy_desktop_linux_" followed by the time, "_" and 32 characters.
  const QString deviceId = QStringLiteral("fy_desktop_") + platformName() + u'_' +
                           QString::number(clock_().microsecondsSinceEpoch()) + u'_' + encoded;
  co_await store_->setString(kDeviceIdKey, deviceId);
  co_return deviceId;
}

// --- answers ---

Json FerrolynCloudApiService::_decodeJsonObject(const QString& text) { return jsonObjectOf(text.toStdString()); }

// For error answers, whose body may be anything, such as an HTML page: the caller then shows its
// fallback with the status instead of a parser error.
std::optional<Json> FerrolynCloudApiService::_tryDecodeJsonObject(const QString& text) {
  try {
    return _decodeJsonObject(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const FerrolynCloudException&) {
    return std::nullopt;
  }
}

QString FerrolynCloudApiService::_messageFromPayload(const std::optional<Json>& payload, const QString& fallback) {
  if (!payload) return fallback;
  // "message" goes before "error", and a blank text is passed over: a message of " " beside an
  // error "Limit" gives "Limit".
  for (const char* key : {"message", "error"}) {
    const QString text = jsonTextOr(*payload, key, QString()).trimmed();
    if (!text.isEmpty()) return text;
  }
  return fallback;
}

// --- session exchange ---

Task<FerrolynCloudSession> FerrolynCloudApiService::authenticateWithFirebaseIdToken(QString idToken) {
  // Read before the exchange, because _storeSession() replaces it at the end. Without an earlier
  // session an empty text is sent.
  const QString previousToken = (co_await _storedToken()).value_or(QString());
  const QString deviceId = co_await _deviceId();
  Json body = Json::object();
  body["idToken"] = utf8(idToken);
  body["deviceId"] = utf8(deviceId);
  body["platform"] = utf8(platformName());
  body["appVersion"] = "1.0.0-desktop";
  body["previousSessionToken"] = utf8(previousToken);
  body["desktopSync"] = true;
  const HttpResponse answer =
      co_await http_->post(endpoint(QStringLiteral("/api/auth/firebase-session")), bodyBytes(body), kJsonContentType);
  const QString text = answer.text();
  if (!answer.isSuccess()) {
    throw FerrolynSessionException(
        _messageFromPayload(_tryDecodeJsonObject(text),
                            statusFallback("Login konnte nicht mit der Cloud verbunden werden (", answer.statusCode)),
        answer.statusCode);
  }
  const Json payload = _decodeJsonObject(text);
  // A success status is not enough: the answer must also carry the "ok" flag, or its own message
  // is thrown.
  if (!jsonFlag(payload, "ok")) {
    throw FerrolynSessionException(_messageFromPayload(payload, QStringLiteral("Login wurde von der Cloud abgelehnt.")),
                                   answer.statusCode);
  }
  // An answer without an account object still gives a session; name, address and uid are then
  // missing.
  const auto accountIt = payload.find("account");
  const Json account = accountIt != payload.end() && accountIt->is_object() ? *accountIt : Json::object();
  FerrolynCloudSession session = _sessionFromPayload(payload, jsonText(account, "displayName"),
                                                     jsonText(account, "email"), jsonText(account, "uid"));
  // Stored after the payload has been checked, so a refused or incomplete answer leaves the
  // earlier session in place.
  co_await _storeSession(session);
  co_return session;
}

Task<FerrolynCloudSession> FerrolynCloudApiService::authenticateWithFirebaseUser(IdentityUserPtr user,
                                                                                 bool forceRefresh) {
  QString idToken;
  if (user) idToken = co_await user->getIdToken(forceRefresh);
  // A null user and an empty token end in the same error, before any request to the service.
  if (idToken.isEmpty()) {
    throw FerrolynSessionException(QStringLiteral("Firebase-Anmeldung konnte nicht bestätigt werden."));
  }
  co_return co_await authenticateWithFirebaseIdToken(idToken);
}

IdentityUserPtr FerrolynCloudApiService::signedInUser() const {
  try {
    return identity_ && identity_->hasInitializedApps() ? identity_->currentUser() : nullptr;
  } catch (...) {
    // An identity provider that cannot say who is signed in means nobody is.
    return nullptr;
  }
}

Task<FerrolynCloudSession> FerrolynCloudApiService::ensureSession(bool forceRefresh) {
  // A request that starts during a renewal waits for the new session.
  if (!forceRefresh && renewal_ && !renewal_->done()) {
    // The local copy keeps the shared task alive while this request waits, even if renewal_ is
    // replaced by a later one.
    const auto renewal = renewal_;
    co_return co_await *renewal;
  }
  const IdentityUserPtr user = signedInUser();
  const std::optional<FerrolynCloudSession> stored = co_await storedSession();
  const bool storedUsable = !forceRefresh && stored && stored->provider == kFirebaseProvider;
  if (!user) {
    // With nobody signed in at the provider, a stored Firebase session still serves; an error
    // follows only without one or when a refresh is forced.
    if (storedUsable) co_return *stored;
    throw FerrolynSessionException(QStringLiteral("Bitte melde dich zuerst mit deinem Ferrolyn-Konto an."));
  }
  // A stored session counts for the account it was made for. A missing or different uid, as after
  // a change of account, leads to a new exchange.
  if (storedUsable && stored->firebaseUid == user->uid()) co_return *stored;
  co_return co_await authenticateWithFirebaseUser(user, forceRefresh);
}

Task<void> FerrolynCloudApiService::reloadSignIn() {
  // Both caches go: the mark in sessionRead_ comes from the preferences store alone and does not
  // speak for a token kept in the keyring.
  keyringToken_.reset();
  sessionRead_.reset();
  if (identity_) co_await identity_->reloadSignedInUser();
}

// --- authorised requests ---

Task<Json> FerrolynCloudApiService::_authorizedPost(QString path, Json body, bool retry, std::stop_token stop) {
  const FerrolynCloudSession session = co_await ensureSession();
  const HttpResponse answer =
      co_await http_->post(endpoint(path), bodyBytes(body), kJsonContentType, bearerHeaders(session), stop);
  // The retry runs with the flag off, so a second 401 falls through to the exception below: at
  // most two requests are sent. Path and body are copied into the retry.
  if (answer.statusCode == 401 && retry) {
    // Passes on the very token that was refused, which lets renewSession() see whether another
    // request has replaced it already.
    co_await renewSession(session.token);
    co_return co_await _authorizedPost(path, body, false, stop);
  }
  const QString text = answer.text();
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(
        _messageFromPayload(_tryDecodeJsonObject(text), statusFallback("Cloud-Anfrage fehlgeschlagen (", answer.statusCode)),
        answer.statusCode);
  }
  Json payload = _decodeJsonObject(text);
  if (!jsonFlag(payload, "ok")) {
    throw FerrolynCloudException(_messageFromPayload(payload, QStringLiteral("Cloud-Anfrage wurde abgelehnt.")),
                                 answer.statusCode);
  }
  co_return payload;
}

Task<HttpResponse> FerrolynCloudApiService::_authorizedGet(QString path, std::stop_token stop, HttpBodySink sink) {
  // Two rounds at most: a 401 in the first renews the session, and the second answer is returned
  // whatever its status. Callers must test isSuccess() themselves.
  for (int attempt = 0;; ++attempt) {
    const FerrolynCloudSession session = co_await ensureSession();
    HttpHeaders headers = bearerHeaders(session);
    headers.emplace_back("Cache-Control", "no-cache");
    // A 401 hands nothing to the sink, so the same one serves the retry.
    HttpResponse answer;
    // The sink is copied and not moved, because a second round needs it again.
    if (sink) {
      answer = co_await http_->getStreamed(endpoint(path), sink, std::move(headers), {}, stop);
    } else {
      answer = co_await http_->get(endpoint(path), std::move(headers), stop);
    }
    if (answer.statusCode != 401 || attempt > 0) co_return answer;
    co_await renewSession(session.token);
  }
}

Task<void> FerrolynCloudApiService::renewSession(QString refusedToken) {
  if (!renewal_ || renewal_->done()) {
    const std::optional<FerrolynCloudSession> stored = co_await storedSession();
    // Another request may have renewed the session meanwhile. Say two requests with token A are
    // refused and the first obtains B: the second finds B stored, returns at once and retries with
    // B, without an exchange of its own.
    if (stored && stored->token != refusedToken) co_return;
    // Tested again because storedSession() may have suspended and another request may have started
    // a renewal in that time; without the test there would be two.
    if (!renewal_ || renewal_->done()) renewal_ = std::make_shared<SharedTask<FerrolynCloudSession>>(ensureSession(true));
  }
  const auto renewal = renewal_;
  co_await *renewal;
}

// --- cloud files ---

Task<HttpResponse> FerrolynCloudApiService::filesAnswer(std::stop_token stop, HttpBodySink sink) {
  HttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/cloud/files"), std::move(stop), std::move(sink));
  // The answer returned to the callers is a success; other statuses end here with the service's
  // message.
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(_messageFromPayload(_tryDecodeJsonObject(answer.text()),
                                                     statusFallback("Cloud-Dateien konnten nicht geladen werden (", answer.statusCode)),
                                 answer.statusCode);
  }
  co_return answer;
}

// A list of many files is read from its bytes: decoding it to text and
// back would take as long as parsing it. Invalid bytes fail as in text().
std::optional<std::string_view> FerrolynCloudApiService::utf8Body(const HttpResponse& answer) {
  if (!answer.readsAsUtf8() || !answer.body.isValidUtf8()) return std::nullopt;
  // Points into the body of the answer, so it is valid only as long as the answer lives and its
  // body stays unchanged.
  return std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size()));
}

std::vector<Json> FerrolynCloudApiService::filesOf(const HttpResponse& answer) {
  const std::optional<std::string_view> utf8 = utf8Body(answer);
  Json payload = utf8 ? jsonObjectOf(*utf8) : _decodeJsonObject(answer.text());
  std::vector<Json> files;
  const auto list = payload.find("files");
  // A missing list, or a value that is no list, reads as no files and not as an error.
  if (list == payload.end() || !list->is_array()) return files;
  files.reserve(list->size());
  // The entries are moved out of the payload instead of copied; those that are not objects are
  // left out.
  for (Json& entry : *list) {
    if (entry.is_object()) files.push_back(std::move(entry));
  }
  return files;
}

Task<std::vector<Json>> FerrolynCloudApiService::listCloudFiles(std::stop_token stop) {
  co_return filesOf(co_await filesAnswer(std::move(stop)));
}

Task<QList<RemoteCloudFile>> FerrolynCloudApiService::listRemoteFiles(std::stop_token stop) {
  // 100,000 files are about 20 MB: their entries are read as the answer
  // arrives, a batch at a time. An answer in another charset than UTF-8
  // is gathered and read by the general rules.
  RemoteListReader reader;
  // Decided with the first bytes and then kept for the whole answer. It stays unset when no bytes
  // arrive, and the header of the finished answer decides below.
  std::optional<bool> utf8;
  QByteArray other;
  // Captures the locals by reference, which holds because they live in this coroutine's frame and
  // the request is awaited before it ends.
  HttpBodySink read = [&reader, &utf8, &other](const HttpResponse& head, QByteArrayView bytes) {
    if (!utf8) utf8 = head.readsAsUtf8();
    if (*utf8) {
      reader.read(bytes);
    } else {
      other.append(bytes);
    }
  };
  HttpResponse answer = co_await filesAnswer(std::move(stop), std::move(read));
  if (!utf8.value_or(answer.readsAsUtf8())) {
    // The sink took the bytes, so they are put back into the answer for filesOf() to decode them
    // by its charset.
    answer.body = std::move(other);
    QList<RemoteCloudFile> entries;
    for (const Json& object : filesOf(answer)) entries.append(RemoteCloudFile::fromJson(object));
    co_return entries;
  }
  std::optional<QList<RemoteCloudFile>> entries = reader.finish();
  // Entries read before the form turned out wrong are dropped with it: the caller gets the
  // complete list or an exception, never a part.
  if (!entries) throw unexpectedAnswer();
  co_return std::move(*entries);
}

Task<FerrolynCloudUploadResult> FerrolynCloudApiService::uploadFile(std::optional<QString> existingCloudId,
                                                                    ReadableFile localFile, QString fileName,
                                                                    QString mimeType, QString relativePath,
                                                                    HttpProgress progress, std::stop_token stop) {
  // Taken before the first request. Its size is announced to the service, picks the block layout
  // and bounds the transfer, and the stamp is compared again once the bytes are sent.
  const FileStamp before = stampOf(localFile);
  Json body = Json::object();
  body["fileName"] = utf8(fileName);
  body["relativePath"] = utf8(relativePath);
  body["mimeType"] = utf8(mimeType);
  body["sizeBytes"] = before.size;
  body["desktopSync"] = true;
  const QString existingId = existingCloudId.value_or(QString()).trimmed();
  // Without an id the service is asked for a new file; a blank id counts as none.
  if (!existingId.isEmpty()) body["fileId"] = utf8(existingId);

  std::optional<Json> prepared;
  try {
    prepared = co_await _authorizedPost(QStringLiteral("/api/cloud/upload-url"), body, true, stop);
  } catch (const FerrolynCloudException& error) {
    // A remembered id the service has forgotten (another account, a reset
    // service) would refuse the file on every run.
    if (error.statusCode() != 404 || existingId.isEmpty()) throw;
  }
  // The second request stands outside the handler because C++ allows no co_await inside a catch
  // block. Reaching it means a 404 for a remembered id; the new id comes back in the result.
  if (!prepared) {
    body.erase("fileId");
    prepared = co_await _authorizedPost(QStringLiteral("/api/cloud/upload-url"), body, true, stop);
  }
  const QString uploadUrl = jsonTextOr(*prepared, "uploadUrl", QString());
  const QString fileId = jsonTextOr(*prepared, "fileId", QString());
  if (uploadUrl.isEmpty() || fileId.isEmpty()) {
    throw FerrolynCloudException(QStringLiteral("Cloud-Upload konnte nicht vorbereitet werden."));
  }

  HttpHeaders blobHeaders;
  // Azure Blob Storage requires this header for a blob sent in one PUT; the transfer in blocks
  // below is not given it.
  blobHeaders.emplace_back("x-ms-blob-type", "BlockBlob");
  const QUrl target =
      transferUrl(uploadUrl, "Cloud-Upload abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).");
  std::optional<HttpResponse> put;
  // No layout for this size means a single PUT. The progress callback is copied here, since the
  // whole-file transfer may still need it.
  if (const std::optional<BlockLayout> blocks = blockLayoutFor(before.size)) {
    put = co_await putInBlocks(*http_, target, localFile, *blocks, mimeType.toUtf8(), progress, stop);
  }
  // A store that takes no blocks still takes the whole file.
  if (!put) {
    put = co_await http_->putFile(target, localFile, before.size, mimeType.toUtf8(), std::move(blobHeaders),
                                  std::move(progress), stop);
  }
  // The blob store's refusal is about this one transfer, never about the
  // session: its status is not carried as the service's.
  if (!put->isSuccess()) throw FerrolynCloudException(statusFallback("Cloud-Upload fehlgeschlagen (", put->statusCode));
  // The bytes sent must be the content the caller will record; a file that
  // changed meanwhile stays unconfirmed so that the next run sends it again.
  if (stampOf(localFile) != before) {
    throw FerrolynCloudException(QStringLiteral("Die lokale Datei wurde während des Uploads geändert."));
  }

  Json confirmation = Json::object();
  confirmation["fileId"] = utf8(fileId);
  const Json confirmed = co_await _authorizedPost(QStringLiteral("/api/cloud/upload-complete"), confirmation, true, std::move(stop));
  // Starts from what is known locally: the size sent, this machine's time and the SHA-1 of the
  // bytes sent. The service's values replace time and size below.
  FerrolynCloudUploadResult result{fileId, before.size, clock_().toLocal(), QString::fromLatin1(put->sentSha1.toHex())};
  // The service's own time and size of the new version, when it names them:
  // later lists are compared with them to see whether the cloud changed.
  if (const auto file = confirmed.find("file"); file != confirmed.end() && file->is_object()) {
    const RemoteCloudFile version = RemoteCloudFile::fromJson(*file);
    if (version.updatedAt) result.uploadedAt = version.updatedAt->toLocal();
    // Zero is treated as "not named", so the size that was sent stays.
    if (version.size > 0) result.sizeBytes = version.size;
  }
  co_return result;
}

Task<void> FerrolynCloudApiService::downloadFile(QString cloudFileId, AnchoredWrite& target, HttpProgress progress,
                                                 std::stop_token stop) {
  // A failed transfer throws here, so the target is not committed. The target is held by reference
  // and must outlive the task.
  co_await fetchFile(std::move(cloudFileId), target, std::move(progress), std::move(stop));
  co_await placeFile(target);
}

Task<void> FerrolynCloudApiService::placeFile(AnchoredWrite& target) { co_await http_->commitOnWorker(target); }

Task<void> FerrolynCloudApiService::fetchFile(QString cloudFileId, AnchoredWrite& target, HttpProgress progress,
                                              std::stop_token stop) {
  // The stop token is copied for the first step and moved into the second, so a stop request
  // reaches both.
  const QUrl source = co_await prepareDownload(std::move(cloudFileId), stop);
  co_await fetchFrom(source, target, std::move(progress), std::move(stop));
}

Task<QUrl> FerrolynCloudApiService::prepareDownload(QString cloudFileId, std::stop_token stop) {
  const QString id = cloudFileId.trimmed();
  // A blank id is refused before any request is sent.
  if (id.isEmpty()) throw FerrolynCloudException(QStringLiteral("Cloud-Datei-ID fehlt."));
  Json body = Json::object();
  body["fileId"] = utf8(id);
  const Json prepared = co_await _authorizedPost(QStringLiteral("/api/cloud/download-url"), body, true, std::move(stop));
  const QString downloadUrl = jsonTextOr(prepared, "downloadUrl", QString());
  if (downloadUrl.isEmpty()) throw FerrolynCloudException(QStringLiteral("Cloud-Download konnte nicht vorbereitet werden."));
  co_return transferUrl(downloadUrl, "Cloud-Download abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).");
}

Task<void> FerrolynCloudApiService::fetchFrom(QUrl source, AnchoredWrite& target, HttpProgress progress,
                                              std::stop_token stop) {
  const HttpResponse answer =
      co_await fetchBlob(*http_, source, target, BlobDownloadShape::fromEnvironment(), std::move(progress), std::move(stop));
  // No status goes into the exception, as with uploads: a 401 or 404 of the blob store must not be
  // taken for an answer of the service.
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(statusFallback("Cloud-Download fehlgeschlagen (", answer.statusCode));
  }
}

// --- account ---

Task<FerrolynUsage> FerrolynCloudApiService::fetchUsage(std::stop_token stop) {
  const HttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/purchases/status"), std::move(stop));
  const QString text = answer.text();
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(_messageFromPayload(
        _tryDecodeJsonObject(text), statusFallback("Speicherstatus konnte nicht geladen werden (", answer.statusCode)));
  }
  const Json payload = _decodeJsonObject(text);
  const auto usage = payload.find("usage");
  // An account without usage data gives default values and not an error.
  if (usage == payload.end() || !usage->is_object()) co_return FerrolynUsage{};
  co_return FerrolynUsage::fromJson(*usage);
}

Task<void> FerrolynCloudApiService::requestPasswordResetEmail(QString email) {
  Json body = Json::object();
  // Sent without a session, so it also works for someone who is signed out. The address is
  // normalised here too, for callers that did not do so.
  body["email"] = utf8(email.trimmed().toLower());
  const HttpResponse answer = co_await http_->post(endpoint(QStringLiteral("/api/auth/email/password-reset")),
                                                   bodyBytes(body), kJsonContentType);
  const QString text = answer.text();
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(_messageFromPayload(
        _tryDecodeJsonObject(text), statusFallback("Passwort-E-Mail konnte nicht versendet werden (", answer.statusCode)));
  }
  const Json payload = _decodeJsonObject(text);
  if (!jsonFlag(payload, "ok")) {
    throw FerrolynCloudException(_messageFromPayload(payload, QStringLiteral("Passwort-E-Mail wurde abgelehnt.")));
  }
}

Task<void> FerrolynCloudApiService::requestEmailVerificationEmail(IdentityUserPtr user) {
  QString idToken;
  // A forced refresh obtains a new token, which goes into the body and identifies the user to the
  // service in place of a session.
  if (user) idToken = co_await user->getIdToken(true);
  if (idToken.isEmpty()) throw FerrolynCloudException(QStringLiteral("Firebase Konto konnte nicht bestätigt werden."));
  Json body = Json::object();
  body["idToken"] = utf8(idToken);
  const HttpResponse answer = co_await http_->post(endpoint(QStringLiteral("/api/auth/email/verification")),
                                                   bodyBytes(body), kJsonContentType);
  const QString text = answer.text();
  if (!answer.isSuccess()) {
    throw FerrolynCloudException(_messageFromPayload(
        _tryDecodeJsonObject(text),
        statusFallback("Bestätigungs-E-Mail konnte nicht versendet werden (", answer.statusCode)));
  }
  const Json payload = _decodeJsonObject(text);
  if (!jsonFlag(payload, "ok")) {
    throw FerrolynCloudException(_messageFromPayload(payload, QStringLiteral("Bestätigungs-E-Mail wurde abgelehnt.")));
  }
}
