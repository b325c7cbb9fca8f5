// The status snapshot as the driver answers it, spread over a line interface, 31
// channels and the modems of five modules: any reply is read within its words.
#include <cstddef>
#include <cstdint>

#include "QLCommon/snapshot_tree.h"

namespace {

// Modules of the shipped boards' shapes: three of two processors of three pumps, two of
// two processors of twelve.
CModemShape BoardShape()
{
    CModemShape shape = SnapshotShape(3, 2, 3);
    for (CModuleShape& m : SnapshotShape(2, 2, 12).Modules) shape.Modules.push_back(m);
    return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SnapshotTree* tree = new SnapshotTree(31, 16, BoardShape());
    ParseStatusSnapshot(CReplyReader(data, size), tree->targets);
    for (auto& c : tree->channels) (void)c->GetViewText();
    for (auto& m : tree->modems) (void)m->GetViewText();
    return 0;
}
