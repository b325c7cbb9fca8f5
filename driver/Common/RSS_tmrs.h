// The adapter's timer pool and the trace lines (RSS_tmrs.cpp), declared in
// driver/signalling/TmrPool.h beside the pools of the signalling stacks and in
// driver/signalling/Trace.h.
#pragma once

#include "driver/signalling/TmrPool.h"
#include "driver/signalling/Trace.h"
