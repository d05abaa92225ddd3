// The dialog plug-in on GTK 4's message dialog, with custom button labels.

#include <thread>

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
  bool confirmed = response == GTK_RESPONSE_ACCEPT;
  // The answer may restart the process or wait on something; it runs on a
  // thread of its own so the main loop never waits for it.
  try {
    std::thread([answer = std::move(pending->answer), confirmed] {
      if (answer) answer(confirmed);
    }).detach();
  } catch (...) {
    // Without a thread there is no one to tell; the choice is dropped.
  }
  delete pending;
  gtk_window_destroy(GTK_WINDOW(dialog));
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
    auto* pending = new Pending{std::move(answer)};
    g_signal_connect(w, "response", G_CALLBACK(on_response), pending);
    gtk_window_present(GTK_WINDOW(w));
  });
  return {};
}

}  // namespace tavo::fw
