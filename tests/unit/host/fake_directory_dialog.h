#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/awaitables.h"
#include "host/directory_dialog.h"

// What the test tells the chooser to answer, and what the chooser was asked.
struct FakeDialogScript {
  std::optional<QString> answer;
  std::vector<DirectoryRequest> requests;
  // Runs while the chooser is open, before the user answers.
  std::function<void()> whileOpen;
};

// A chooser that answers from the script one loop turn after it opened.
class FakeDirectoryDialog : public DirectoryDialog {
 public:
  explicit FakeDirectoryDialog(std::shared_ptr<FakeDialogScript> script) : script_(std::move(script)) {}

  Task<std::optional<QString>> chooseDirectory(DirectoryRequest request) override {
    // The controller, and this chooser with it, may be gone when the user
    // answers; the frame keeps the script alive.
    std::shared_ptr<FakeDialogScript> script = script_;
    script->requests.push_back(std::move(request));
    if (script->whileOpen) script->whileOpen();
    co_await nextTurn();
    co_return script->answer;
  }

 private:
  std::shared_ptr<FakeDialogScript> script_;
};
