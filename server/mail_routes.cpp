/*
 * Serves the two requests that send account mails. Both get a link from the identity provider and
 * hand the finished mail to the outbox, but they trust different sources for the address: a
 * password reset takes it from the request body, a verification from the claims of a checked ID
 * token. Refusals are thrown as ApiError.
 */
#include <algorithm>
#include <iostream>

#include "api_routes.h"

namespace ferrolyn::server {
namespace {

const std::string mailUnavailable = "E-Mails können gerade nicht versendet werden. Bitte versuche es später erneut.";

struct MailDesk {
  const MailOutbox& outbox;
  const IdentityToolkit& identity;
};

MailDesk mailDesk(const ServiceContext& context) {
  // Outbox and identity provider are optional in the configuration, and a mail needs both. This
  // check comes before either pointer is followed.
  if (!context.outbox || !context.identity) throw ApiError(503, mailUnavailable);
  return MailDesk{*context.outbox, *context.identity};
}

std::string normalisedAddress(const Json& body) {
  const auto it = body.find("email");
  std::string address = it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  const auto first = address.find_first_not_of(" \t\r\n");
  // Cuts white space at both ends: in "  a@b " the first kept character is at 2 and the last at 4,
  // so 3 characters stay. Text of white space alone becomes empty and is refused below, like a
  // missing or non-text "email".
  address = first == std::string::npos ? "" : address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = address.find('@');
  // A rough check of the form: at most 320 bytes, no inner white space, and something on both
  // sides of the first '@'. "@b" and "a@" are refused.
  if (address.size() > 320 || at == std::string::npos || at == 0 || at + 1 == address.size() ||
      address.find_first_of(" \t\r\n") != std::string::npos) {
    throw ApiError(400, "Bitte gib eine gültige E-Mail-Adresse ein.");
  }
  return address;
}

template <typename Call>
auto askIdentityProvider(Call call) {
  try {
    // An empty result for an unknown account passes through unchanged; only the provider's failure
    // becomes a 502. Its details go to the log, not to the client.
    return call();
  } catch (const IdentityToolkitError& error) {
    std::cerr << "mail: " << error.what() << "\n";
    throw ApiError(502, mailUnavailable);
  }
}

void passwordReset(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  // The address is checked before the mail set-up, so a malformed one gets 400 even on a server
  // without mail.
  const std::string address = normalisedAddress(requestObject(request));
  const MailDesk desk = mailDesk(context);
  const auto link = askIdentityProvider([&] { return desk.identity.passwordResetLink(address); });
  if (link) {
    desk.outbox.deliver(Mail{address, "Passwort für Ferrolyn zurücksetzen",
                             "Hallo,\n\nüber diesen Link kannst du ein neues Passwort für dein Ferrolyn-Konto "
                             "festlegen:\n\n" + *link +
                             "\n\nWenn du das nicht angefordert hast, kannst du diese E-Mail ignorieren.\n\n"
                             "Dein Ferrolyn-Team\n"});
  }
  // The same answer either way, so nobody learns which addresses have accounts.
  sendJson(response, 200,
           Json{{"ok", true},
                {"message", "Falls ein Konto mit dieser E-Mail-Adresse existiert, ist eine E-Mail zum Zurücksetzen "
                            "des Passworts unterwegs."}});
}

void verification(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const Json body = requestObject(request);
  const auto token = body.find("idToken");
  // A missing or non-text token goes to the verifier as empty text, so one path handles all
  // refusals.
  const IdTokenCheck check = context.verifier.verify(
      token != body.end() && token->is_string() ? token->get<std::string>() : std::string(), context.now());
  if (!check.claims) {
    std::cerr << "refused an ID token: " << check.failure << "\n";
    throw ApiError(401, "Die Anmeldung konnte nicht bestätigt werden. Bitte melde dich erneut an.");
  }
  if (check.claims->email.empty()) throw ApiError(400, "Für dieses Konto ist keine E-Mail-Adresse hinterlegt.");
  const MailDesk desk = mailDesk(context);
  // The address comes from the verified claims, never from the body, so a caller can't have mail
  // sent to an address of their choice.
  const auto link = askIdentityProvider([&] { return desk.identity.verificationLink(check.claims->email); });
  // The provider knows no account for this address; unlike in passwordReset, the caller is told,
  // as the token has already identified them.
  if (!link) throw ApiError(400, "Für dieses Konto ist keine E-Mail-Adresse hinterlegt.");
  desk.outbox.deliver(Mail{check.claims->email, "Bestätige deine E-Mail-Adresse für Ferrolyn",
                           "Hallo,\n\nbitte bestätige deine E-Mail-Adresse über diesen Link:\n\n" + *link +
                               "\n\nDein Ferrolyn-Team\n"});
  sendJson(response, 200, Json{{"ok", true}, {"message", "Bestätigungs-E-Mail wurde versendet."}});
}

}  // namespace

void mountMailRoutes(httplib::Server& server, ServiceContext& context) {
  server.Post("/api/auth/email/password-reset", route(context, passwordReset));
  server.Post("/api/auth/email/verification", route(context, verification));
}

}  // namespace ferrolyn::server
