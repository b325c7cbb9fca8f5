// The adapter's timer pool and the trace lines (RSS_tmrs.cpp), declared in
// driver/signalling/TmrPool.h beside the pools of the signalling stacks.
#pragma once

#include "driver/signalling/TmrPool.h"
