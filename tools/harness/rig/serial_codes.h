// What an application on the adapter's COM ports uses of the serial interface: the
// control codes and the timeouts record, as the DDK's serial header has them, and the
// registry key that lists the ports.
#pragma once

#include <cstdint>

#include "platform/nt/io.h"

namespace rig {

constexpr uint32_t serial_control(uint32_t function) { return (FILE_DEVICE_SERIAL_PORT << 16) | (function << 2); }
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = serial_control(7);
constexpr uint32_t IOCTL_SERIAL_SET_DTR = serial_control(9);
constexpr uint32_t IOCTL_SERIAL_CLR_DTR = serial_control(10);
constexpr uint32_t IOCTL_SERIAL_SET_RTS = serial_control(12);
constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = serial_control(26);
struct SERIAL_TIMEOUTS {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

constexpr const char* kSerialComm = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace rig
