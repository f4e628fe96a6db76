// The web application's container, appended to the program's own executable
// and opened read-only in memory with the program's password.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "webhost/served_container.h"

namespace app {

// The decimal text of the program's fixed 64-bit constant, built at the
// moment of use so the password never stands in the executable as text. The
// container appended at build time is written with the same password.
std::u16string WebContainerPassword();

// What the served container remembers of its answers at most: the bytes of
// the files asked for (each under a quarter of it) and the paths asked about.
inline constexpr std::size_t kWebContainerRememberedBytes = 64U << 20;

// Opens the container appended to `exePath` (read-only, in memory, empty
// question and answer). Throws std::exception with the container's message
// when there is none or the password does not open it.
std::unique_ptr<webhost::ServedContainer> OpenWebContainer(
    const std::string& exePath, std::size_t rememberedBytes = kWebContainerRememberedBytes);

}  // namespace app
