#pragma once

#include <QList>

#include <cstddef>
#include <optional>
#include <string_view>

#include "services/remote_cloud_file.h"

// Bytes beyond the text that the reader may read (never write): with
// them, the text is read where it stands instead of from a copy.
inline constexpr std::size_t kRemoteListPadding = 64;

// The entries of the service's file list answer ({"files": [...]}), read
// from its UTF-8 bytes in one pass without a JSON tree: a list of 100,000
// files is about 20 MB. Each entry reads exactly as
// RemoteCloudFile::fromJson reads it; elements that are not objects are
// skipped, a missing list is empty. None when the text is not one valid
// JSON object, for the caller's general reader to report. `readable` is
// how many bytes from utf8.data() may be read; at least utf8.size() +
// kRemoteListPadding spares the copy.
std::optional<QList<RemoteCloudFile>> readRemoteFileList(std::string_view utf8, std::size_t readable = 0);
