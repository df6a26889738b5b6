/*
 * Manages doubly linked lists of reusable items that are allocated in batches. A list owns the
 * memory: items move between it and its stores through the unlink, add and transfer functions, and
 * taking the head of an empty list allocates another batch. Item blocks and data blocks are
 * recorded in item_memory and data_memory, so _k_free_list can release everything wherever the
 * items are linked. Nothing here takes a lock, and the file, func and line arguments only feed the
 * printed reports.
 */
#include "common/klist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Item operations check that the item belongs to this list family (report only).
void check_name(const KList* list, const KItem* item, const char* op, const char* file,
                const char* func, int line) {
    // Compares pointers, not text. Items and stores copy the name pointer of their list, so two
    // lists with equally spelled names at different addresses still count as different families.
    if (item->name != list->name)
        std::printf("List %s can't %s() a %s item - from %s %s() line %d\n", list->name, op,
                    item->name ? item->name : "(null)", file, func, line);
}

void check_tail(const KList* list, const char* op, const char* file, const char* func, int line) {
    if (!list->do_tail)
        std::printf("List %s can't %s() - do_tail is false - from %s %s() line %d\n", list->name,
                    op, file, func, line);
}

// The last item: `tail` when the list keeps it, else found by walking, so that a
// tail operation on a list without do_tail still works after its report.
KItem* last_item(const KList* list) {
    if (list->do_tail) return list->tail;
    KItem* it = list->head;
    while (it && it->next) it = it->next;
    return it;
}

KItem* unlink_head(KList* list, const char* file, const char* func, int line) {
    // Only a list refills itself; an empty store simply gives null. A list also gives null when
    // its limit is reached or memory runs out, because k_alloc_items then leaves head null.
    if (!list->head && !list->is_store) k_alloc_items(list, file, func, line);
    KItem* item = list->head;
    if (!item) return nullptr;
    list->head = item->next;
    if (list->head)
        list->head->prev = nullptr;
    else if (list->do_tail)
        list->tail = nullptr;
    // Cleared links mark the item as free. _k_unlink_item depends on this to recognise an item
    // that is not linked anywhere.
    item->prev = item->next = nullptr;
    list->count--;
    return item;
}

}  // namespace

KList* _k_new_list(const char* name, int siz, int allocate, int limit, bool do_tail,
                   const char* file, const char* func, int line) {
    if (!name) name = "";
    if (allocate <= 0) {
        std::printf("Invalid new list %s with allocate %d must be > 0\n", name, allocate);
        return nullptr;
    }
    if (limit < 0) {
        std::printf("Invalid new list %s with limit %d must be >= 0\n", name, limit);
        return nullptr;
    }
    if (siz < 0) {
        std::printf("Invalid new list %s with siz %d must be >= 0\n", name, siz);
        return nullptr;
    }
    auto* list = static_cast<KList*>(std::calloc(1, sizeof(KList)));
    if (!list) {
        std::printf("Failed to calloc list %s\n", name);
        return nullptr;
    }
    // The pointer is kept, not copied, so the string must outlive the list, its stores and its
    // items.
    list->name = name;
    list->siz = siz;
    list->allocate = allocate;
    list->limit = limit;
    list->do_tail = do_tail;
    // If this first batch fails, the list is still returned, only empty; the next unlink from its
    // head tries again.
    k_alloc_items(list, file, func, line);
    return list;
}

// The store shares the list's name pointer, so items from the list pass check_name. Its allocation
// fields stay zero because it owns no items.
KList* k_new_store(KList* list) {
    if (!list) return nullptr;
    auto* store = static_cast<KList*>(std::calloc(1, sizeof(KList)));
    if (!store) {
        std::printf("Failed to calloc store for %s\n", list->name);
        return nullptr;
    }
    store->name = list->name;
    store->is_store = true;
    store->siz = list->siz;
    store->do_tail = list->do_tail;
    return store;
}

void k_alloc_items(KList* list, const char* file, const char* func, int line) {
    if (!list) return;
    if (list->is_store) {
        // A store only holds items of its list; its memory is never freed.
        std::printf("List %s store can't %s() - from %s %s() line %d\n", list->name,
                    "k_alloc_items", file, func, line);
        return;
    }
    int batch = list->allocate;
    // A limit of 0 means no limit. Otherwise the last batch is cut to fit: with allocate 100,
    // limit 250 and total 200, this batch is 50 and later calls add nothing.
    if (list->limit > 0) {
        if (list->total >= list->limit) return;
        if (batch > list->limit - list->total) batch = list->limit - list->total;
    }

    // One slot per batch is enough here, because a batch of items is a single calloc block.
    auto** item_memory = static_cast<KItem**>(
        std::realloc(list->item_memory, sizeof(KItem*) * (list->item_mem_count + 1)));
    if (!item_memory) {
        std::printf("List %s item_memory failed to realloc count=%d\n", list->name,
                    list->item_mem_count + 1);
        return;
    }
    // Stored at once because realloc may have moved the array. If a later step fails, the count is
    // unchanged and the extra slot is simply unused.
    list->item_memory = item_memory;
    auto* items = static_cast<KItem*>(std::calloc(batch, sizeof(KItem)));
    if (!items) {
        std::printf("List %s failed to calloc %d new items - total was %d, limit was %d\n",
                    list->name, batch, list->total, list->limit);
        return;
    }
    // Data blocks are allocated one by one, so this array grows by a slot per item.
    auto** data_memory = static_cast<void**>(
        std::realloc(list->data_memory, sizeof(void*) * (list->data_mem_count + batch)));
    if (!data_memory) {
        std::printf("List %s data_memory failed to realloc count=%d\n", list->name,
                    list->data_mem_count + batch);
        std::free(items);
        return;
    }
    list->data_memory = data_memory;
    // Every item must have its data block before the batch is handed out.
    for (int i = 0; i < batch; i++) {
        items[i].data = std::calloc(1, list->siz > 0 ? list->siz : 1);
        if (!items[i].data) {
            // Item i has no block, so only the earlier ones are freed: a failure at i = 3 frees 2,
            // 1 and 0.
            std::printf("List %s failed to calloc item data\n", list->name);
            while (i-- > 0) std::free(items[i].data);
            std::free(items);
            return;
        }
    }
    // Nothing can fail from here on. Recording the blocks only now keeps a failed batch out of the
    // arrays and the totals.
    for (int i = 0; i < batch; i++) {
        list->data_memory[list->data_mem_count++] = items[i].data;
        items[i].name = list->name;
        items[i].prev = i > 0 ? &items[i - 1] : nullptr;
        items[i].next = i + 1 < batch ? &items[i + 1] : nullptr;
    }
    list->item_memory[list->item_mem_count++] = items;
    // total counts the items ever allocated, on whichever list they are now, and is what the limit
    // is checked against. count is only what is linked here.
    list->total += batch;

    if (!list->head) {
        list->head = &items[0];
        if (list->do_tail) list->tail = &items[batch - 1];
        // Refilling an empty list restarts count_up at the batch size, whereas the branch below
        // adds to it.
        list->count = list->count_up = batch;
    } else {
        // Called on a list that still has items: keep them behind the new batch.
        items[batch - 1].next = list->head;
        // The tail needs no update, since the old last item is still last.
        list->head->prev = &items[batch - 1];
        list->head = &items[0];
        list->count += batch;
        list->count_up += batch;
    }
}

KItem* _k_unlink_head(KList* list, const char* file, const char* func, int line) {
    if (!list) return nullptr;
    return unlink_head(list, file, func, line);
}

KItem* _k_unlink_head_zero(KList* list, const char* file, const char* func, int line) {
    if (!list) return nullptr;
    KItem* item = unlink_head(list, file, func, line);
    // Recycled items keep the data of their previous use, so this variant clears the siz bytes;
    // _k_unlink_head hands them over as they are.
    if (item && list->siz > 0) std::memset(item->data, 0, list->siz);
    return item;
}

KItem* _k_unlink_tail(KList* list, const char* file, const char* func, int line) {
    if (!list) return nullptr;
    check_tail(list, "_k_unlink_tail", file, func, line);
    KItem* item = last_item(list);
    // Unlike taking the head, taking the tail of an empty list does not allocate.
    if (!item) return nullptr;
    if (item->prev)
        item->prev->next = nullptr;
    else
        list->head = nullptr;
    if (list->do_tail) list->tail = item->prev;
    item->prev = item->next = nullptr;
    list->count--;
    return item;
}

// The item must not be linked anywhere, because its links are overwritten without being followed.
// A name mismatch is reported, but the item is still added.
void _k_add_head(KList* list, KItem* item, const char* file, const char* func, int line) {
    if (!list || !item) return;
    check_name(list, item, "_k_add_head", file, func, line);
    item->prev = nullptr;
    item->next = list->head;
    if (list->head)
        list->head->prev = item;
    else if (list->do_tail)
        list->tail = item;
    list->head = item;
    list->count++;
    list->count_up++;
}

void _k_add_tail(KList* list, KItem* item, const char* file, const char* func, int line) {
    if (!list || !item) return;
    check_name(list, item, "_k_add_tail", file, func, line);
    check_tail(list, "_k_add_tail", file, func, line);
    // Null for an empty list, in which case the item becomes the head as well as the last item.
    KItem* last = last_item(list);
    item->next = nullptr;
    item->prev = last;
    if (last)
        last->next = item;
    else
        list->head = item;
    if (list->do_tail) list->tail = item;
    list->count++;
    list->count_up++;
}

void _k_insert_before(KList* list, KItem* item, KItem* ref, const char* file, const char* func,
                      int line) {
    if (!list || !item) return;
    check_name(list, item, "_k_insert_before", file, func, line);
    if (!ref) {
        std::printf("%s() (%s) can't before a null item - from %s %s() line %d\n",
                    "_k_insert_before", list->name, file, func, line);
        return;
    }
    // The item's links are set from ref before ref->prev changes, as the old predecessor is found
    // through it. Inserting B before C in A, C sets B's links to A and C, then points A and C at
    // B. The tail cannot change, since ref stays behind the item.
    item->next = ref;
    item->prev = ref->prev;
    if (ref->prev)
        ref->prev->next = item;
    else
        list->head = item;
    ref->prev = item;
    list->count++;
    list->count_up++;
}

void _k_insert_after(KList* list, KItem* item, KItem* ref, const char* file, const char* func,
                     int line) {
    if (!list || !item) return;
    check_name(list, item, "_k_insert_after", file, func, line);
    if (!ref) {
        std::printf("%s() (%s) can't after a null item - from %s %s() line %d\n", "_k_insert_after",
                    list->name, file, func, line);
        return;
    }
    // Mirrors _k_insert_before: ref->next is read before it is overwritten. The head cannot
    // change, but the tail does when ref was last.
    item->prev = ref;
    item->next = ref->next;
    if (ref->next)
        ref->next->prev = item;
    else if (list->do_tail)
        list->tail = item;
    ref->next = item;
    list->count++;
    list->count_up++;
}

void _k_unlink_item(KList* list, KItem* item, const char* file, const char* func, int line) {
    if (!list || !item) return;
    check_name(list, item, "_k_unlink_item", file, func, line);
    // An item without a predecessor must be this list's head; anything else is not
    // linked here, and unlinking it would cut into another list.
    if (!item->prev && list->head != item) {
        std::printf("List %s can't %s() an item that is not on it - from %s %s() line %d\n",
                    list->name, "_k_unlink_item", file, func, line);
        return;
    }
    // A missing neighbour means the item was at that end, so head or tail moves instead of a
    // neighbour's link. For a sole item both become null when the list keeps a tail.
    if (item->prev)
        item->prev->next = item->next;
    else
        list->head = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else if (list->do_tail)
        list->tail = item->prev;
    item->prev = item->next = nullptr;
    list->count--;
}

namespace {

bool check_transfer(KList* from, KList* to, const char* op, const char* file, const char* func,
                    int line) {
    // Transferring a list to itself must stop here: finish_transfer would otherwise clear the head
    // and lose its items. Name and do_tail mismatches are reported but do not stop the transfer.
    if (!from || !to || from == to) return false;
    if (from->name != to->name)
        std::printf("List %s can't %s() to a %s list - from %s %s() line %d\n", from->name, op,
                    to->name, file, func, line);
    check_tail(from, op, file, func, line);
    check_tail(to, op, file, func, line);
    return true;
}

// Must run after the chains are joined, because it clears from's head and tail. The items
// themselves are not visited, and count_up moves along with count.
void finish_transfer(KList* from, KList* to) {
    to->count += from->count;
    to->count_up += from->count_up;
    from->head = from->tail = nullptr;
    from->count = from->count_up = 0;
}

}  // namespace

// Puts from's whole chain in front of to's and keeps its order: A, B moved onto C gives A, B, C.
// When both lists keep a tail, the cost does not depend on their length.
void _k_list_transfer_to_head(KList* from, KList* to, const char* file, const char* func,
                              int line) {
    if (!check_transfer(from, to, "_k_list_transfer_to_head", file, func, line)) return;
    if (from->head) {
        // Not null, because from has a head.
        KItem* last = last_item(from);
        last->next = to->head;
        if (to->head)
            to->head->prev = last;
        else if (to->do_tail)
            to->tail = last;
        to->head = from->head;
    }
    finish_transfer(from, to);
}

void _k_list_transfer_to_tail(KList* from, KList* to, const char* file, const char* func,
                              int line) {
    if (!check_transfer(from, to, "_k_list_transfer_to_tail", file, func, line)) return;
    if (from->head) {
        // Null when the destination is empty; from's chain then becomes the whole list.
        KItem* last = last_item(to);
        if (last) {
            last->next = from->head;
            from->head->prev = last;
        } else {
            to->head = from->head;
        }
        // Read before finish_transfer clears from->tail. With an empty source this is skipped, so
        // the destination keeps its own tail.
        if (to->do_tail) to->tail = last_item(from);
    }
    finish_transfer(from, to);
}

// Releases every item of the list, including those linked on its stores or held by a caller, so
// none may be used afterwards. Returning null lets the caller clear its pointer by assignment.
KList* _k_free_list(KList* list, const char* file, const char* func, int line) {
    if (!list) return nullptr;
    if (list->is_store)
        std::printf("List %s can't %s() a store - from %s %s() line %d\n", list->name,
                    "_k_free_list", file, func, line);
    for (int i = 0; i < list->item_mem_count; i++) std::free(list->item_memory[i]);
    std::free(list->item_memory);
    // The data blocks can go after the items, because data_memory holds its own pointers to them.
    for (int i = 0; i < list->data_mem_count; i++) std::free(list->data_memory[i]);
    std::free(list->data_memory);
    std::free(list);
    return nullptr;
}

KList* _k_free_store(KList* store, const char* file, const char* func, int line) {
    if (!store) return nullptr;
    if (!store->is_store) {
        // Freeing only the object would strand the list's memory: leave the list alone.
        std::printf("Store %s can't %s() the list - from %s %s() line %d\n", store->name,
                    "_k_free_store", file, func, line);
        return store;
    }
    // Items still linked on the store stay allocated, as their memory belongs to the list. A null
    // result means the store is gone; when a list was passed, its pointer comes back unchanged.
    std::free(store);
    return nullptr;
}
