/*
 * Turns caught errors, of known or unknown type, into text for the user.
 */
#include "core/errors.h"

QString errorText(const std::exception& error) {
  if (auto* own = dynamic_cast<const FerrolynException*>(&error)) return own->message();
  return QString::fromUtf8(error.what());
}

QString currentErrorText() {
  try {
    // Call only while an exception is being handled; otherwise a bare throw ends in
    // std::terminate.
    throw;
  } catch (const std::exception& error) {
    return errorText(error);
  } catch (...) {
    return QStringLiteral("Unbekannter Fehler");
  }
}
