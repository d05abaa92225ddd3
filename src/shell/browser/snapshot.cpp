#include "shell/browser/snapshot.hpp"

#include "shell/browser/commands.hpp"
#include "shell/browser/registry.hpp"

namespace tavo::browser {

void browser_snapshot(fw::App app, std::string_view project, fw::Responder respond) {
  auto label = active_view(app, project);
  if (!label || !app.has_child_view(*label)) return respond.reject(kNotOpen);
  app.child_view_snapshot(*label, {kPictureWait, kTooLong},
                          [respond](fw::Result<std::string> picture) {
                            // Written straight from the text: a picture
                            // is the largest answer the page waits for.
                            if (picture)
                              respond.resolve_string(*picture);
                            else
                              respond.reject(std::move(picture.error().text));
                          });
}

}  // namespace tavo::browser
