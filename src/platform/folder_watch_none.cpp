// Systems without a folder watch here: every root stays with the timer.
#include "platform/folder_watch.h"

struct FolderWatch::State {};

FolderWatch::FolderWatch(std::size_t, IgnoredName, QObject* parent) : QObject(parent) {}

FolderWatch::~FolderWatch() = default;

std::size_t FolderWatch::defaultBudget() { return 0; }

void FolderWatch::setRoots(const QStringList&) {}

QStringList FolderWatch::overLimit() const { return {}; }

std::size_t FolderWatch::watchCount() const { return 0; }
