// Doubly linked lists of the platform.
#include "pf/lstLib.h"

extern "C" {

#define HEAD node.next
#define TAIL node.previous

void lstInit(LIST* pList) {
    pList->HEAD = nullptr;
    pList->TAIL = nullptr;
    pList->count = 0;
}

void lstInsert(LIST* pList, NODE* pPrev, NODE* pNode) {
    NODE* pNext;
    if (pPrev == nullptr) {
        pNext = pList->HEAD;
        pList->HEAD = pNode;
    } else {
        pNext = pPrev->next;
        pPrev->next = pNode;
    }
    if (pNext == nullptr)
        pList->TAIL = pNode;
    else
        pNext->previous = pNode;
    pNode->next = pNext;
    pNode->previous = pPrev;
    pList->count++;
}

void lstAdd(LIST* pList, NODE* pNode) { lstInsert(pList, pList->TAIL, pNode); }

void lstDelete(LIST* pList, NODE* pNode) {
    if (pNode->previous == nullptr)
        pList->HEAD = pNode->next;
    else
        pNode->previous->next = pNode->next;
    if (pNode->next == nullptr)
        pList->TAIL = pNode->previous;
    else
        pNode->next->previous = pNode->previous;
    pList->count--;
}

NODE* lstGet(LIST* pList) {
    NODE* pNode = pList->HEAD;
    if (pNode != nullptr) lstDelete(pList, pNode);
    return pNode;
}

NODE* lstFirst(LIST* pList) { return pList->HEAD; }
NODE* lstLast(LIST* pList) { return pList->TAIL; }
NODE* lstNext(NODE* pNode) { return pNode->next; }
NODE* lstPrevious(NODE* pNode) { return pNode->previous; }
int lstCount(LIST* pList) { return pList->count; }

NODE* lstNth(LIST* pList, int nodenum) {
    if (nodenum < 1 || nodenum > pList->count) return nullptr;
    NODE* pNode;
    if (nodenum <= pList->count / 2 + 1) {
        pNode = pList->HEAD;
        while (--nodenum > 0) pNode = pNode->next;
    } else {
        pNode = pList->TAIL;
        for (int k = pList->count; k > nodenum; k--) pNode = pNode->previous;
    }
    return pNode;
}

NODE* lstNStep(NODE* pNode, int nStep) {
    for (; pNode != nullptr && nStep > 0; nStep--) pNode = pNode->next;
    for (; pNode != nullptr && nStep < 0; nStep++) pNode = pNode->previous;
    return pNode;
}

int lstFind(LIST* pList, NODE* pNode) {
    int index = 1;
    for (NODE* p = pList->HEAD; p != nullptr; p = p->next, index++)
        if (p == pNode) return index;
    return -1;
}

void lstConcat(LIST* pDstList, LIST* pAddList) {
    if (pAddList->count == 0) return;
    if (pDstList->count == 0) {
        *pDstList = *pAddList;
    } else {
        pDstList->TAIL->next = pAddList->HEAD;
        pAddList->HEAD->previous = pDstList->TAIL;
        pDstList->TAIL = pAddList->TAIL;
        pDstList->count += pAddList->count;
    }
    lstInit(pAddList);
}

void lstExtract(LIST* pSrcList, NODE* pStartNode, NODE* pEndNode, LIST* pDstList) {
    int n = 1;
    for (NODE* p = pStartNode; p != pEndNode; p = p->next) n++;
    if (pStartNode->previous == nullptr)
        pSrcList->HEAD = pEndNode->next;
    else
        pStartNode->previous->next = pEndNode->next;
    if (pEndNode->next == nullptr)
        pSrcList->TAIL = pStartNode->previous;
    else
        pEndNode->next->previous = pStartNode->previous;
    pSrcList->count -= n;
    pStartNode->previous = nullptr;
    pEndNode->next = nullptr;
    pDstList->HEAD = pStartNode;
    pDstList->TAIL = pEndNode;
    pDstList->count = n;
}

}  // extern "C"
