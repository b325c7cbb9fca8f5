// Taking on and refusing the clients of the served root's sockets.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/wire.h"

namespace rig {

// Accepts one connection waiting on a listening socket (non-blocking, close-on-exec):
// its descriptor, or -1 when none waits. With the process out of descriptors the one
// waiting is taken all the same and closed, so that it does not wake the server again
// and again; it then answers -1 too.
int accept_client(int listener);
// Sends one reply datagram with the status and closes the connection.
void refuse_client(int fd, int32_t status);

// What one read of a client's connection found.
enum class Received {
    Nothing,    // no datagram waits
    Closed,     // the client closed its end, or the connection failed
    Malformed,  // not a whole request: shorter than its header, another magic, or lengths
                // past the transfer limit or other than the datagram carries
    Request,    // a request: its header, then its input and output bytes, in the buffer
};
// Reads the next datagram of a non-blocking connection into buffer (sized here for the
// largest request) and checks its header, which it gives for a Request.
Received receive_request(int fd, std::vector<uint8_t>& buffer, vornet::wire::RequestHeader* header);

}  // namespace rig
