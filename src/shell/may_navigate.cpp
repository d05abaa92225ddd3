#include "shell/may_navigate.hpp"

#include "framework/core/process/process.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/navigation.hpp"

namespace tavo {

void open_outside(std::string_view url) {
  // The URL is the opener's only argument; it is not waited for and its
  // failures are nobody's business but the user's desktop.
  fw::process::Command opener{.program = "xdg-open", .args = {std::string(url)}};
  fw::process::start_detached(std::move(opener));
}

bool may_navigate(std::string_view requested, const OfficeUrl& office) {
  auto url = url::Url::parse(requested);
  if (!url) return false;
  switch (
      navigation_decision(*url, fw::kAssetScheme, fw::kAssetHost, office.get(), office.former())) {
    case Navigation::allow:
      return true;
    case Navigation::open_outside:
      open_outside(url->href());
      return false;
    case Navigation::cancel:
      return false;
  }
  return false;
}

}  // namespace tavo
