/*
 * Reads storage usage from JSON, taking each fallback from a default-constructed FerrolynUsage so
 * the defaults stand in one place.
 */
#include "models/ferrolyn_subscription.h"

FerrolynUsage FerrolynUsage::fromJson(const Json& usage) {
  const FerrolynUsage defaults;
  return FerrolynUsage{
      jsonIntMember(usage, "usedBytes", defaults.usedBytes),
      jsonIntMember(usage, "storageBytes", defaults.storageBytes),
      jsonIntMember(usage, "fileCount", defaults.fileCount),
  };
}
