// The platform's doubly linked lists: insertion at either end and in the
// middle, deletion anywhere, counting, stepping, concatenation, extraction.
#include <gtest/gtest.h>

#include <vector>

#include "core/amem.h"
#include "pf/lstLib.h"

namespace {

std::vector<int> order(LIST* l, NODE* base) {
    std::vector<int> v;
    for (NODE* n = lstFirst(l); n; n = lstNext(n)) v.push_back(static_cast<int>(n - base));
    std::vector<int> back;
    for (NODE* n = lstLast(l); n; n = lstPrevious(n)) back.insert(back.begin(), static_cast<int>(n - base));
    EXPECT_EQ(v, back);  // both directions agree
    EXPECT_EQ(static_cast<int>(v.size()), lstCount(l));
    return v;
}

}  // namespace

TEST(Lst, AddInsertDeleteGet) {
    LIST l;
    NODE n[6];
    lstInit(&l);
    EXPECT_EQ(lstGet(&l), nullptr);
    EXPECT_EQ(lstCount(&l), 0);
    lstAdd(&l, &n[1]);
    lstAdd(&l, &n[3]);
    lstInsert(&l, nullptr, &n[0]);  // head
    lstInsert(&l, &n[1], &n[2]);    // middle
    lstAddFirst(&l, &n[5]);
    lstInsert(&l, &n[3], &n[4]);    // tail
    EXPECT_EQ(order(&l, n), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(lstNth(&l, 1), &n[5]);
    EXPECT_EQ(lstNth(&l, 6), &n[4]);
    EXPECT_EQ(lstNth(&l, 5), &n[3]);
    EXPECT_EQ(lstNth(&l, 7), nullptr);
    EXPECT_EQ(lstNth(&l, 0), nullptr);
    EXPECT_EQ(lstFind(&l, &n[2]), 4);
    EXPECT_EQ(lstNStep(&n[0], 2), &n[2]);
    EXPECT_EQ(lstNStep(&n[0], -1), &n[5]);
    lstDelete(&l, &n[5]);  // head
    lstDelete(&l, &n[4]);  // tail
    lstDelete(&l, &n[2]);  // middle
    EXPECT_EQ(order(&l, n), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(lstFind(&l, &n[2]), -1);
    EXPECT_EQ(lstGet(&l), &n[0]);
    EXPECT_EQ(lstGet(&l), &n[1]);
    EXPECT_EQ(lstGet(&l), &n[3]);
    EXPECT_EQ(lstGet(&l), nullptr);
    EXPECT_EQ(lstFirst(&l), nullptr);
    EXPECT_EQ(lstLast(&l), nullptr);
}

TEST(Lst, ConcatAndExtract) {
    LIST a, b, c;
    NODE n[6];
    lstInit(&a);
    lstInit(&b);
    for (int i = 0; i < 3; i++) lstAdd(&a, &n[i]);
    for (int i = 3; i < 6; i++) lstAdd(&b, &n[i]);
    lstConcat(&a, &b);
    EXPECT_EQ(order(&a, n), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(lstCount(&b), 0);
    lstExtract(&a, &n[1], &n[3], &c);
    EXPECT_EQ(order(&a, n), (std::vector<int>{0, 4, 5}));
    EXPECT_EQ(order(&c, n), (std::vector<int>{1, 2, 3}));
    lstExtract(&a, &n[0], &n[5], &b);  // all of it
    EXPECT_EQ(order(&a, n), (std::vector<int>{}));
    EXPECT_EQ(order(&b, n), (std::vector<int>{0, 4, 5}));
    lstConcat(&a, &b);  // into an empty list
    EXPECT_EQ(order(&a, n), (std::vector<int>{0, 4, 5}));
}
