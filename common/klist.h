// KList: a doubly linked list of preallocated items, each with a fixed-size data
// block. A list owns its items and hands them out from its head, allocating more in
// batches when it runs dry; a store is a second list with the same name that holds
// items taken from the list. Items and data blocks are never freed one by one, so
// taking from the head and giving back at the head makes a stack of ready buffers.
//
// No locks: a list and its stores are used by one thread at a time. Misuse (an item
// of another list, a tail operation without do_tail, a null reference item) is
// reported on standard output with the caller's file, function and line.
#pragma once

struct KItem {
    const char* name;  // the owning list's name; its identity ties the item to the list
    KItem* prev;       // toward the head
    KItem* next;       // toward the tail
    void* data;
};

struct KList {
    const char* name;  // not copied: the text must outlive the list and its stores
    bool is_store;
    KItem* head;
    KItem* tail;  // maintained only when do_tail is set
    int siz;      // bytes of each item's data block
    int total;    // items allocated so far
    int count;    // items now on this list
    int count_up;
    int allocate;  // items per batch
    int limit;     // most items ever allocated; 0 for no limit
    bool do_tail;
    int item_mem_count;
    KItem** item_memory;
    int data_mem_count;
    void** data_memory;
};

// Null (after a report) when allocate <= 0, limit < 0, siz < 0 or memory runs out.
KList* _k_new_list(const char* name, int siz, int allocate, int limit, bool do_tail,
                   const char* file, const char* func, int line);
KList* k_new_store(KList* list);
void k_alloc_items(KList* list, const char* file, const char* func, int line);

KItem* _k_unlink_head(KList* list, const char* file, const char* func, int line);
KItem* _k_unlink_head_zero(KList* list, const char* file, const char* func, int line);
KItem* _k_unlink_tail(KList* list, const char* file, const char* func, int line);
void _k_add_head(KList* list, KItem* item, const char* file, const char* func, int line);
void _k_add_tail(KList* list, KItem* item, const char* file, const char* func, int line);
void _k_insert_before(KList* list, KItem* item, KItem* ref, const char* file, const char* func,
                      int line);
void _k_insert_after(KList* list, KItem* item, KItem* ref, const char* file, const char* func,
                     int line);
void _k_unlink_item(KList* list, KItem* item, const char* file, const char* func, int line);
void _k_list_transfer_to_head(KList* from, KList* to, const char* file, const char* func, int line);
void _k_list_transfer_to_tail(KList* from, KList* to, const char* file, const char* func, int line);
KList* _k_free_list(KList* list, const char* file, const char* func, int line);
KList* _k_free_store(KList* store, const char* file, const char* func, int line);

#define KLIST_FFL __FILE__, __func__, __LINE__
#define k_new_list(name, siz, allocate, limit, do_tail) \
    _k_new_list(name, siz, allocate, limit, do_tail, KLIST_FFL)
#define k_unlink_head(list) _k_unlink_head(list, KLIST_FFL)
#define k_unlink_head_zero(list) _k_unlink_head_zero(list, KLIST_FFL)
#define k_unlink_tail(list) _k_unlink_tail(list, KLIST_FFL)
#define k_add_head(list, item) _k_add_head(list, item, KLIST_FFL)
#define k_add_tail(list, item) _k_add_tail(list, item, KLIST_FFL)
#define k_insert_before(list, item, ref) _k_insert_before(list, item, ref, KLIST_FFL)
#define k_insert_after(list, item, ref) _k_insert_after(list, item, ref, KLIST_FFL)
#define k_unlink_item(list, item) _k_unlink_item(list, item, KLIST_FFL)
#define k_list_transfer_to_head(from, to) _k_list_transfer_to_head(from, to, KLIST_FFL)
#define k_list_transfer_to_tail(from, to) _k_list_transfer_to_tail(from, to, KLIST_FFL)
#define k_free_list(list) _k_free_list(list, KLIST_FFL)
#define k_free_store(store) _k_free_store(store, KLIST_FFL)
