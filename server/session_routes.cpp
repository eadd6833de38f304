/*
 * Signs users in and recognises them on later requests. exchangeSession() trades a verified ID
 * token for a session token of this service, and requireCaller() looks up its owner when it comes
 * back in the Authorization header. Both sides hash the token in the same way before they go to
 * the store, so the two must change together.
 */
#include <iostream>

#include "api_routes.h"
#include "crypto.h"
#include "request_rules.h"

namespace ferrolyn::server {
namespace {

void exchangeSession(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const SessionRequest exchange = readSessionRequest(requestObject(request));
  // Read once, so the token check, the stored times and the answered expiry all refer to the same
  // moment.
  const TimePoint now = context.now();
  const IdTokenCheck check = context.verifier.verify(exchange.idToken, now);
  if (!check.claims) {
    // The reason goes only to the log; the client gets a general text.
    std::cerr << "refused an ID token: " << check.failure << "\n";
    throw ApiError(401, "Die Anmeldung konnte nicht bestätigt werden. Bitte melde dich erneut an.");
  }
  const IdTokenClaims& claims = *check.claims;
  const std::int64_t seconds = unixSeconds(now);
  const UserRecord user = context.store.upsertUser(claims.uid, claims.email, claims.displayName, seconds);
  // The old session ends only after the new sign-in is verified, so a refused ID token leaves it
  // usable.
  if (!exchange.previousSessionToken.empty()) {
    context.store.revokeSession(sha256Hex(exchange.previousSessionToken), user.id, seconds);
  }
  // Only the hash is stored: a copy of the database opens no session.
  const std::string token = randomHex(32);
  context.store.createSession(SessionRecord{sha256Hex(token), user.id, exchange.deviceId, exchange.platform,
                                            exchange.appVersion, seconds, seconds + context.config.sessionTtlSeconds});
  sendJson(response, 200,
           Json{{"ok", true},
                {"token", token},
                {"userId", user.id},
                {"account", Json{{"uid", user.firebaseUid}, {"email", user.email}, {"displayName", user.displayName}}},
                {"expiresAt", isoUtcMillis(now + std::chrono::seconds(context.config.sessionTtlSeconds))}});
}

}  // namespace

Caller requireCaller(const httplib::Request& request, ServiceContext& context) {
  const std::string token = bearerToken(request.get_header_value("Authorization"));
  if (!token.empty()) {
    const std::string tokenHash = sha256Hex(token);
    if (auto owner = context.store.userForSession(tokenHash, unixSeconds(context.now()))) {
      // Names the uploader. With a device id the name survives a new sign-in, so the device can
      // still confirm an upload it prepared earlier. Without one it is bound to this session. The
      // prefixes keep the two kinds from colliding.
      return Caller{owner->user, owner->deviceId.empty() ? "session:" + tokenHash : "device:" + owner->deviceId};
    }
  }
  // A missing header, a wrong scheme and an unknown token all get the same answer.
  throw ApiError(401, "Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.");
}

UserRecord requireUser(const httplib::Request& request, ServiceContext& context) {
  return requireCaller(request, context).user;
}

void mountSessionRoutes(httplib::Server& server, ServiceContext& context) {
  server.Post("/api/auth/firebase-session", route(context, exchangeSession));
}

}  // namespace ferrolyn::server
