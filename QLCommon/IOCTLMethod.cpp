/*
 * Talks to the adapter's driver through one device handle. A caller takes the lock with Lock,
 * which clears the shared record, fills the record, sends it with SendIoctlRequest and copies the
 * reply's first segment with GetReplyData before Unlock. A failed send releases the lock itself
 * and remembers a device that has gone, so Reopen can open a fresh handle later under the same
 * lock.
 */
#include "QLCommon/IOCTLMethod.h"

#include <cstdio>
#include <cstring>

#include "QLCommon/ConfigMap.h"

bool CReplyReader::Word(uint32_t* value)
{
    // Position never passes length, so the subtraction cannot wrap; a failure moves to the end so
    // every later read fails too. With nine bytes, two words read and the one byte left fails.
    if (m_Length - m_Position < 4) {
        m_Position = m_Length;
        return false;
    }
    const uint8_t* p = m_pData + m_Position;
    *value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    m_Position += 4;
    return true;
}

bool CReplyReader::Skip(size_t words)
{
    // Comparing counts before multiplying keeps words * 4 from overflowing on a huge count.
    if (words > WordsLeft()) {
        m_Position = m_Length;
        return false;
    }
    m_Position += words * 4;
    return true;
}

CIOCTLMethod::CIOCTLMethod(const std::string& devicePath)
    : CMethod(devicePath, "IOCTL"), m_pRequest(&m_Request), m_Request()
{
    m_hDevice = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
}

CIOCTLMethod::~CIOCTLMethod()
{
    if (m_hDevice != nullptr && m_hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hDevice);
}

// The record is cleared under the lock so no field of the previous request reaches the next.
bool CIOCTLMethod::Lock()
{
    m_Lock.Lock();
    std::memset(&m_Request, 0, sizeof m_Request);
    return true;
}

void CIOCTLMethod::Unlock() { m_Lock.Unlock(); }

bool CIOCTLMethod::SendIoctlRequest()
{
    // The caller holds the lock from Lock; every failing path here unlocks it, so the caller
    // unlocks only after a success.
    if (m_bDeviceGone) {
        // The user was told when the device went; until it is opened again every request
        // fails as that one did, quietly.
        Unlock();
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    m_Request.Signature = kBackdoorSignature;
    m_Request.BufferLength = kBackdoorRequestSize;
    DWORD oid = kOidBackdoorRequest, returned = 0;
    if (DeviceIoControl(m_hDevice, kIoctlQueryGlobalStats, &oid, sizeof oid, &m_Request, sizeof m_Request, &returned,
                        nullptr))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_DEVICE_NOT_CONNECTED)
        m_bDeviceGone = true;
    char text[64];
    std::snprintf(text, sizeof text, "GetLastErrors returns %ld", (long)error);
    os_MessageBox(text);
    // Unlocking and the message box can change the thread's last error, so the send's error is set
    // again last.
    Unlock();
    SetLastError(error);
    return false;
}

bool CIOCTLMethod::Reopen()
{
    m_Lock.Lock();
    if (m_bDeviceGone) {
        HANDLE device = CreateFileA(GetObjectName().c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE && device != nullptr) {
            if (m_hDevice != nullptr && m_hDevice != INVALID_HANDLE_VALUE)
                CloseHandle(m_hDevice);
            m_hDevice = device;
            m_bDeviceGone = false;
        }
    }
    const bool present = !m_bDeviceGone;
    m_Lock.Unlock();
    return present;
}

CReplyData* CIOCTLMethod::GetReplyData()
{
    auto* data = new CReplyData;
    uint64_t offset = m_Request.Segment[0].Offset;
    uint64_t length = m_Request.Segment[0].Length;
    // Offsets and lengths are widened to 64 bits so offset + length cannot wrap. Offset 16400 with
    // length 4096 is cut to 68 bytes; an offset inside the 84-byte header or beyond 16468 gives an
    // empty copy, which the caller still frees.
    if (offset < kBackdoorHeaderSize || offset > kBackdoorRequestSize) {
        ZEL_TRACE(1, "Reply segment at %lu lies outside the record", (unsigned long)offset);
        return data;
    }
    if (length > kBackdoorRequestSize - offset)
        length = kBackdoorRequestSize - offset;
    const auto* record = reinterpret_cast<const uint8_t*>(&m_Request);
    data->Bytes.assign(record + offset, record + offset + length);
    return data;
}

std::string CIOCTLMethod::GetDeviceName() const
{
    const std::string& name = GetObjectName();
    // \\.\VORNET0 loses its four-character prefix to give VORNET0; a name of four characters or
    // fewer gives an empty string.
    return name.size() > 4 ? name.substr(4) : std::string();
}

