// The modem processors' firmware: the image check and the boot chain that loads it
// (reset, handshakes, chip-select set-up, zero fill, load, read-back, start, TDM
// interface, checksum). Each step writes one mailbox message and arms a step of the
// adapter timer pool that polls for its answer (CSM_BOOT_POLL_MS, at most
// CSM_BOOT_POLLS_MAX polls); a step that cannot go on leaves the processor in
// CSM_NEED_RESET for the socket service.
//
// Everything runs under AdapterSpinLock (boot-step callbacks of the adapter pool, or the
// socket service that holds it). A step whose processor left CSM_DOWNLOADING meanwhile
// ends without touching it. Every read of the firmware image stays inside CSMCodeSize.
#include <cstring>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_init.h"

// Sums of image offsets and lengths are formed in 64 bits, so none can wrap.
typedef unsigned long long CSM_WIDE;

// Builds a 32-bit value from four image bytes, least significant first, so the result does not
// depend on host byte order or alignment: bytes 01 02 03 04 give 0x04030201.
static ULONG LeUlong(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
// The 16-bit form of the same rule: bytes 34 12 give 0x1234.
static USHORT LeUshort(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }

// Bytes [Offset, Offset + Length) of the adapter's image, or NULL when not all inside it.
static PUCHAR CsmImageAt(Adapter* ThisAdapter, ULONG Offset, ULONG Length)
{
    // For example, Offset 0xFFFFFFF0 with Length 0x20 gives end 0x100000010 here and is refused. A
    // 32-bit sum would wrap to 0x10 and pass both tests.
    CSM_WIDE end = (CSM_WIDE)Offset + Length;
    // The end is bounded both by the recorded image size and by the fixed area size, so even a
    // CSMCodeSize larger than the area cannot let a read leave it.
    if (end > ThisAdapter->CSMCodeSize || end > CSM_IMAGE_AREA_SIZE) return NULL;
    return ThisAdapter->CSMCode + Offset;
}

static ULONG CsmImageUlong(Adapter* ThisAdapter, ULONG Offset)
{
    // A field that does not lie inside the image reads as 0. Size fields of 0 make DownLoadCode
    // and DownLoadData skip their part, and a chain offset of 0 ends the region loop.
    PUCHAR p = CsmImageAt(ThisAdapter, Offset, 4);
    return p == NULL ? 0 : LeUlong(p);
}

// sizeof counts the terminating zero, so only a name field holding these 11 characters followed by
// a zero byte matches. A longer name that starts the same way does not.
static const char CkSegName[] = "ck_seg_area";  // compared with its terminating zero

// Boot timers live in the pool of the processor's own adapter. Each is armed with the Csm pointer
// as owner, which lets StartCsmReset clear every step of one processor in a single call.
static TmrPool* CsmPool(Csm* ThisCsm) { return &ThisCsm->ThisAdapter->AdapterTimerPool; }

// ---- firmware image ----

// Checks an image as the loader will read it: the header, both parts and every region
// inside the image, no region's processor addresses wrapping, a chain that ends, and a
// checksum region long enough to carry its checksum. Lengths are added in 64 bits.
ULONG CsmCheckImage(const UCHAR* Image, ULONG Size, CSM_IMAGE_INFO* Info)
{
    // Clearing first means that every early return leaves RegionCount and HasChecksumRegion at 0
    // instead of values from an earlier check.
    std::memset(Info, 0, sizeof *Info);
    if (Size == 0) return CSM_IMAGE_EMPTY;
    // The size test comes before the header reads below, so each AIF_* offset plus 4 must lie
    // within AIF_HEADER_SIZE for those reads to stay inside the image.
    if (Size < AIF_HEADER_SIZE) return CSM_IMAGE_SHORT_HEADER;
    Info->ReadOnlySize = LeUlong(Image + AIF_READ_ONLY_SIZE);
    Info->ReadWriteSize = LeUlong(Image + AIF_READ_WRITE_SIZE);
    Info->ImageBase = LeUlong(Image + AIF_IMAGE_BASE);
    Info->DataBase = LeUlong(Image + AIF_DATA_BASE);
    Info->FirstFatOffset = LeUlong(Image + AIF_FIRST_FAT_OFFSET);
    // The read-only part starts right after the header and the read-write part right after it.
    // DownLoadCode and DownLoadData take the parts from the same offsets.
    if ((CSM_WIDE)AIF_HEADER_SIZE + Info->ReadOnlySize + Info->ReadWriteSize > Size) return CSM_IMAGE_PARTS_BEYOND;
    // For example, ImageBase 0xFFFF0000 with ReadOnlySize 0x20000 ends at 0x100010000, past 32-bit
    // processor addresses, and is refused. A part that ends exactly at 0x100000000 is accepted.
    if ((CSM_WIDE)Info->ImageBase + Info->ReadOnlySize > 0x100000000ull ||
        (CSM_WIDE)Info->DataBase + Info->ReadWriteSize > 0x100000000ull)
        return CSM_IMAGE_ADDRESS_WRAPS;
    ULONG offset = Info->FirstFatOffset;
    // Every region uses at least FAT_AIF_HEADER_SIZE bytes of the image, so a chain with more
    // links than Size / FAT_AIF_HEADER_SIZE must visit some offset twice. Counting links catches a
    // loop without storing offsets.
    ULONG maxRegions = Size / FAT_AIF_HEADER_SIZE;
    while (offset != 0) {
        if (Info->RegionCount >= maxRegions) return CSM_IMAGE_CHAIN_LOOPS;
        // The region header is checked against the image before its size, address, name and next
        // fields are read.
        if ((CSM_WIDE)offset + FAT_AIF_HEADER_SIZE > Size) return CSM_IMAGE_REGION_HEADER_BEYOND;
        const UCHAR* h = Image + offset;
        ULONG size = LeUlong(h + FAT_SIZE), address = LeUlong(h + FAT_LOAD_ADDRESS);
        // A region's data follows its header directly, and this test covers the whole of it.
        if ((CSM_WIDE)offset + FAT_AIF_HEADER_SIZE + size > Size) return CSM_IMAGE_REGION_BEYOND;
        if ((CSM_WIDE)address + size > 0x100000000ull) return CSM_IMAGE_ADDRESS_WRAPS;
        if (std::memcmp(h + FAT_REGION_NAME, CkSegName, sizeof CkSegName) == 0) {
            // With fewer than two data bytes, reading the checksum word would leave the region.
            if (size < 2) return CSM_IMAGE_CHECKSUM_SHORT;
            // The checksum is the first data word of the region. DownLoadNextFat reads it from the
            // same place during the load.
            Info->EmbeddedChecksum = LeUshort(h + FAT_AIF_HEADER_SIZE);
            Info->HasChecksumRegion = 1;
        }
        // A region is counted only after it has passed every test.
        Info->RegionCount++;
        // A next offset of 0 ends the loop, so the last region in the chain must hold 0 there.
        offset = LeUlong(h + FAT_NEXT_OFFSET);
    }
    return CSM_IMAGE_OK;
}

// ---- boot and download ----

BOOLEAN CsmModuleZeroFills(ULONG ModuleID)
{
    // For these module IDs the boot zero-fills processor memory before anything is loaded.
    // ConfigureChipSelects uses the same set to skip the chip-select writes.
    return ModuleID == 2 || ModuleID == 5 || ModuleID == 8 || ModuleID == 11 || ModuleID == 14 || ModuleID == 17 ||
           ModuleID == 20 || ModuleID == 23;
}

// For these module IDs, CheckStartResponse sends the TDM set-up message before asking for the
// checksum.
BOOLEAN CsmModuleHasTdm(ULONG ModuleID) { return ModuleID == 2 || ModuleID == 5 || ModuleID == 14 || ModuleID == 17; }

// A processor with no socket counts as module 0, which neither zero-fills nor gets the TDM set-up.
static ULONG CsmModuleID(Csm* ThisCsm) { return ThisCsm->ThisSocket ? ThisCsm->ThisSocket->ModuleID : 0; }

// The boot handshakes, four little-endian words each: the processor's handshake, which
// the loader echoes when it is ready, then the host's, which it answers to take commands.
static const USHORT CsmProcessorHandshake[4] = {0x4F52, 0x4B43, 0x4557, 0x4C4C};
// CheckRockwellResponse sends these words only after the processor's reply matched
// CsmProcessorHandshake word for word.
static const USHORT CsmHostHandshake[4] = {0x4F48, 0x5453, 0x4F42, 0x544F};

// The steps are declared ahead because each one arms the next by function pointer, and the chain
// refers to steps defined both before and after it.
static BOOLEAN CheckRockwellResponse(PVOID Context);
static BOOLEAN CheckHostBootResponse(PVOID Context);
static BOOLEAN CheckLoadResponse(PVOID Context);
static BOOLEAN CheckZeroFillResponse(PVOID Context);
static BOOLEAN CheckStartResponse(PVOID Context);
static BOOLEAN CheckTDMIFResponse(PVOID Context);
static BOOLEAN CheckChecksumResponse(PVOID Context);
static BOOLEAN ConfigureChipSelects(Csm* ThisCsm);
static BOOLEAN DownLoadCode(Csm* ThisCsm);
static BOOLEAN DownLoadData(Csm* ThisCsm);
static BOOLEAN DownLoadNextFat(Csm* ThisCsm);
static BOOLEAN StartGetChecksum(Csm* ThisCsm);

// A boot step that cannot go on: the socket service resets the processor.
static BOOLEAN CsmBootFailed(Csm* ThisCsm)
{
    // Boot callbacks return FALSE only right after rearming their own timer, and TRUE when the
    // step is over. This one ends the step and leaves CSM_NEED_RESET for the socket service to act
    // on.
    ThisCsm->State = CSM_NEED_RESET;
    return TRUE;
}

// The same, from a step that starts a transfer: FALSE, nothing started.
static BOOLEAN CsmBootRefused(Csm* ThisCsm)
{
    // CheckLoadResponse and CheckZeroFillResponse ignore what the next step returns, so the
    // failure reaches the socket service through the state alone.
    ThisCsm->State = CSM_NEED_RESET;
    return FALSE;
}

static BOOLEAN CsmArmStep(Csm* ThisCsm, ULONG Key, ULONG Ms, TMR_CALLBACK Step)
{
    // The first wait is armed under CSM_TMR_BOOT_WAIT and every later step under
    // CSM_TMR_BOOT_STEP. A step rearmed with CsmRestartStep must use the key it was started with.
    if (TmrStart(CsmPool(ThisCsm), (ULONG_PTR)ThisCsm, Key, Ms, Step, ThisCsm)) return TRUE;
    RSS_LOG("@@@@No timer for the boot of Socket%d, Csm%d\n", (int)CsmSocketIndex(ThisCsm), (int)ThisCsm->Index);
    // Without a timer nothing would ever poll this processor again. Marking it for reset keeps it
    // from staying in CSM_DOWNLOADING for good.
    ThisCsm->State = CSM_NEED_RESET;
    return FALSE;
}

// This keeps the step's callback and delays it by one more poll interval; each caller then returns
// FALSE.
static void CsmRestartStep(Csm* ThisCsm, ULONG Key) { TmrRestart(CsmPool(ThisCsm), (ULONG_PTR)ThisCsm, Key, CSM_BOOT_POLL_MS); }

// A wait step's common part.
#define CSM_WAIT_READY 0
#define CSM_WAIT_AGAIN 1
#define CSM_WAIT_FAILED 2
// MsgAcknowledged adds one to BootPollCount on each miss and sets it to 0 on success, so the limit
// counts consecutive misses for one message. The CSM_BOOT_POLLS_MAX-th miss fails the step.
static ULONG CsmBootWait(Csm* ThisCsm)
{
    // On success, MsgAcknowledged has already copied the processor's reply into InboundMsg, and
    // the caller checks it next.
    if (MsgAcknowledged(ThisCsm)) return CSM_WAIT_READY;
    if (ThisCsm->BootPollCount < CSM_BOOT_POLLS_MAX) {
        CsmRestartStep(ThisCsm, CSM_TMR_BOOT_STEP);
        return CSM_WAIT_AGAIN;
    }
    ThisCsm->State = CSM_NEED_RESET;
    return CSM_WAIT_FAILED;
}

// A boot callback whose processor left the download (a reset was asked meanwhile) ends.
static Csm* CsmBootContext(PVOID Context)
{
    // A processor in any state other than CSM_DOWNLOADING yields NULL. Each callback then returns
    // TRUE and leaves that processor untouched.
    Csm* c = (Csm*)Context;
    return c->State == CSM_DOWNLOADING ? c : NULL;
}

static void WriteRockwell(Csm* ThisCsm)
{
    WriteMsg(ThisCsm, CsmProcessorHandshake[0], CsmProcessorHandshake[1], CsmProcessorHandshake[2], CsmProcessorHandshake[3]);
    // This counts every handshake written, including the first, against CSM_HANDSHAKES_MAX in
    // CheckRockwellResponse.
    ThisCsm->HandshakeAttempts++;
}

// This is the first wait when the mailbox was still busy at StartCodeDownLoad. It polls under its
// own key until the earlier outbound message is taken, then writes the handshake.
static BOOLEAN WaitMsgAcknowledged(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    if (MsgAcknowledged(c)) {
        // Resetting the count here means the handshake limit counts only the handshakes of this
        // boot.
        c->HandshakeAttempts = 0;
        WriteRockwell(c);
        CsmArmStep(c, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckRockwellResponse);
        return TRUE;
    }
    if (c->BootPollCount < CSM_BOOT_POLLS_MAX) {
        // This rearms CSM_TMR_BOOT_WAIT, the key StartCodeDownLoad used, rather than the step key.
        CsmRestartStep(c, CSM_TMR_BOOT_WAIT);
        return FALSE;
    }
    return CsmBootFailed(c);
}

void StartCodeDownLoad(Csm* ThisCsm)
{
    Adapter* a = ThisCsm->ThisAdapter;
    CSM_IMAGE_INFO info;
    // An empty or refused image leaves the processor CSM_DEAD and arms no timer, so no boot step
    // runs for it.
    if (a->CSMCodeSize == 0) {
        ThisCsm->State = CSM_DEAD;
        return;
    }
    // The image is checked again on every download. The result fields in info are not used
    // afterwards, because each step reads the header back from the image.
    ULONG check = CsmCheckImage(a->CSMCode, a->CSMCodeSize, &info);
    if (check != CSM_IMAGE_OK) {
        RSS_LOG("@@@@Firmware image refused (%d) { G:%d, D:%d, C:%d }\n", (int)check, (int)ThisCsm->Group,
                (int)CsmSocketIndex(ThisCsm), (int)ThisCsm->Index);
        ThisCsm->State = CSM_DEAD;
        return;
    }
    // These per-boot counters are cleared so that a boot after a reset starts from zero.
    // EmbeddedChecksum stays 0 unless the chain passes a checksum region, and that 0 is what the
    // processor's checksum is then compared with.
    ThisCsm->State = CSM_DOWNLOADING;
    ThisCsm->HandshakeAttempts = 0;
    ThisCsm->BootPollCount = 0;
    ThisCsm->EmbeddedChecksum = 0;
    ThisCsm->ReadBackMismatches = 0;
    // The handshake is written only when the previous outbound message has been taken. Otherwise
    // WaitMsgAcknowledged waits for that first.
    if (MsgAcknowledged(ThisCsm)) {
        WriteRockwell(ThisCsm);
        CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckRockwellResponse);
    } else {
        CsmArmStep(ThisCsm, CSM_TMR_BOOT_WAIT, CSM_BOOT_POLL_MS, WaitMsgAcknowledged);
    }
}

static BOOLEAN CheckRockwellResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    ULONG wait = CsmBootWait(c);
    if (wait != CSM_WAIT_READY) return wait == CSM_WAIT_FAILED;
    // The loader is ready when its reply repeats the processor handshake exactly, all four words.
    if (std::memcmp(c->InboundMsg, CsmProcessorHandshake, sizeof CsmProcessorHandshake) == 0) {
        WriteMsg(c, CsmHostHandshake[0], CsmHostHandshake[1], CsmHostHandshake[2], CsmHostHandshake[3]);
        CsmArmStep(c, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckHostBootResponse);
        return TRUE;
    }
    // Any other reply gets the handshake again, until CSM_HANDSHAKES_MAX have been written in all.
    if (c->HandshakeAttempts < CSM_HANDSHAKES_MAX) {
        WriteRockwell(c);
        CsmRestartStep(c, CSM_TMR_BOOT_STEP);
        return FALSE;
    }
    return CsmBootFailed(c);
}

static BOOLEAN ZeroFill(Csm* ThisCsm);

static BOOLEAN CheckHostBootResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    ULONG wait = CsmBootWait(c);
    if (wait != CSM_WAIT_READY) return wait == CSM_WAIT_FAILED;
    // A reply whose fourth word is 0 fails the boot. Load, zero-fill and start answers are tested
    // the same way.
    if (c->InboundMsg[3] == 0) return CsmBootFailed(c);
    // The FIFO is initialised before the first load pushes data through it.
    CSMInitFIFO(c);
    if (CsmModuleZeroFills(CsmModuleID(c))) {
        // Zero-fill covers CSM_ZEROFILL_SIZE bytes from processor address 0. NextBootStep then
        // resumes at ConfigureChipSelects, which skips the chip-select writes for these same
        // modules.
        c->DownloadAddress = 0;
        c->DownloadRemaining = CSM_ZEROFILL_SIZE;
        c->NextBootStep = ConfigureChipSelects;
        ZeroFill(c);
    } else {
        ConfigureChipSelects(c);
    }
    return TRUE;
}

static BOOLEAN Load(Csm* ThisCsm)
{
    // This takes at most CSM_LOAD_BLOCK_MAX bytes. If that limit were 256, 1000 bytes would go out
    // as 256, 256, 256 and 232, one block per acknowledged step.
    ULONG n = ThisCsm->DownloadRemaining < CSM_LOAD_BLOCK_MAX + 1 ? ThisCsm->DownloadRemaining : CSM_LOAD_BLOCK_MAX;
    ULONG address = ThisCsm->DownloadAddress;
    ThisCsm->DownloadRemaining -= n;
    // The command words are the byte count, the high and low halves of the address, then the
    // command. The count fits its 16-bit word only while CSM_LOAD_BLOCK_MAX does.
    WriteMsg(ThisCsm, (USHORT)n, (USHORT)(address >> 16), (USHORT)(address & 0xFFFF), CMD_LOAD);
    ThisCsm->DownloadAddress += n;
    // The block's bytes follow the command through the data FIFO.
    CsmWriteFifoData(ThisCsm, ThisCsm->DownloadSource, n);
    // The address, length and source of the block are kept so that VerifyReadBack can compare the
    // processor's copy once the load is acknowledged.
    ThisCsm->ReadBackAddress = address;
    ThisCsm->ReadBackCount = n;
    ThisCsm->ReadBackSource = ThisCsm->DownloadSource;
    ThisCsm->DownloadSource += n;
    return CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckLoadResponse);
}

// Reads the last loaded block back through the FIFO and compares it, at most five
// passes; FALSE when the loader stopped answering (the processor then needs a reset).
static BOOLEAN VerifyReadBack(Csm* ThisCsm)
{
    // This asks the processor to send count bytes from address back through the FIFO. Each word is
    // compared with the word CsmWriteFifoData made from the same source bytes, pad byte included.
    ULONG address = ThisCsm->ReadBackAddress, count = ThisCsm->ReadBackCount;
    for (ULONG pass = 0; pass < CSM_VERIFY_PASSES; pass++) {
        BOOLEAN mismatch = FALSE;
        WriteMsg(ThisCsm, (USHORT)count, (USHORT)(address >> 16), (USHORT)(address & 0xFFFF), CMD_FIFOREAD);
        for (ULONG w = 0; w < WordsFor(count); w++) {
            ULONG polls = 0;
            // This runs under the spin lock, so the wait for each word is bounded by
            // CSM_VERIFY_FIFO_POLLS status reads instead of a timer.
            while (CsmReadReg(ThisCsm, CSM_REG_FIFO_NOT_EMPTY) == 0)
                if (++polls >= CSM_VERIFY_FIFO_POLLS) {
                    RSS_TRACE("\tNo more words from FIFO\n");
                    return FALSE;
                }
            USHORT got = CsmReadReg(ThisCsm, CSM_REG_FIFO_READ);
            USHORT expected = BlockWord(ThisCsm->ReadBackSource, count, 2 * w);
            if (got != expected) {
                RSS_TRACE("\tFIFO Mismatch 0x%08x word index %d\n", (unsigned)address, (int)w);
                RSS_TRACE("\tExpected 0x%x got 0x%x\n", expected, got);
                mismatch = TRUE;
            }
        }
        ULONG acks = 0;
        // The read command must be taken before the next pass or boot step writes the mailbox
        // again.
        while (!MsgAcknowledged(ThisCsm))
            if (++acks >= CSM_VERIFY_ACK_POLLS) {
                RSS_TRACE("\tDid Not Ack last CMD_FIFOREAD message\n");
                return FALSE;
            }
        // A clean pass ends the check. A pass with any mismatch is counted and the same block is
        // read again, without being written again.
        if (!mismatch) return TRUE;
        ThisCsm->ReadBackMismatches++;
    }
    // After CSM_VERIFY_PASSES passes that all mismatched, the load goes on, and ReadBackMismatches
    // holds the count.
    return TRUE;
}

static BOOLEAN CheckLoadResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    ULONG wait = CsmBootWait(c);
    if (wait != CSM_WAIT_READY) return wait == CSM_WAIT_FAILED;
    if (c->InboundMsg[3] == 0) return CsmBootFailed(c);
    // The read-back runs only when the adapter's VerifyLoad is set, and it runs inside this timer
    // callback once the load has been acknowledged.
    if (c->ThisAdapter->VerifyLoad != 0 && !VerifyReadBack(c)) return CsmBootFailed(c);
    // Once the block run is done, NextBootStep starts the next stage. Otherwise Load sends the
    // next block from the DownloadSource and DownloadAddress it already advanced.
    if (c->DownloadRemaining == 0) {
        if (c->NextBootStep != NULL) c->NextBootStep(c);
    } else {
        Load(c);
    }
    return TRUE;
}

static BOOLEAN ZeroFill(Csm* ThisCsm)
{
    // This uses the same block split as Load, capped at CSM_ZEROFILL_BLOCK_MAX, but writes no FIFO
    // data: the command carries only the length and the address.
    ULONG n = ThisCsm->DownloadRemaining < CSM_ZEROFILL_BLOCK_MAX + 1 ? ThisCsm->DownloadRemaining
                                                                       : CSM_ZEROFILL_BLOCK_MAX;
    ULONG address = ThisCsm->DownloadAddress;
    ThisCsm->DownloadRemaining -= n;
    WriteMsg(ThisCsm, (USHORT)n, (USHORT)(address >> 16), (USHORT)(address & 0xFFFF), CMD_ZEROFILL);
    ThisCsm->DownloadAddress += n;
    return CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckZeroFillResponse);
}

static BOOLEAN CheckZeroFillResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    ULONG wait = CsmBootWait(c);
    if (wait != CSM_WAIT_READY) return wait == CSM_WAIT_FAILED;
    if (c->InboundMsg[3] == 0) return CsmBootFailed(c);
    if (c->DownloadRemaining == 0) {
        if (c->NextBootStep != NULL) c->NextBootStep(c);
    } else {
        ZeroFill(c);
    }
    return TRUE;
}

// One processor set-up write: its words, length and address, then the next step.
static BOOLEAN CsmSetupWrite(Csm* ThisCsm, ULONG Address, USHORT Word0, USHORT Word1, ULONG Bytes, CSM_BOOT_STEP Next)
{
    // The words are kept in the Csm because Load reads them through DownloadSource after this call
    // has set it up. With Bytes 2 only Word0 is sent.
    ThisCsm->SetupValue[0] = Word0;
    ThisCsm->SetupValue[1] = Word1;
    ThisCsm->DownloadRemaining = Bytes;
    ThisCsm->DownloadAddress = Address;
    ThisCsm->DownloadSource = (PUCHAR)ThisCsm->SetupValue;  // little-endian host: the words in order
    ThisCsm->NextBootStep = Next;
    return Load(ThisCsm);
}

// The set-up chain runs SetupCS2, then SetupCS1, then ConfigSDRAM, then DownLoadCode. Each write
// is a one-block load, acknowledged before the next begins.
static BOOLEAN ConfigSDRAM(Csm* ThisCsm) { return CsmSetupWrite(ThisCsm, 0x01000220, 0xCF00, 0, 2, DownLoadCode); }
static BOOLEAN SetupCS1(Csm* ThisCsm) { return CsmSetupWrite(ThisCsm, 0x01000234, 0x4009, 0x0211, 4, ConfigSDRAM); }
static BOOLEAN SetupCS2(Csm* ThisCsm) { return CsmSetupWrite(ThisCsm, 0x01000238, 0x1007, 0x0013, 4, SetupCS1); }

static BOOLEAN ConfigureChipSelects(Csm* ThisCsm)
{
    // Zero-filling modules go straight to the code load without any chip-select writes.
    if (CsmModuleZeroFills(CsmModuleID(ThisCsm))) {
        RSS_TRACE("\tChip Select configuration is NOT required\n");
        return DownLoadCode(ThisCsm);
    }
    return SetupCS2(ThisCsm);
}

// Starts loading Length bytes of the image at Offset to Address, then Next; FALSE (and
// a reset asked) when the block does not lie inside the image.
static BOOLEAN CsmLoadImageBlock(Csm* ThisCsm, ULONG Offset, ULONG Length, ULONG Address, CSM_BOOT_STEP Next)
{
    // The block is checked against the image again here, because the offsets and lengths are read
    // back from the image rather than taken from CsmCheckImage.
    PUCHAR source = CsmImageAt(ThisCsm->ThisAdapter, Offset, Length);
    if (source == NULL) return CsmBootRefused(ThisCsm);
    ThisCsm->NextBootStep = Next;
    ThisCsm->DownloadRemaining = Length;
    ThisCsm->DownloadAddress = Address;
    ThisCsm->DownloadSource = source;
    return Load(ThisCsm);
}

static BOOLEAN DownLoadCode(Csm* ThisCsm)
{
    Adapter* a = ThisCsm->ThisAdapter;
    // A size field that cannot be read comes back as 0, and so does an empty read-only part; both
    // skip straight to the data part.
    ULONG size = CsmImageUlong(a, AIF_READ_ONLY_SIZE);
    if (size == 0) return DownLoadData(ThisCsm);
    return CsmLoadImageBlock(ThisCsm, AIF_HEADER_SIZE, size, CsmImageUlong(a, AIF_IMAGE_BASE), DownLoadData);
}

static BOOLEAN DownLoadData(Csm* ThisCsm)
{
    Adapter* a = ThisCsm->ThisAdapter;
    ULONG readOnly = CsmImageUlong(a, AIF_READ_ONLY_SIZE), size = CsmImageUlong(a, AIF_READ_WRITE_SIZE);
    // FatOffset is set before either path, so DownLoadNextFat starts at the first region even when
    // the read-write part is empty.
    ThisCsm->FatOffset = CsmImageUlong(a, AIF_FIRST_FAT_OFFSET);
    if (size == 0) return DownLoadNextFat(ThisCsm);
    // If header plus read-only part needs more than 32 bits, the data part's offset cannot be
    // formed, and the boot is refused.
    if ((CSM_WIDE)AIF_HEADER_SIZE + readOnly > 0xFFFFFFFFull) return CsmBootRefused(ThisCsm);
    return CsmLoadImageBlock(ThisCsm, AIF_HEADER_SIZE + readOnly, size, CsmImageUlong(a, AIF_DATA_BASE), DownLoadNextFat);
}

static BOOLEAN StartCode(Csm* ThisCsm)
{
    ULONG base = CsmImageUlong(ThisCsm->ThisAdapter, AIF_IMAGE_BASE);
    // The processor is started at the image base. The first answer is awaited after
    // CSM_START_WAIT_MS, and later polls use the usual interval.
    WriteMsg(ThisCsm, 0, (USHORT)(base >> 16), (USHORT)(base & 0xFFFF), CMD_STARTCODE);
    return CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_START_WAIT_MS, CheckStartResponse);
}

static BOOLEAN DownLoadNextFat(Csm* ThisCsm)
{
    Adapter* a = ThisCsm->ThisAdapter;
    // One more than the number of headers that fit in the image. Because of the post-decrement at
    // 409, that many regions are allowed before the chain counts as a loop.
    ULONG links = a->CSMCodeSize / FAT_AIF_HEADER_SIZE + 1;  // more links than that: the chain loops
    while (ThisCsm->FatOffset > 0) {
        PUCHAR h = CsmImageAt(a, ThisCsm->FatOffset, FAT_AIF_HEADER_SIZE);
        if (h == NULL || links-- == 0) return CsmBootRefused(ThisCsm);
        ULONG size = LeUlong(h + FAT_SIZE), address = LeUlong(h + FAT_LOAD_ADDRESS);
        // CsmImageAt has already accepted this header, so FatOffset plus FAT_AIF_HEADER_SIZE is at
        // most CSMCodeSize and cannot wrap.
        ULONG dataOffset = ThisCsm->FatOffset + FAT_AIF_HEADER_SIZE;
        // The next offset is saved before the load starts, so that re-entering through
        // NextBootStep carries on with the following region.
        ThisCsm->FatOffset = LeUlong(h + FAT_NEXT_OFFSET);
        PUCHAR source = CsmImageAt(a, dataOffset, size);
        if (source == NULL) return CsmBootRefused(ThisCsm);
        // The checksum is taken from the region's first two data bytes. The region itself is still
        // loaded like any other.
        if (std::memcmp(h + FAT_REGION_NAME, CkSegName, sizeof CkSegName) == 0 && size >= 2)
            ThisCsm->EmbeddedChecksum = LeUshort(source);
        // An empty region loads nothing and the loop moves on. A non-empty one starts its load and
        // returns; CheckLoadResponse calls back here when its last block is acknowledged.
        if (size > 0) return CsmLoadImageBlock(ThisCsm, dataOffset, size, address, DownLoadNextFat);
    }
    // With DownloadOnly set, the chain ends here. The code stays loaded but is not started, and
    // the state remains CSM_DOWNLOADING.
    if (ThisCsm->DownloadOnly) return TRUE;
    return StartCode(ThisCsm);
}

static BOOLEAN SetupTDMIF(Csm* ThisCsm)
{
    ThisCsm->BootPollCount = 0;
    // The set-up message carries pump 0's data timeslot.
    CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_SETUP_TDM, 0), (USHORT)ThisCsm->Pumps[0].PumpDataTS, 0, 0);
    // If the processor has already taken the message, the checksum is requested at once, without a
    // timer.
    if (CsmLatchStatus(ThisCsm) & CSM_CS_OUTBOUND_TAKEN) return StartGetChecksum(ThisCsm);
    return CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckTDMIFResponse);
}

static void CsmNoResponse(Csm* ThisCsm)
{
    RSS_TRACE("No Response from CSM { D:%d, C:%d }\n", (int)CsmSocketIndex(ThisCsm), (int)ThisCsm->Index);
}

static BOOLEAN CheckTDMIFResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    // This wait reads the latched status instead of calling MsgAcknowledged, so it counts its own
    // polls in BootPollCount.
    if (CsmLatchStatus(c) & CSM_CS_OUTBOUND_TAKEN) {
        c->BootPollCount = 0;
        StartGetChecksum(c);
        return TRUE;
    }
    if (c->BootPollCount < CSM_BOOT_POLLS_MAX) {
        c->BootPollCount++;
        CsmRestartStep(c, CSM_TMR_BOOT_STEP);
        return FALSE;
    }
    CsmNoResponse(c);
    return CsmBootFailed(c);
}

static BOOLEAN CheckStartResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    ULONG wait = CsmBootWait(c);
    if (wait != CSM_WAIT_READY) return wait == CSM_WAIT_FAILED;
    if (c->InboundMsg[3] == 0) return CsmBootFailed(c);
    if (CsmModuleHasTdm(CsmModuleID(c)))
        SetupTDMIF(c);
    else
        StartGetChecksum(c);
    return TRUE;
}

static BOOLEAN StartGetChecksum(Csm* ThisCsm)
{
    ThisCsm->BootPollCount = 0;
    ThisCsm->ChecksumTries = 0;
    // Any inbound message already pending is dropped and acknowledged first, so it cannot be taken
    // for the checksum answer.
    CSMInitInboundMsg(ThisCsm);
    CSMSendOutboundMsg(ThisCsm, CSM_MSG_WORD3(MSG_CHECKSUM, 0), 0, 0, 0);
    return CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, CheckChecksumResponse);
}

// The checksum wait. A checksum that differs from the image's is a failed load: the
// processor is reset and loaded again (the socket service gives up after six resets).
static BOOLEAN CheckChecksumResponse(PVOID Context)
{
    Csm* c = CsmBootContext(Context);
    if (c == NULL) return TRUE;
    // Each request gets CSM_BOOT_POLLS_MAX polls. After that the try is counted and the poll count
    // starts again, so the whole wait lasts at most CSM_CHECKSUM_TRIES rounds.
    if (!CSMReadInboundMsg(c)) {
        if (c->BootPollCount < CSM_BOOT_POLLS_MAX) {
            c->BootPollCount++;
            CsmRestartStep(c, CSM_TMR_BOOT_STEP);
            return FALSE;
        }
        CsmNoResponse(c);
        if (++c->ChecksumTries >= CSM_CHECKSUM_TRIES) {
            RSS_LOG("@@@@CSM gave no checksum in %d tries { G:%d, D:%d, C:%d }\n", (int)c->ChecksumTries, (int)c->Group,
                    (int)CsmSocketIndex(c), (int)c->Index);
            return CsmBootFailed(c);
        }
        // One request outstanding: it is posted again only once the last one was taken.
        if (CsmLatchStatus(c) & CSM_CS_OUTBOUND_TAKEN) {
            RSS_TRACE("Last Message read so send again { D:%d, C:%d }\n", (int)CsmSocketIndex(c), (int)c->Index);
            CSMSendOutboundMsg(c, CSM_MSG_WORD3(MSG_CHECKSUM, 0), 0, 0, 0);
        } else {
            RSS_TRACE("Last Message NOT read { D:%d, C:%d }\n", (int)CsmSocketIndex(c), (int)c->Index);
        }
        c->BootPollCount = 0;
        CsmRestartStep(c, CSM_TMR_BOOT_STEP);
        return FALSE;
    }
    // The message is acknowledged before it is handled, which lets the processor post its next
    // one.
    CSMAckInboundMsg(c);
    UCHAR code = CSM_MSG_CODE(c->InboundMsg[3]);
    ULONG p = CSM_MSG_PUMP(c->InboundMsg[3]);
    switch (code) {
    case MSG_ERRIND:
        return CsmBootFailed(c);
    case MSG_CHECKSUM:
        RSS_TRACE("CSM Checksum 0x%x  Embedded Checksum 0x%x\n", c->InboundMsg[2], c->EmbeddedChecksum);
        // The answer in word 2 is compared with the checksum taken from the image's checksum
        // region, or with 0 if the chain had none.
        if (c->InboundMsg[2] == c->EmbeddedChecksum) {
            c->State = CSM_CODE_LOADED;
            return TRUE;
        }
        RSS_LOG("@@@@CSM Checksum 0x%x differs from the image's 0x%x { G:%d, D:%d, C:%d }\n", c->InboundMsg[2],
                c->EmbeddedChecksum, (int)c->Group, (int)CsmSocketIndex(c), (int)c->Index);
        return CsmBootFailed(c);
    case MSG_DATAREQ:
    case MSG_CMDREQ:
    case MSG_CHSTATUS:
    case MSG_DTEREQ:
        // Pump messages that arrive during the wait are still handled. The pump number is checked
        // before it indexes Pumps, and a bad one fails the boot.
        if (!CsmPumpValid(c, p)) {
            if (code == MSG_DATAREQ) RSS_LOG("MSG_DATAREQ @@@@Wrong Pump Nbr %d\n", (int)p);
            if (code == MSG_CMDREQ) RSS_LOG("MSG_CMDREQ @@@@Wrong Pump Nbr %d\n", (int)p);
            return CsmBootFailed(c);
        }
        if (code == MSG_DATAREQ) csm_InboundDataReqHdlr(c, &c->Pumps[p]);
        if (code == MSG_CMDREQ) csm_InboundCmdReqHdlr(c, &c->Pumps[p]);
        if (code == MSG_CHSTATUS) csm_InboundChStatusHdlr(c, &c->Pumps[p]);
        break;
    default:
        break;
    }
    // Any other message keeps the wait going for one more interval.
    CsmRestartStep(c, CSM_TMR_BOOT_STEP);
    return FALSE;
}

void StartCsmReset(Csm* ThisCsm)
{
    RSS_TRACE("StartCsmReset D:%d, Csm%d\n", (int)CsmSocketIndex(ThisCsm), (int)ThisCsm->Index);
    // This clears every timer this Csm owns under either key, so no boot step runs after the reset
    // has started.
    TmrClearAllOfOwner(CsmPool(ThisCsm), (ULONG_PTR)ThisCsm);  // a boot chain in progress ends here
    // The reset register is written with 0, and EndCsmReset runs one poll interval later.
    WRITE_REGISTER_ULONG(ThisCsm->ResetRegister, 0);
    CsmArmStep(ThisCsm, CSM_TMR_BOOT_STEP, CSM_BOOT_POLL_MS, EndCsmReset);
    ClearCsmStats(ThisCsm);
}

BOOLEAN EndCsmReset(PVOID Context)
{
    Csm* c = (Csm*)Context;
    // Outbound word 0 is cleared. Only a processor still in CSM_RESETTING moves to CSM_DOWNLOAD;
    // any state set while the reset was pending is kept.
    CsmWriteReg(c, CsmOutboundReg(0), 0);
    if (c->State == CSM_RESETTING) c->State = CSM_DOWNLOAD;
    return TRUE;
}
