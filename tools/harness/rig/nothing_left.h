// The tests' one check of a host once its adapters are halted (or a test without a board
// is done with it): nothing the driver or a stand-in took from the host is left, and the
// platform saw no misuse. The board fixture's tear-down runs it; a test with a host and
// no board calls it in its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host.h"
#include "tools/harness/rig/left_behind.h"

namespace rig {

inline void expect_nothing_left(const plat::Host& host)
{
    for (const std::string& what : left_behind(host)) ADD_FAILURE() << what;
}

}  // namespace rig
