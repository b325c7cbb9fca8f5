// Reading a COM port as an application does while it waits for the modem's answer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/host.h"
#include "platform/nt/win32.h"

// What the port gives until `want` has come or `limit` has passed.
inline std::string read_port_until(plat::Host& host, plat::nt::Win32Client& client, plat::nt::HANDLE h,
                                   const std::string& want, plat::VTime limit)
{
    std::string got;
    char buf[256];
    for (plat::VTime end = host.now() + limit; host.now() < end && got.find(want) == std::string::npos;) {
        uint32_t n = 0;
        if (!client.ReadFile(h, buf, sizeof buf, &n)) break;
        got.append(buf, n);
    }
    return got;
}
