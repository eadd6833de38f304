/*
 * Resolves relative paths below one temporary directory and turns a failed open or a failed time
 * change into a GoogleTest failure.
 */
#include "support/temp_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TempFolder::TempFolder() : path_(dir_.path()) {}

QString TempFolder::write(const QString& relative, const QByteArray& content) const {
  const QString target = file(relative);
  QDir().mkpath(QFileInfo(target).absolutePath());
  QFile out(target);
  EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << target.toStdString();
  out.write(content);
  return target;
}

void TempFolder::setModified(const QString& relative, std::int64_t millisecondsSinceEpoch) const {
  struct timespec times[2];
  for (auto& t : times) {
    t.tv_sec = millisecondsSinceEpoch / 1000;
    t.tv_nsec = (millisecondsSinceEpoch % 1000) * 1'000'000;
    // Division truncates toward zero, so a time before the epoch can leave a negative remainder,
    // which a timespec may not hold: -1 ms gives 0 s and -1'000'000 ns, then -1 s and 999'000'000
    // ns.
    if (t.tv_nsec < 0) {
      t.tv_sec -= 1;
      t.tv_nsec += 1'000'000'000;
    }
  }
  // A symbolic link gets the time itself; its target keeps its own.
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file(relative)).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

QByteArray TempFolder::read(const QString& relative) const {
  QFile in(file(relative));
  EXPECT_TRUE(in.open(QIODevice::ReadOnly)) << relative.toStdString();
  return in.readAll();
}

bool TempFolder::exists(const QString& relative) const { return QFileInfo::exists(file(relative)); }

bool runningWithFileAccessOverride() { return ::geteuid() == 0; }
