// The web application's container, carried in an ELF section of the program's
// own executable and read in place, read-only, with the program's password.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "webhost/local_http_server.h"
#include "webhost/served_container.h"

namespace app {

// The executable's section that holds the container (the container's own
// bytes, as a file of it would hold them).
inline constexpr char kWebContainerSection[] = ".quorvane.www";

// The decimal text of the program's fixed 64-bit constant, built at the
// moment of use so the password never stands in the executable as text. The
// container packed at build time is written with the same password.
std::u16string WebContainerPassword();

// What the served container remembers of its answers at most: the bytes of
// the files asked for (each under a quarter of it) and the paths asked about.
inline constexpr std::size_t kWebContainerRememberedBytes = 64U << 20;

// Opens the container of `exePath`'s section (read-only, in place, empty
// question and answer), reading that section alone. Throws std::exception
// naming the cause when there is none (the message says how it was lost) or
// the password does not open it (the container's message).
std::unique_ptr<webhost::ServedContainer> OpenWebContainer(
    const std::string& exePath, std::size_t rememberedBytes = kWebContainerRememberedBytes);

// Opens the container on a thread of its own, so that the windows load
// meanwhile; `server`, when there is one, is given it the moment it is open
// and must outlive the opening (wait for the future first). The future gives
// the container when there was no server to take it, null when one took it,
// or throws what OpenWebContainer threw. No future (not valid) when no thread
// could be started: the caller opens it itself.
std::future<std::unique_ptr<webhost::ServedContainer>> OpenWebContainerAside(std::string exePath,
                                                                              webhost::LocalHttpServer* server);

}  // namespace app
