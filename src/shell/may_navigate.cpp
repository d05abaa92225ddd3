#include "shell/may_navigate.hpp"

#include "framework/core/process/process.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/navigation.hpp"

namespace tavo {

bool may_navigate(std::string_view requested, const OfficeUrl& office) {
  auto url = url::Url::parse(requested);
  if (!url) return false;
  switch (
      navigation_decision(*url, fw::kAssetScheme, fw::kAssetHost, office.get(), office.former())) {
    case Navigation::allow:
      return true;
    case Navigation::open_outside: {
      // The URL is the opener's only argument; it is not waited for and its
      // failures are nobody's business but the user's desktop.
      fw::process::Command opener{.program = "xdg-open", .args = {std::string(url->href())}};
      fw::process::start_detached(std::move(opener));
      return false;
    }
    case Navigation::cancel:
      return false;
  }
  return false;
}

}  // namespace tavo
