#pragma once

#include <cstdint>

#include "core/json.h"

// Storage usage of the signed-in account, for display only.
struct FerrolynUsage {
  static constexpr std::int64_t kDefaultStorageBytes = 2147483648;  // 2 GiB

  std::int64_t usedBytes = 0;
  std::int64_t storageBytes = kDefaultStorageBytes;
  std::int64_t fileCount = 0;

  // Reads the service's usage object leniently: each figure is a number's
  // integer part or a decimal text, else its default.
  static FerrolynUsage fromJson(const Json& usage);

  bool operator==(const FerrolynUsage&) const = default;
};
