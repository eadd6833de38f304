#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/date_time.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/shared_task.h"
#include "core/task.h"
#include "models/ferrolyn_cloud_session.h"
#include "models/ferrolyn_cloud_upload_result.h"
#include "models/ferrolyn_subscription.h"
#include "platform/http_client.h"
#include "platform/identity/identity_provider.h"
#include "platform/preferences_store.h"
#include "services/remote_cloud_file.h"

class Keyring;

// A failure that the service client detected itself, with a German text
// and the HTTP status of the answer that caused it (0 when none did).
class FerrolynCloudException : public FerrolynException {
 public:
  explicit FerrolynCloudException(QString message, int statusCode = 0)
      : FerrolynException(std::move(message)), statusCode_(statusCode) {}

  int statusCode() const noexcept { return statusCode_; }

 private:
  int statusCode_;
};

// No session could be had: nobody is signed in, or the exchange or its
// renewal failed. Every further request would fail alike.
class FerrolynSessionException : public FerrolynCloudException {
 public:
  using FerrolynCloudException::FerrolynCloudException;
};

// Everything said to the cloud service: the session exchange, authorised
// requests with one renewal, the cloud file and account endpoints. The
// session and the device id live in the store; in memory it keeps only the
// renewal in hand, which requests refused together share.
class FerrolynCloudApiService {
 public:
  using Clock = std::function<DateTime()>;

  // `baseUrl` is a validated service base URL (see service_base_url.h).
  FerrolynCloudApiService(std::shared_ptr<PreferencesStore> store, std::shared_ptr<IdentityProvider> identity,
                          std::shared_ptr<HttpClient> http, QString baseUrl, Clock clock = &DateTime::now,
                          std::shared_ptr<Keyring> keyring = nullptr);

  // "macos" on macOS, "linux" elsewhere: sent in the device id and the exchange.
  static QString platformName();

  Task<std::optional<FerrolynCloudSession>> storedSession();
  Task<void> clearSession();

  Task<FerrolynCloudSession> authenticateWithFirebaseIdToken(QString idToken);
  Task<FerrolynCloudSession> authenticateWithFirebaseUser(IdentityUserPtr user, bool forceRefresh = true);
  Task<FerrolynCloudSession> ensureSession(bool forceRefresh = false);

  // `stop` aborts the request in flight; the call then raises Stopped.
  Task<std::vector<Json>> listCloudFiles(std::stop_token stop = {});
  // The same list as entries, every entry as RemoteCloudFile::fromJson
  // reads it, read as the answer arrives: neither the answer nor a JSON
  // tree of it is held whole.
  Task<QList<RemoteCloudFile>> listRemoteFiles(std::stop_token stop = {});
  // `progress` reports the bytes of the blob transfer. An `existingCloudId`
  // the service no longer knows (404) is dropped and the file goes up as a
  // new one. The bytes are read from `localFile` alone, whose size and
  // time must not change meanwhile. The result carries the SHA-1 of the
  // bytes that were sent.
  Task<FerrolynCloudUploadResult> uploadFile(std::optional<QString> existingCloudId, ReadableFile localFile,
                                             QString fileName, QString mimeType, QString relativePath,
                                             HttpProgress progress = {}, std::stop_token stop = {});
  // Streams the file's content into `target` and commits it there, a big
  // file in several ranges at once; target.sha1() is its digest then.
  Task<void> downloadFile(QString cloudFileId, AnchoredWrite& target, HttpProgress progress = {},
                          std::stop_token stop = {});
  // downloadFile in two steps: fetchFile streams every byte into `target`'s
  // temporary file (gone again on any failure), placeFile commits it on a
  // thread that waits for the disk.
  Task<void> fetchFile(QString cloudFileId, AnchoredWrite& target, HttpProgress progress = {},
                       std::stop_token stop = {});
  // fetchFile in two steps: the service names the file's source, which is
  // then read into `target`. A source may be asked for while another
  // file's bytes arrive.
  Task<QUrl> prepareDownload(QString cloudFileId, std::stop_token stop = {});
  Task<void> fetchFrom(QUrl source, AnchoredWrite& target, HttpProgress progress = {}, std::stop_token stop = {});
  Task<void> placeFile(AnchoredWrite& target);

  Task<FerrolynUsage> fetchUsage(std::stop_token stop = {});
  Task<void> requestPasswordResetEmail(QString email);
  Task<void> requestEmailVerificationEmail(IdentityUserPtr user);

  // The identity provider's signed-in user, or none.
  IdentityUserPtr signedInUser() const;
  // Reads the sign-in state from the store again, for when another program
  // on the same data signed in or out.
  Task<void> reloadSignIn();

 private:
  friend struct FerrolynCloudApiServiceProbe;  // tests of the private steps

  Task<void> _storeSession(FerrolynCloudSession session);
  Task<std::optional<FerrolynCloudSession>> _readStoredSession();
  // The session token lives in the keyring when one takes it, else in the store.
  Task<std::optional<QString>> _storedToken();
  Task<void> _storeToken(QString token);
  static Task<void> _setOrRemove(PreferencesStore* store, QString key, std::optional<QString> value);
  static FerrolynCloudSession _sessionFromPayload(const Json& payload, std::optional<QString> displayName,
                                                  std::optional<QString> email, std::optional<QString> firebaseUid);
  Task<QString> _deviceId();
  static Json _decodeJsonObject(const QString& text);
  static std::optional<Json> _tryDecodeJsonObject(const QString& text);
  static QString _messageFromPayload(const std::optional<Json>& payload, const QString& fallback);
  Task<Json> _authorizedPost(QString path, Json body, bool retry = true, std::stop_token stop = {});
  // GET with the session, renewed once after a 401; the answer as it came,
  // a 2xx body handed to `sink` as it arrives when one is given.
  Task<HttpResponse> _authorizedGet(QString path, std::stop_token stop = {}, HttpBodySink sink = {});
  // The file list's answer; a refusal raises the service's message.
  Task<HttpResponse> filesAnswer(std::stop_token stop, HttpBodySink sink = {});
  static std::optional<std::string_view> utf8Body(const HttpResponse& answer);
  static std::vector<Json> filesOf(const HttpResponse& answer);

  // Renews the session after a request sent with `refusedToken` met a 401:
  // requests refused together share one renewal, and one refused with a
  // session renewed since then goes on with the newer session.
  Task<void> renewSession(QString refusedToken);

  QUrl endpoint(const QString& path) const;

  std::shared_ptr<PreferencesStore> store_;
  std::shared_ptr<IdentityProvider> identity_;
  std::shared_ptr<HttpClient> http_;
  QString baseUrl_;
  Clock clock_;
  std::shared_ptr<Keyring> keyring_;
  // The keyring's session token as last read or written here: every
  // request needs it, and each keyring lookup costs D-Bus round trips.
  // Dropped when another program may have changed the sign-in.
  std::optional<std::optional<QString>> keyringToken_;
  // The stored session as last read, with the store's mark then: every
  // request needs it, and it changes only at a sign-in, a renewal or a
  // sign-out, here or in another program on the same data.
  struct SessionRead {
    PreferencesStore::ChangeMark mark;
    std::optional<FerrolynCloudSession> session;
  };
  std::optional<SessionRead> sessionRead_;
  std::shared_ptr<SharedTask<FerrolynCloudSession>> renewal_;
};
