// What the signalling stacks know of the driver above them: the adapter and the Link by
// name only (call control's records, driver/Common/RSS_init.h and RSS_link.h), and the
// number of groups, one line each, a stack may be told to serve.
#pragma once

#include "platform/ndis/ndis.h"

#define MAX_GROUPS 4

typedef struct _Adapter Adapter;
typedef struct _Link Link;
