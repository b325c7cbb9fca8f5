// Trace lines, written by every floor of the driver: the prefix's routines are
// implemented with the timer pools (driver/Common/RSS_tmrs.cpp), whose ticks the prefix
// counts, and declared here, on the lowest floor.
#pragma once

#include "platform/ndis/ndis.h"

ULONG TraceTick(void);
const char* TraceFileName(const char* Path);
void TraceResetTick(void);

// Trace lines: "[tick]<file:line>" then the message. RSS_TRACE lines are compiled in
// and written only while RssTraceEnabled is set; RSS_LOG lines are always written.
extern BOOLEAN RssTraceEnabled;

// The compiler's base name of the source file where it gives one; else found at run time.
#ifdef __FILE_NAME__
#define RSS_TRACE_FILE __FILE_NAME__
#else
#define RSS_TRACE_FILE TraceFileName(__FILE__)
#endif

#define RSS_LOG(...)                                                                 \
    do {                                                                             \
        DbgPrint("[%ld]<%s:%d>", (long)TraceTick(), RSS_TRACE_FILE, __LINE__);       \
        DbgPrint(__VA_ARGS__);                                                       \
    } while (0)

// The rest of a line an RSS_LOG began, in pieces: no prefix of its own. The last piece
// ends the line.
#define RSS_LOG_MORE(...) DbgPrint(__VA_ARGS__)

#define RSS_TRACE(...)                        \
    do {                                      \
        if (RssTraceEnabled) RSS_LOG(__VA_ARGS__); \
    } while (0)
