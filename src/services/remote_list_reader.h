#pragma once

#include <QList>

#include <optional>
#include <string_view>

#include "services/remote_cloud_file.h"

// The entries of the service's file list answer ({"files": [...]}), read
// from its UTF-8 bytes by one parse without a JSON tree per entry: a list
// of 100,000 files is about 20 MB. Each entry reads exactly as
// RemoteCloudFile::fromJson reads it; elements that are not objects are
// skipped, a missing list is empty. None when the text is not a JSON
// object, for the caller's general reader to report.
std::optional<QList<RemoteCloudFile>> readRemoteFileList(std::string_view utf8);
