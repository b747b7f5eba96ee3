#pragma once
// What a reread leaves alone: the changes a network makes to a list while the service thread reads
// the list's file. The file knows nothing of them, so the install of what it read would undo them
// (a mute answered to its owner, lifted a moment later by a reread that began before it).
//
// The service counts the reads of each list file (TZELListReads, written on the service thread,
// read on the timer thread); a network notes each key it changes while a read is under way with
// the number of that read (TZELListEdits, timer thread), and the install of read N keeps the keys
// noted with N or later as the network has them. Everything older than the read is the file's.
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "foundation/dmq_types.hpp"
#include "service/dmq_zel_svc_list_base.hpp"

namespace zel {

// The reads of one list file: numbered from 1 as they begin.
struct TZELListReads {
    std::atomic<uint32_t> Begun{0};
    // The last read that ended without an install (it failed or was given up).
    std::atomic<uint32_t> Dropped{0};
};

// One network's changes of one list during reads of its file. Modes and notices note fixed keys
// of their own (a switch, the notice).
class TZELListEdits {
public:
    // A change of Key: noted with the read under way, if any (one the network has not installed
    // and that was not dropped).
    void Note(AnsiView Key, const TZELListReads& Reads);
    // The install of read Read (0: not from a read, nothing held): the keys changed since that read
    // began, in their sorted-list form; the notes older than the next read are forgotten.
    TZELListHeldKeys TakeHeld(uint32_t Read);
    size_t NoteCount() const noexcept { return Stamps_.size(); }

private:
    std::unordered_map<AnsiString, uint32_t> Stamps_;  // key -> the read under way at its last change
    uint32_t Installed_ = 0;
};

}  // namespace zel
