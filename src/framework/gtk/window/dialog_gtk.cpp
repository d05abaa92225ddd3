// The dialog plug-in on GTK 4's message dialog, with custom button labels.

#include <memory>
#include <utility>

#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/window/dialog.hpp"

// GtkMessageDialog is deprecated after GTK 4.8 in favour of GtkAlertDialog,
// which 4.8 does not have yet.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tavo::fw {

Builder& Builder::dialogs() {
  core_->dialogs = true;
  return *this;
}

namespace {

struct Pending {
  DialogAnswer answer;
};

void on_response(GtkDialog* dialog, int response, gpointer data) noexcept {
  auto* pending = static_cast<Pending*>(data);
  // The response arrives on the main thread, and the answer is given there:
  // it only decides and posts, so the loop never waits on it. Taken out
  // first, so that the dialog's end cannot give it a second time.
  DialogAnswer answer = std::exchange(pending->answer, nullptr);
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (!answer) return;
  try {
    answer(response == GTK_RESPONSE_ACCEPT);
  } catch (...) {
    // An answer that throws has nobody to tell; the choice is dropped.
  }
}

}  // namespace

Result<void> show_message_dialog(App app, MessageDialog d, DialogAnswer answer) {
  if (!app.core().dialogs) return fail("The dialog plug-in is not registered.");
  app.post([d = std::move(d), answer = std::move(answer)]() mutable {
    GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(w), d.decline.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(w), d.confirm.c_str(), GTK_RESPONSE_ACCEPT);
    // The pending answer goes with the dialog, answered or not (a dialog
    // still open when the application ends is never answered).
    connect(GTK_DIALOG(w), "response", on_response,
            std::make_unique<Pending>(Pending{std::move(answer)}))
        .release();
    gtk_window_present(GTK_WINDOW(w));
  });
  return {};
}

}  // namespace tavo::fw
