// The applet's copies of the driver's board-type and module-type layout tables.
#pragma once

#include <cstdint>

// In a namespace of their own: a process may hold the driver's tables too (the tests).
namespace applet {

constexpr uint32_t kBoardTypes = 8;
constexpr uint32_t kModuleTypes = 25;
constexpr uint32_t kModuleSockets = 10;

// Board-row words by name (the order LayoutTables.cpp gives).
constexpr uint32_t kBoardWordLines = 35;

struct BoardTypeRow {
    uint32_t Word[37];
    // The number of lines the board carries; each page bounds it as it needs.
    uint32_t Lines() const { return Word[kBoardWordLines]; }
};
struct ModuleTypeRow {
    uint32_t Word[8];
};

extern const BoardTypeRow BoardTypeTable[kBoardTypes];
extern const ModuleTypeRow ModuleTypeTable[kModuleTypes];

}  // namespace applet

using applet::BoardTypeRow;
using applet::ModuleTypeRow;
using applet::kBoardTypes;
using applet::kModuleTypes;
using applet::kModuleSockets;
