#pragma once

#include <QFileInfo>
#include <QString>

#include <stdexcept>

#include "platform/anchored_path.h"
#include "platform/anchored_write.h"

// The file at `path`, opened the way the sync run opens a scanned file.
inline ReadableFile readableAt(const QString& path) {
  const QFileInfo info(path);
  return ReadableFile::openBelow(info.absolutePath(), info.fileName(), std::nullopt);
}

// A new file at `relative` below `root`, written the way the sync run
// writes a download; throws when the way is blocked or the name taken.
inline AnchoredWrite newFileBelow(const QString& root, const QString& relative) {
  std::optional<AnchoredWrite> target = AnchoredWrite::open(root, relative);
  if (!target) throw std::runtime_error("the target is taken or a link stands on its way");
  return std::move(*target);
}
