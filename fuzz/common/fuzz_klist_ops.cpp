// Drives a list and two stores with a sequence of item operations from the input and
// checks links and counts against a model of deques after every step.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "common/klist.h"

namespace {

// Moves items between one list and two stores and mirrors each move in a deque of item pointers.
// The first input byte sets the list's limit and batch size; each later pair of bytes picks
// source, destination and operation. After each pair all three lists are walked from the head and
// compared with their deques for order, back links and count, and for the tail where one is kept.
// A mismatch aborts.
void check(const KList* l, const std::deque<KItem*>& model) {
    const KItem* prev = nullptr;
    size_t n = 0;
    for (const KItem* it = l->head; it; it = it->next, n++) {
        if (n >= model.size() || it != model[n] || it->prev != prev) std::abort();
        prev = it;
    }
    if (n != model.size() || l->count != static_cast<int>(n)) std::abort();
    if (l->do_tail && l->tail != prev) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);  // misuse reports
    (void)quiet;
    // The low six bits are the limit, the top two the batch size less one: 0x45 gives limit 5 and
    // batches of 2. Limit 0 turns off the total check at the end of the loop.
    const int limit = data[0] & 0x3F;
    KList* lists[3];
    lists[0] = k_new_list("fuzz", 8, 1 + (data[0] >> 6), limit, true);
    lists[1] = k_new_store(lists[0]);
    lists[2] = k_new_store(lists[0]);
    // Without a tail this store takes the other path through the list code, and check() skips its
    // tail pointer.
    lists[2]->do_tail = false;
    std::deque<KItem*> model[3];
    // The new list may already hold items, so the model starts from what is there.
    for (KItem* it = lists[0]->head; it; it = it->next) model[0].push_back(it);

    // A last byte without a partner is ignored.
    for (size_t i = 1; i + 1 < size; i += 2) {
        // For example 5 gives a = 2 and b = 1: from the second store to the first. Both may also
        // name the same list.
        const int a = data[i] % 3, b = (data[i] / 3) % 3;
        KList* from = lists[a];
        KList* to = lists[b];
        std::deque<KItem*>& mf = model[a];
        std::deque<KItem*>& mt = model[b];
        switch (data[i + 1] % 7) {
            case 0: {  // head to head (the list refills itself when empty)
                // A changed total after the unlink is how a refill is noticed.
                const int before = from->total;
                KItem* it = k_unlink_head(from);
                if (from->total != before) {
                    // Only an empty list allocates; the rest of the new batch stays on it.
                    if (!mf.empty()) std::abort();
                    // The unlinked item is already off the list, so it is left out here and enters
                    // the model only through the push to mt below.
                    for (KItem* x = from->head; x; x = x->next) mf.push_back(x);
                } else if (it) {
                    if (mf.empty() || mf.front() != it) std::abort();
                    mf.pop_front();
                }
                if (!it) break;
                k_add_head(to, it);
                mt.push_front(it);
                break;
            }
            case 1: {  // tail to tail
                KItem* it = k_unlink_tail(from);
                if (!it) break;
                mf.pop_back();
                k_add_tail(to, it);
                mt.push_back(it);
                break;
            }
            case 2: {  // a middle item before or after another
                // With one list as both ends, the erase would shift y, and x and y could be the
                // same item.
                if (mf.empty() || mt.empty() || a == b) break;
                size_t x = data[i + 1] % mf.size(), y = data[i] % mt.size();
                KItem* it = mf[x];
                k_unlink_item(from, it);
                mf.erase(mf.begin() + static_cast<long>(x));
                // Byte 128 selects this case with the high bit set, so the item goes after mt[y];
                // byte 9 also selects it and inserts before.
                if (data[i + 1] & 0x80) {
                    k_insert_after(to, it, mt[y]);
                    mt.insert(mt.begin() + static_cast<long>(y) + 1, it);
                } else {
                    k_insert_before(to, it, mt[y]);
                    mt.insert(mt.begin() + static_cast<long>(y), it);
                }
                break;
            }
            case 3:
                if (a == b) break;
                k_list_transfer_to_head(from, to);
                // The moved items keep their order: A, B moved onto C gives A, B, C here, and C,
                // A, B in the tail case below.
                mt.insert(mt.begin(), mf.begin(), mf.end());
                mf.clear();
                break;
            case 4:
                if (a == b) break;
                k_list_transfer_to_tail(from, to);
                mt.insert(mt.end(), mf.begin(), mf.end());
                mf.clear();
                break;
            // Remainders 5 and 6 change nothing, yet the checks below still run.
            default:
                break;
        }
        for (int l = 0; l < 3; l++) check(lists[l], model[l]);
        if (limit && lists[0]->total > limit) std::abort();
    }
    // The stores were made from lists[0], so they are released while it still exists.
    k_free_store(lists[1]);
    k_free_store(lists[2]);
    k_free_list(lists[0]);
    return 0;
}
