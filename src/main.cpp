/*
 * The exit status is whatever tavo::run returns; nothing happens around it.
 */
#include "shell/run.hpp"

int main() { return tavo::run(); }
