// What a halt left behind on the host: what the driver took from it and did not give
// back (pool memory, register mappings, shared memory, paged pool), and the misuse of the
// platform seen. The board fixture's tear-down and the main job's summary check the same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/host.h"

// The paged-pool blocks not freed (platform/nt/io.h, whose NT names would meet the Win32
// ones of the applet's tests).
size_t plat_nt_pool_blocks();

namespace rig {

// One line per thing left (with how many) and per misuse from the `violations_from`-th
// on; empty when the halt left nothing.
inline std::vector<std::string> left_behind(const plat::Host& host, size_t violations_from = 0)
{
    std::vector<std::string> left;
    auto count = [&](size_t n, const char* what) {
        if (n != 0) left.push_back(std::string(what) + " left after the halt: " + std::to_string(n));
    };
    count(host.allocations.size(), "pool allocations");
    count(host.io.mapped(), "register mappings");
    count(host.phys.blocks(), "shared memory");
    count(plat_nt_pool_blocks(), "paged pool");
    const auto& v = host.violations();
    for (size_t i = std::min(violations_from, v.size()); i < v.size(); i++) left.push_back("platform misuse: " + v[i]);
    return left;
}

}  // namespace rig
