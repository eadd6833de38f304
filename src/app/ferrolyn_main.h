#pragma once

#include "core/task.h"

class QQuickView;

// The application's start: prepares the QML side, waits until the sign-in
// state is known, and then shows the root view as the content of `view`.
// Fails when the root view cannot be loaded; a view closed in the meantime
// is left alone.
Task<void> ferrolynMain(QQuickView& view);
