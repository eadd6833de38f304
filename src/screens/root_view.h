#pragma once

#include <QUrl>

// Registers the C++ types and service adapters that the screens import as
// "Ferrolyn". Call before loading the root view; calling again does nothing.
void registerFerrolynQmlTypes();

// The root item FerrolynDesktopApp: an Item meant to fill its window, so the
// host's view resizes it with the window ("root object to view").
QUrl ferrolynRootViewUrl();
