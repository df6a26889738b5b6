/*
 * Tests for a linked list of reusable items. A list made by k_new_list owns batches of items,
 * while a store made by k_new_store starts empty and only holds items taken from its list. The
 * tests take items from a list, link them elsewhere or back, and compare order, counts and totals
 * with hand-worked values. Items are told apart by a number in their first data byte, written by
 * tag and read back by walk.
 */
#include "common/klist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Walks the list both ways, checks the links, the end pointers and the count, and
// returns the items' tags (the first data byte) from head to tail.
std::vector<int> walk(const KList* list) {
    std::vector<int> tags;
    const KItem* prev = nullptr;
    for (const KItem* it = list->head; it; it = it->next) {
        EXPECT_EQ(it->prev, prev);
        tags.push_back(*static_cast<const unsigned char*>(it->data));
        prev = it;
    }
    // A list made without do_tail promises nothing about its tail pointer, so it is compared only
    // when kept. For an empty list prev is still null, so a kept tail must be null too.
    if (list->do_tail) {
        EXPECT_EQ(list->tail, prev);
    }
    EXPECT_EQ(list->count, static_cast<int>(tags.size()));
    return tags;
}

// Only the low 8 bits survive, so tags must stay within 0 to 255 to match what walk returns.
void tag(KItem* item, int t) {
    *static_cast<unsigned char*>(item->data) = static_cast<unsigned char>(t);
}

TEST(KList, TakingPastABatchAllocatesTheNext) {
    KList* list = k_new_list("bufs", 16, 2, 0, true);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->total, 2);
    EXPECT_EQ(list->count, 2);
    KItem* a = k_unlink_head(list);
    KItem* b = k_unlink_head(list);
    EXPECT_EQ(list->total, 2);
    // Both items of the first batch are out, so this take adds a second batch of 2: total becomes
    // 4, and 1 item is left on the list.
    KItem* c = k_unlink_head(list);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(list->total, 4);
    EXPECT_EQ(list->count, 1);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(c->name, list->name);
    k_free_list(list);
}

// With batches of 2 and a limit of 3, the first batch brings 2 items and the second only 3 - 2 =
// 1.
TEST(KList, LimitCapsTheLastBatch) {
    KList* list = k_new_list("bufs", 8, 2, 3, false);
    KItem* items[3];
    for (KItem*& it : items) {
        it = k_unlink_head(list);
        ASSERT_NE(it, nullptr);
    }
    EXPECT_EQ(list->total, 3);  // the second batch had one item
    EXPECT_EQ(k_unlink_head(list), nullptr);
    EXPECT_EQ(list->total, 3);
    // At the limit nothing new can be allocated, so a returned item is the only one the next take
    // can give.
    k_add_head(list, items[1]);
    EXPECT_EQ(k_unlink_head(list), items[1]);
    k_free_list(list);
}

TEST(KList, InvalidParametersAreRefused) {
    CaptureStdout();
    EXPECT_EQ(k_new_list("x", 8, 0, 0, false), nullptr);
    EXPECT_EQ(k_new_list("x", 8, 1, -1, false), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Invalid new list x with allocate 0 must be > 0"), std::string::npos);
    EXPECT_NE(out.find("Invalid new list x with limit -1 must be >= 0"), std::string::npos);
}

TEST(KList, EmptyStoreGivesNothingAndAllocatesNothing) {
    KList* list = k_new_list("bufs", 8, 2, 0, true);
    KList* store = k_new_store(list);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->is_store);
    EXPECT_EQ(k_unlink_head(store), nullptr);
    // Unlike a list, a store does not allocate when it runs empty: the take gives null and both
    // totals stay 0.
    EXPECT_EQ(store->total, 0);
    EXPECT_EQ(store->item_mem_count, 0);

    KItem* item = k_unlink_head(list);
    k_add_head(store, item);
    EXPECT_EQ(store->count, 1);
    EXPECT_EQ(k_unlink_head(store), item);
    k_add_head(list, item);
    k_free_store(store);
    k_free_list(list);
}

TEST(KList, UnlinkHeadZeroClearsTheData) {
    KList* list = k_new_list("bufs", 32, 1, 0, false);
    KItem* item = k_unlink_head(list);
    // Dirty the data first, otherwise memory that was already zero would pass. The batch of 1
    // makes the next take return this same item.
    std::memset(item->data, 0xFF, 32);
    k_add_head(list, item);
    KItem* again = k_unlink_head_zero(list);
    ASSERT_EQ(again, item);
    std::vector<unsigned char> zero(32, 0);
    EXPECT_EQ(std::memcmp(again->data, zero.data(), 32), 0);
    k_free_list(list);
}

TEST(KList, LinkOperationsKeepOrderLinksAndCounts) {
    KList* list = k_new_list("bufs", 4, 8, 0, true);
    KList* store = k_new_store(list);
    std::vector<KItem*> it;
    for (int i = 0; i < 6; i++) {
        it.push_back(k_unlink_head(list));
        tag(it.back(), i);
    }
    k_add_tail(store, it[2]);              // 2
    k_add_head(store, it[0]);              // 0 2
    // The new item comes first and the item already linked second. The same holds for
    // k_insert_before.
    k_insert_after(store, it[1], it[0]);   // 0 1 2
    k_insert_after(store, it[3], it[2]);   // 0 1 2 3 (new tail)
    k_insert_before(store, it[4], it[0]);  // 4 0 1 2 3 (new head)
    k_insert_before(store, it[5], it[3]);  // 4 0 1 2 5 3
    EXPECT_EQ(walk(store), (std::vector<int>{4, 0, 1, 2, 5, 3}));
    // Each of the six links so far raised count_up by one.
    EXPECT_EQ(store->count_up, 6);

    // Removing 4, 2 and 3 from 4 0 1 2 5 3 covers both ends and the middle, and leaves 0 1 5.
    k_unlink_item(store, it[4]);  // head
    k_unlink_item(store, it[2]);  // middle
    k_unlink_item(store, it[3]);  // tail
    EXPECT_EQ(walk(store), (std::vector<int>{0, 1, 5}));
    EXPECT_EQ(k_unlink_tail(store), it[5]);
    EXPECT_EQ(k_unlink_tail(store), it[1]);
    EXPECT_EQ(k_unlink_tail(store), it[0]);
    EXPECT_EQ(k_unlink_tail(store), nullptr);
    EXPECT_EQ(walk(store), std::vector<int>{});
    k_free_store(store);
    k_free_list(list);
}

TEST(KList, TransfersMoveEveryItemInOrder) {
    KList* list = k_new_list("bufs", 4, 8, 0, true);
    KList* a = k_new_store(list);
    KList* b = k_new_store(list);
    for (int i = 0; i < 6; i++) {
        KItem* item = k_unlink_head(list);
        tag(item, i);
        // Store a gets 0 1 2 and store b gets 3 4 5.
        k_add_tail(i < 3 ? a : b, item);
    }
    // The source comes first, the destination second. The source's count_up moves along with its
    // items: 3 + 3 = 6 in b, 0 in a.
    k_list_transfer_to_tail(a, b);  // 3 4 5 0 1 2
    EXPECT_EQ(walk(b), (std::vector<int>{3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->count_up, 0);
    EXPECT_EQ(a->head, nullptr);
    EXPECT_EQ(b->count_up, 6);

    k_list_transfer_to_head(b, a);  // into an empty list
    EXPECT_EQ(walk(a), (std::vector<int>{3, 4, 5, 0, 1, 2}));
    // Moving 3 across leaves 4 5 0 1 2 in a and only 3 in b, so the next transfer must join two
    // non-empty lists.
    KItem* first = k_unlink_head(a);
    k_add_head(b, first);
    k_list_transfer_to_head(a, b);  // 4 5 0 1 2 3
    EXPECT_EQ(walk(b), (std::vector<int>{4, 5, 0, 1, 2, 3}));
    k_list_transfer_to_head(a, b);  // empty source: nothing changes
    EXPECT_EQ(walk(b).size(), 6u);
    k_free_store(a);
    k_free_store(b);
    k_free_list(list);
}

TEST(KList, MisuseIsReportedAndHandledSafely) {
    KList* list = k_new_list("bufs", 4, 4, 0, false);  // no tail kept
    KList* other = k_new_list("other", 4, 1, 0, false);
    KItem* a = k_unlink_head(list);
    KItem* b = k_unlink_head(list);
    tag(a, 1);
    tag(b, 2);
    KItem* foreign = k_unlink_head(other);
    tag(foreign, 9);

    // The reports go to standard output. Each capture has to be ended by GetCapturedStdout before
    // another one starts.
    CaptureStdout();
    k_add_tail(list, a);                // reported, still appended after the walk to the end
    k_insert_before(list, b, nullptr);  // reported, not linked
    k_add_head(list, foreign);          // reported, goes on
    KList* not_a_store = k_free_store(list);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("List bufs can't _k_add_tail() - do_tail is false - from"),
              std::string::npos);
    EXPECT_NE(out.find("_k_insert_before() (bufs) can't before a null item - from"),
              std::string::npos);
    EXPECT_NE(out.find("List bufs can't _k_add_head() a other item - from"), std::string::npos);
    EXPECT_NE(out.find("Store bufs can't _k_free_store() the list - from"), std::string::npos);
    EXPECT_EQ(not_a_store, list);  // still usable
    // Two untouched items, still reading 0, remained on the list. Item a went behind them and
    // foreign in front, while b was never linked.
    EXPECT_EQ(walk(list), (std::vector<int>{9, 0, 0, 1}));

    CaptureStdout();
    EXPECT_EQ(k_unlink_tail(list), a);  // found by walking
    // The foreign item can be unlinked here because it really is linked on this list, whatever
    // list it came from.
    k_unlink_item(list, foreign);
    k_unlink_item(list, b);  // not on the list: refused
    out = GetCapturedStdout();
    EXPECT_NE(out.find("List bufs can't _k_unlink_item() an item that is not on it"),
              std::string::npos);
    // Four items less a and foreign leaves 2; the refused unlink of b must not lower the count.
    EXPECT_EQ(list->count, 2);
    k_free_list(list);
    k_free_list(other);
}

}  // namespace
