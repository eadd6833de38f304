#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

// Small tools the bench programs share.

inline double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An integer setting from the environment, else `fallback`.
inline int envInt(const char* name, int fallback) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok ? value : fallback;
}

// CPU time in seconds, user and system, of this process (RUSAGE_SELF, all
// its threads) or of the child processes it has waited for (RUSAGE_CHILDREN).
inline double usedCpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One line of the report, shown at once.
inline void say(const QString& line) {
  std::fputs((line + u'\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// The bare walk the scans are measured against: every entry listed, one
// lstat each.
inline std::size_t lstatWalk(const QString& root) {
  std::size_t count = 0;
  struct stat status {};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QFile::encodeName(root).toStdString())) {
    if (::lstat(entry.path().c_str(), &status) == 0) ++count;
  }
  return count;
}
