// Ring and offset helpers of the HDLC controller's shared memory, used by every walk of
// a Link's rings: the receive and transmit backgrounds (RSS_PKTH), the serial
// network-mode path (ser_io), the controller's own descriptor set-up (Bt847x) and the
// management service's copies (RSS_DVSP). Plain arithmetic over the adapter's shared
// memory: no lock of their own; the callers hold AdapterSpinLock.
//
//   transmit descriptor  TxDescriptors + g*0xC00   + c*0x60   + i*12   (8 per channel)
//   receive descriptor   RxDescriptors + g*0x3000  + c*0x180  + i*12   (32 per channel)
//   transmit buffer      TxBuffers     + g*0x20000 + c*0x1000 + i*TxPacketSize
//   received frame       RxBuffers     + g*0x80000 + c*0x4000 + i*RxPacketSize
//
//   group area           GroupAreas    + g*0x800: channel c's transmit message pointer at
//                        0x080 + 4c, its receive message pointer at 0x180 + 4c
//
//   descriptor status: bits 0-13 DLEN, 16-19 status code, 29 flag, 31 owner.
#pragma once

#include "driver/Common/Bt847x.h"
#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_link.h"

// ---- offsets of group g, channel c, entry i inside each shared-memory area ----

// A group's 2 KiB area (its maps and message pointers), and the word of channel c's
// transmit or receive message pointer inside it.
inline ULONG Bt847xAreaOffset(ULONG Group) { return Group * SHARED_GROUP_AREA_SIZE; }
inline ULONG Bt847xTxMsgOffset(ULONG Group, ULONG Channel) { return Bt847xAreaOffset(Group) + BT847X_AREA_TX_MSG + 4 * Channel; }
inline ULONG Bt847xRxMsgOffset(ULONG Group, ULONG Channel) { return Bt847xAreaOffset(Group) + BT847X_AREA_RX_MSG + 4 * Channel; }
inline ULONG Bt847xTxDescrOffset(ULONG Group, ULONG Channel, ULONG Index)
{
    return Group * SHARED_TX_DESC_SIZE + Channel * BT847X_TX_DESCR_CH_BYTES + Index * sizeof(BT847X_DESCR);
}
inline ULONG Bt847xRxDescrOffset(ULONG Group, ULONG Channel, ULONG Index)
{
    return Group * SHARED_RX_DESC_SIZE + Channel * BT847X_RX_DESCR_CH_BYTES + Index * sizeof(BT847X_DESCR);
}
inline ULONG Bt847xTxBufOffset(ULONG Group, ULONG Channel) { return Group * SHARED_TX_BUF_SIZE + Channel * BT847X_TX_BUF_CH_BYTES; }
inline ULONG Bt847xRxBufOffset(ULONG Group, ULONG Channel) { return Group * SHARED_RX_BUF_SIZE + Channel * BT847X_RX_BUF_CH_BYTES; }

// ---- ring indexes and descriptor status ----

inline ULONG PktNextIdx(ULONG Idx, ULONG Count) { return Idx + 1 >= Count ? 0 : Idx + 1; }

// The entries a Link's transmit or receive ring walks: its configured count, never more
// than the Link's array holds.
inline ULONG PktTxRingSlots(const Link* ThisLink)
{
    return ThisLink->NumTxPackets < MAX_TX_PACKETS ? ThisLink->NumTxPackets : MAX_TX_PACKETS;
}
inline ULONG PktRxRingSlots(const Link* ThisLink)
{
    return ThisLink->RxMsgPerCh < MAX_RX_PACKETS ? ThisLink->RxMsgPerCh : MAX_RX_PACKETS;
}

// A ring entry's descriptor status word; 0 (the controller's, nothing in it) for none.
inline ULONG PktDescrStatus(const void* Descriptor)
{
    return Descriptor != NULL ? ((const BT847X_DESCR*)Descriptor)->Status : 0;
}
inline BOOLEAN PktStatusOwner(ULONG Status) { return (Status & BT847X_DESCR_OWNER) != 0; }
inline ULONG PktStatusLength(ULONG Status) { return Status & BT847X_DESCR_LEN_MASK; }
inline BOOLEAN PktStatusFlag29(ULONG Status) { return (Status & BT847X_DESCR_EOM) != 0; }

// The status code of a filled receive descriptor; a good frame whose DLEN lies beyond
// the Link's receive buffer is read as too long, never past the buffer.
inline ULONG PktRxStatusCode(const Link* ThisLink, ULONG Status)
{
    ULONG code = BT847X_DESCR_STATUS_CODE(Status);
    if (code == IRQERROR_NONE && PktStatusLength(Status) > ThisLink->RxPacketSize) return IRQERROR_LNG;
    return code;
}

// Where received frame Index of the Link's receive ring lies; NULL before the shared
// memory is mapped or while the ring has no channel.
inline PUCHAR PktRxFrameAddress(const Link* ThisLink, ULONG Index)
{
    const Adapter* a = ThisLink->ThisAdapter;
    if (a->SharedMem.RxBuffers.Virtual == NULL || ThisLink->RxRingChannel >= BT847X_CHANNELS) return NULL;
    return a->SharedMem.RxBuffers.Virtual + Bt847xRxBufOffset(ThisLink->GroupID, ThisLink->RxRingChannel) +
           Index * ThisLink->RxPacketSize;
}

// ---- the Link statistics: the saturating ones stop at 0xFFFFFFFF ----

inline void PktCount(PULONG Counter)
{
    if (*Counter != 0xFFFFFFFF) (*Counter)++;
}

inline void PktAdd(PULONG Counter, ULONG Amount)
{
    if (*Counter == 0xFFFFFFFF) return;
    *Counter = Amount > 0xFFFFFFFF - *Counter ? 0xFFFFFFFF : *Counter + Amount;
}

// A good frame taken from receive entry Entry: its address and length go into the entry,
// the length into RxByteCount, and RxFramesBit29 counts it when status bit 29 is set or,
// where the walker says so, when the Link's B-channel protocol is transparent (0).
inline void PktRxTakeGood(Link* ThisLink, RX_PACKET* Entry, ULONG Status, BOOLEAN TransparentCountsBit29)
{
    LINK_STATS* s = &ThisLink->Stats;
    if (PktStatusFlag29(Status) || (TransparentCountsBit29 && ThisLink->BChProtocol == 0)) PktCount(&s->RxFramesBit29);
    Entry->Data = PktRxFrameAddress(ThisLink, Entry->Index);
    Entry->Length = PktStatusLength(Status);
    PktAdd(&s->RxByteCount, Entry->Length);
}
