// The choice of GTK's and WebKit's renderers, made before either starts.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/core/process/process.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"

namespace tavo::fw {

namespace {

bool has_render_node() {
  bool found = false;
  if (DIR* dir = opendir("/dev/dri")) {
    while (dirent* ent = readdir(dir)) {
      if (std::string_view(ent->d_name).starts_with("renderD")) {
        std::string path = std::string("/dev/dri/") + ent->d_name;
        if (access(path.c_str(), R_OK | W_OK) == 0) found = true;
      }
    }
    closedir(dir);
  }
  return found;
}

}  // namespace

// Both renderers are chosen before GTK and WebKit start, from one fact: whether
// the machine has a GPU render node. Without one (virtual machines, remote
// displays, Xvfb) the DMA-BUF renderer draws nothing, so the web views would
// stay blank, and GTK's GL renderer runs on software rasterisation, compiling
// its shaders on the main thread at every launch with a cold cache; its cairo
// renderer draws the same window sooner and with far less memory. An explicit
// setting of either wins, and each is decided on its own. With cairo chosen,
// GDK also leaves GL alone, in this process and in the web processes, which
// inherit the setting (about 10 MiB less), unless GDK_DEBUG was set.
// The choice is written into the process's environment, which is safe only
// while no other thread can read it: it is made when the application is
// built, before the program starts any thread (the login shell is asked on
// one right after). It is the shell's alone: the programs it starts, which
// may need GL, do not inherit it.
void choose_renderers() {
  const bool webkit_set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
  const bool gtk_set = std::getenv("GSK_RENDERER") != nullptr;
  if (webkit_set && gtk_set) return;
  if (has_render_node()) return;
  auto choose = [](const char* name, const char* value) {
    setenv(name, value, 0);
    process::keep_from_children(name);
  };
  if (!webkit_set) choose("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (!gtk_set) {
    choose("GSK_RENDERER", "cairo");
    if (!std::getenv("GDK_DEBUG")) choose("GDK_DEBUG", "gl-disable");
  }
}

}  // namespace tavo::fw
