#pragma once

namespace tavo {

// Assembles the application, runs its event loop on this (the main) thread
// and returns the process's exit status once the application has exited.
int run();

}  // namespace tavo
