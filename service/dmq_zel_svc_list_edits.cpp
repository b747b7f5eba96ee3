#include "service/dmq_zel_svc_list_edits.hpp"

#include <algorithm>

namespace zel {

void TZELListEdits::Note(AnsiView Key, const TZELListReads& Reads) {
    const uint32_t begun = Reads.Begun.load(std::memory_order_acquire);
    // With no read under way nothing is noted: a change older than every later read is the file's
    // once that read comes.
    if (begun <= Installed_ || begun <= Reads.Dropped.load(std::memory_order_acquire)) return;
    Stamps_[AnsiString(Key)] = begun;
}

TZELListHeldKeys TZELListEdits::TakeHeld(uint32_t Read) {
    TZELListHeldKeys held;
    if (Read == 0) return held;
    for (auto it = Stamps_.begin(); it != Stamps_.end();) {
        if (it->second >= Read) held.insert(ListSortKey(it->first));
        // A note of this read (or of one dropped before it) is of no later read's concern: the
        // change is older than every read that begins after this one.
        if (it->second <= Read)
            it = Stamps_.erase(it);
        else
            ++it;
    }
    Installed_ = std::max(Installed_, Read);
    return held;
}

}  // namespace zel
