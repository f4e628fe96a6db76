#include "platform/display_check.h"

#include <dlfcn.h>

namespace platform {
namespace {

// Xlib's own types stay opaque here: only a connection is opened and closed.
using OpenDisplay = void* (*)(const char*);
using CloseDisplay = int (*)(void*);

}  // namespace

bool XDisplayAnswers() {
  // Loaded for this one question and left loaded: the windows load it anyway.
  void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (xlib == nullptr) return false;
  const auto open = reinterpret_cast<OpenDisplay>(::dlsym(xlib, "XOpenDisplay"));
  const auto close = reinterpret_cast<CloseDisplay>(::dlsym(xlib, "XCloseDisplay"));
  if (open == nullptr || close == nullptr) return false;
  void* display = open(nullptr);
  if (display == nullptr) return false;
  close(display);
  return true;
}

}  // namespace platform
