#pragma once
// The dialog plug-in: a message dialog with a confirming and a declining
// button, shown without a parent window and without blocking anyone.
// Registered with `Builder::dialogs()`.

#include <functional>
#include <string>

#include "framework/gtk/app/app.hpp"

namespace tavo::fw {

struct MessageDialog {
  std::string title;
  std::string message;
  std::string confirm;  // the label of the confirming button
  std::string decline;  // the label of the declining button
};

// Called once, on the main thread, with whether the confirming button was
// chosen; closing the dialog without a choice answers false. It runs inside
// the loop's handling of the click, so it must not wait for anything.
using DialogAnswer = std::function<void(bool confirmed)>;

// Shows the dialog from any thread and returns at once. Fails when the
// plug-in was not registered; the answer is then never given.
Result<void> show_message_dialog(App app, MessageDialog dialog, DialogAnswer answer);

}  // namespace tavo::fw
