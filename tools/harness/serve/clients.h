// Taking on and refusing the clients of the served root's sockets.
#pragma once

#include <cstdint>

namespace rig {

// Accepts one connection waiting on a listening socket (non-blocking, close-on-exec):
// its descriptor, or -1 when none waits. With the process out of descriptors the one
// waiting is taken all the same and closed, so that it does not wake the server again
// and again; it then answers -1 too.
int accept_client(int listener);
// Sends one reply datagram with the status and closes the connection.
void refuse_client(int fd, int32_t status);

}  // namespace rig
