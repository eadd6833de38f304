/*
 * Switches the autostart entry for QML and turns an AutostartError into text.
 */
#include "screens/autostart_qml.h"

AutostartQml::AutostartQml(AutostartEntry entry, QObject* parent) : QObject(parent), entry_(std::move(entry)) {}

AutostartQml* AutostartQml::create(QQmlEngine*, QJSEngine*) { return new AutostartQml(AutostartEntry::forThisProgram()); }

void AutostartQml::setEnabled(bool on) {
  try {
    if (on) {
      entry_.enable();
    } else {
      entry_.disable();
    }
    errorMessage_.clear();
  } catch (const AutostartError& error) {
    errorMessage_ = QString::fromStdString(error.what());
  }
  // Sent after a failure too, so that QML re-reads the error text and the entry's actual state.
  Q_EMIT changed();
}
