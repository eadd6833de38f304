#include <QApplication>

#include <gtest/gtest.h>

// The tray icon's menu is a widget: the program's own application type.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
