/*
 * Binds the window part's two entry points into one constant table for the front to call through.
 */
#include "app/window_part.h"

#include <iostream>

#include "app/program.h"
#include "core/protected_setting.h"

namespace {

int RunProtectSetting() { return core::RunProtectSetting(std::cin, std::cout, std::cerr); }

}  // namespace

// Constant-initialised from function addresses, so it is filled before any dynamic initialiser
// runs.
extern "C" const app::WindowPart quorvane_window_part{&app::RunWindows, &RunProtectSetting};
