/*
 * Merges environment variables and command-line flags into one ServerConfig. parseServerConfig()
 * first gathers raw texts by flag name and then converts and checks them; a setting left out keeps
 * the default from ServerConfig or gets one computed here. The settings table drives both the
 * accepted flags and the help text. Later steps use earlier results: the public URL needs the
 * address and port, and the admin token needs the identity mode. Bad input throws
 * std::invalid_argument.
 */
#include "server_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferrolyn::server {
namespace {

// One row of the table. The flag is stored without its leading "--" and doubles as the key under
// which parseServerConfig() keeps the value. A new row is accepted and listed in the help at once,
// but has no effect until parseServerConfig() reads it.
struct Setting {
  const char* flag;
  const char* variable;
  const char* help;
};

// Secrets (blob key, admin token) come from the environment or a file,
// never from the command line, where every user can read them.
constexpr Setting settings[] = {
    {"listen", "FERROLYN_LISTEN", "address to bind (default 127.0.0.1)"},
    {"port", "FERROLYN_PORT", "TCP port (default 8080)"},
    {"data-dir", "FERROLYN_DATA_DIR", "folder of the metadata database (default ./ferrolyn-data)"},
    {"project-id", "FERROLYN_FIREBASE_PROJECT_ID", "Firebase project id (default demo-ferrolyn)"},
    {"identity-mode", "FERROLYN_IDENTITY_MODE",
     "emulator (unsigned Auth emulator tokens) or certificates (RS256); default emulator exactly when "
     "FIREBASE_AUTH_EMULATOR_HOST is set"},
    {"auth-emulator-host", "FIREBASE_AUTH_EMULATOR_HOST", "host:port of the Firebase Auth emulator"},
    {"identity-certificates", "FERROLYN_IDENTITY_CERTIFICATES",
     "PEM certificates, or Google's JSON map of key id to PEM, that sign ID tokens"},
    {"blob-endpoint", "FERROLYN_BLOB_ENDPOINT",
     "blob account URL (default http://127.0.0.1:10000/devstoreaccount1)"},
    {"blob-account", "FERROLYN_BLOB_ACCOUNT", "blob account name (default devstoreaccount1)"},
    {"blob-key-file", "FERROLYN_BLOB_ACCOUNT_KEY_FILE",
     "file holding the base64 account key; FERROLYN_BLOB_ACCOUNT_KEY may hold the key itself; "
     "default Azurite's development key"},
    {"blob-container", "FERROLYN_BLOB_CONTAINER", "container of this deployment (default ferrolyn)"},
    {"quota-bytes", "FERROLYN_QUOTA_BYTES", "storage per account (default 2147483648)"},
    {"releases-file", "FERROLYN_RELEASES_FILE", "JSON file with the latest release per platform and channel"},
    {"public-base-url", "FERROLYN_PUBLIC_BASE_URL", "base URL clients use (default http://<listen>:<port>)"},
    {"mail-outbox", "FERROLYN_MAIL_OUTBOX", "folder that receives outgoing mails as files"},
    {"mail-from", "FERROLYN_MAIL_FROM", "sender of outgoing mails"},
    {"session-ttl", "FERROLYN_SESSION_TTL", "session lifetime in seconds (default 2592000)"},
    {"sas-ttl", "FERROLYN_SAS_TTL", "lifetime of pre-signed blob URLs in seconds (default 900)"},
    {"upload-permissions", "FERROLYN_UPLOAD_PERMISSIONS",
     "permissions of upload URLs: c (create, one PUT; default) or cw (also blocks; a used URL may overwrite)"},
    {"upload-ttl", "FERROLYN_UPLOAD_TTL",
     "seconds after which an upload that was never confirmed is dropped with its blob (default 86400); "
     "upload URLs never outlive it"},
};

std::int64_t positiveNumber(const std::string& name, const std::string& text) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing used with the length refuses trailing text: "900s" stops after 3 of 4 characters.
  // Empty text leaves used equal to the length, so it is the test for a positive value that
  // refuses it. Numbers too large for the type throw in stoll and fail here as well.
  if (used != text.size() || value <= 0) throw std::invalid_argument(name + " must be a positive whole number");
  return value;
}

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened stops the
// start-up instead of passing for an empty setting.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Key files often end in a line break, which is not part of the key.
std::string withoutSurroundingBlanks(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string usageText() {
  std::string text = "usage: ferrolyn-server [--name=value ...]\n\nEvery setting may also come from its "
                     "environment variable; a flag wins.\n\n";
  for (const Setting& setting : settings) {
    text += std::string("  --") + setting.flag + "  (" + setting.variable + ")\n      " + setting.help + "\n";
  }
  // The admin token has no row in the table, so its help is added by hand.
  text += "\nFERROLYN_IDENTITY_ADMIN_TOKEN: bearer credential for the identity provider's admin calls "
          "(\"owner\" with the emulator).\n";
  return text;
}

ServerConfig parseServerConfig(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> values;
  // The environment goes in first so that flags can overwrite it. An empty variable counts as
  // unset.
  for (const Setting& setting : settings) {
    if (const auto it = environment.find(setting.variable); it != environment.end() && !it->second.empty()) {
      values[setting.flag] = it->second;
    }
  }
  for (const std::string& argument : arguments) {
    // Splits at the first "=", so the value may contain more of them. With FERROLYN_PORT=8000 and
    // "--port=9000", the entry "port" ends as "9000"; of repeated flags the last one wins.
    const auto equals = argument.find('=');
    const std::string flag = argument.substr(0, equals);
    bool known = false;
    for (const Setting& setting : settings) known = known || flag == std::string("--") + setting.flag;
    // A flag and its value given as two arguments are refused, because the first has no "=". The
    // message names only the part before "=", so a value is not echoed.
    if (!known || equals == std::string::npos) throw std::invalid_argument("unknown argument: " + flag);
    // The match against the table guarantees the leading "--" that is cut off here.
    values[flag.substr(2)] = argument.substr(equals + 1);
  }
  // Missing and empty look the same to the code below, so "--port=" discards the variable's value
  // and brings back the default.
  const auto value = [&](const char* flag) {
    const auto it = values.find(flag);
    return it == values.end() ? std::string() : it->second;
  };

  ServerConfig config;
  if (!value("listen").empty()) config.listenAddress = value("listen");
  if (!value("port").empty()) {
    const auto port = positiveNumber("--port", value("port"));
    // Checked while the number is still 64 bits wide, before the narrowing to int. Port 0 has
    // already been refused as not positive.
    if (port > 65535) throw std::invalid_argument("--port must be at most 65535");
    config.port = static_cast<int>(port);
  }
  if (!value("data-dir").empty()) config.dataDir = value("data-dir");
  if (!value("project-id").empty()) config.projectId = value("project-id");

  // Without an explicit mode, an emulator host alone selects the emulator. An explicit mode wins
  // over that.
  const std::string mode = value("identity-mode").empty()
                               ? (value("auth-emulator-host").empty() ? "certificates" : "emulator")
                               : value("identity-mode");
  if (mode == "emulator") {
    // Copied only in this branch because emulatorMode() tests whether this field is set. Filling
    // it in certificates mode would make the rest of the server see an emulator.
    config.authEmulatorHost = value("auth-emulator-host");
    if (config.authEmulatorHost.empty()) {
      throw std::invalid_argument("identity mode emulator needs FIREBASE_AUTH_EMULATOR_HOST");
    }
  } else if (mode == "certificates") {
    config.identityCertificates = value("identity-certificates");
    // Only the presence of the path is checked here; the file is not opened.
    if (config.identityCertificates.empty()) {
      throw std::invalid_argument("identity mode certificates needs --identity-certificates");
    }
  } else {
    throw std::invalid_argument("--identity-mode must be emulator or certificates");
  }

  // Trailing slashes are removed below so that a path starting with "/" can be appended without
  // doubling it. The public base URL gets the same treatment, and the release catalog appends
  // "/download" to it.
  config.blob.endpoint = value("blob-endpoint").empty() ? "http://127.0.0.1:10000/devstoreaccount1"
                                                        : value("blob-endpoint");
  while (config.blob.endpoint.ends_with('/')) config.blob.endpoint.pop_back();
  config.blob.name = value("blob-account").empty() ? "devstoreaccount1" : value("blob-account");
  config.blob.container = value("blob-container").empty() ? "ferrolyn" : value("blob-container");
  // The key file wins over the variable, and the development key is used only when neither is set.
  // Text from the file is trimmed, while the variable is taken as it stands.
  if (!value("blob-key-file").empty()) {
    config.blob.key = withoutSurroundingBlanks(fileText(value("blob-key-file")));
  } else if (const auto it = environment.find("FERROLYN_BLOB_ACCOUNT_KEY");
             it != environment.end() && !it->second.empty()) {
    config.blob.key = it->second;
  } else {
    config.blob.key = azuriteDevelopmentKey;
  }

  if (!value("quota-bytes").empty()) config.quotaBytes = positiveNumber("--quota-bytes", value("quota-bytes"));
  config.releasesFile = value("releases-file");
  config.publicBaseUrl = value("public-base-url").empty()
                             ? "http://" + config.listenAddress + ":" + std::to_string(config.port)
                             : value("public-base-url");
  while (config.publicBaseUrl.ends_with('/')) config.publicBaseUrl.pop_back();
  config.mailOutbox = value("mail-outbox");
  if (!value("mail-from").empty()) config.mailFrom = value("mail-from");
  if (const auto it = environment.find("FERROLYN_IDENTITY_ADMIN_TOKEN"); it != environment.end()) {
    config.identityAdminToken = it->second;
  }
  // The "owner" default applies only with the emulator; in certificates mode a missing token stays
  // empty. This needs the identity mode settled above.
  if (config.identityAdminToken.empty() && config.emulatorMode()) config.identityAdminToken = "owner";
  if (!value("session-ttl").empty()) config.sessionTtlSeconds = positiveNumber("--session-ttl", value("session-ttl"));
  if (!value("sas-ttl").empty()) config.sasTtlSeconds = positiveNumber("--sas-ttl", value("sas-ttl"));
  if (!value("upload-permissions").empty()) {
    config.uploadPermissions = value("upload-permissions");
    // Compared as whole texts, so "wc" is refused although it holds the same letters.
    if (config.uploadPermissions != "c" && config.uploadPermissions != "cw") {
      throw std::invalid_argument("--upload-permissions must be c or cw");
    }
  }
  if (!value("upload-ttl").empty()) config.uploadTtlSeconds = positiveNumber("--upload-ttl", value("upload-ttl"));
  return config;
}

}  // namespace ferrolyn::server
