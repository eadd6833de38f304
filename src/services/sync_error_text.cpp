/*
 * Sorts the errors of a sync run by exception type, once to find the German text for the user and
 * once to decide whether the run can go on. Both functions rethrow the pointer they get and catch
 * it again at once, so it must not be null.
 */
#include "services/sync_error_text.h"

#include <new>

#include "core/errors.h"
#include "core/stop.h"
#include "platform/http_client.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_cloud_api_service.h"

namespace {

const QString kSessionExpired = QStringLiteral("Deine Sitzung ist abgelaufen. Bitte abmelden und erneut einloggen.");
const QString kNoFolderAccess = QStringLiteral(
    "Ferrolyn darf auf einen Sync-Ordner nicht zugreifen. Bitte wähle den betroffenen Ordner erneut aus.");
const QString kServiceSilent = QStringLiteral("Der Ferrolyn-Dienst antwortet nicht. Bitte versuche es später noch einmal.");

}  // namespace

QString syncErrorText(std::exception_ptr error) {
  QString text;
  int status = 0;
  try {
    std::rethrow_exception(error);
  } catch (const HttpTimeout&) {
    // Returns at once, so a timeout's own text is never shown.
    return kServiceSilent;
  } catch (const FerrolynCloudException& cloud) {
    text = cloud.message();
    // Other errors leave the status at 0, so for them only the text can point to an expired
    // session.
    status = cloud.statusCode();
  } catch (...) {
    text = currentErrorText();
  }
  const QString exceptionWord = QStringLiteral("Exception: ");
  if (const qsizetype at = text.indexOf(exceptionWord); at >= 0) text.remove(at, exceptionWord.size());
  const QString cloudWord = QStringLiteral("FerrolynCloudException: ");
  if (const qsizetype at = text.indexOf(cloudWord); at >= 0) text.remove(at, cloudWord.size());

  // The status says whether the session was refused; digits in a text may
  // be part of a file name.
  if (status == 401 || text.contains(QStringLiteral("unauthorized"))) return kSessionExpired;
  if (text.contains(QStringLiteral("Permission denied")) || text.contains(QStringLiteral("Operation not permitted"))) {
    return kNoFolderAccess;
  }
  return text;
}

// The first matching handler decides, so a derived exception type must stand before its base.
bool endsSyncRun(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Stopped&) {
    return true;
  } catch (const FerrolynSessionException&) {
    return true;
  } catch (const FerrolynCloudException& cloud) {
    // A 401 ends the run, while a 404, say, costs only the file in hand.
    return cloud.statusCode() == 401;
  } catch (const HttpTimeout&) {
    return true;
  } catch (const HttpError& http) {
    return http.kind() == HttpError::Kind::Unreachable;
  } catch (const PreferencesStoreError&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    // An unlisted error counts against one file.
    return false;
  }
}
