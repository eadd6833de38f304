#pragma once

#include <functional>

#include <httplib.h>

#include "blob_sas.h"
#include "blob_store.h"
#include "id_token_verifier.h"
#include "identity_toolkit.h"
#include "mail_outbox.h"
#include "metadata_store.h"
#include "release_catalog.h"
#include "server_config.h"

namespace ferrolyn::server {

// What the request handlers work with; owned by main (or a test).
struct ServiceContext {
  ServerConfig config;
  MetadataStore& store;
  BlobStore& blobs;
  const BlobSasSigner& sas;
  const IdTokenVerifier& verifier;
  const ReleaseCatalog& releases;
  const MailOutbox* outbox = nullptr;           // none: mails cannot be sent
  const IdentityToolkit* identity = nullptr;    // none: no action links
  std::function<TimePoint()> now = [] { return Clock::now(); };
};

// Registers every endpoint of the service on `server`.
void mountApi(httplib::Server& server, ServiceContext& context);

}  // namespace ferrolyn::server
