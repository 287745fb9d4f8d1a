// Doubly linked lists of the platform: a list header with a count, and nodes
// that begin the records they link. The header's own node holds the first
// (next) and the last (previous) node; both are NULL when the list is empty.
// No operation locks: the caller guards the list. Nodes are not checked for
// being on the list they are given.
#pragma once

#include "pf/types.h"

typedef struct node {
    struct node* next;
    struct node* previous;
} NODE;

typedef struct {
    NODE node;  // node.next: first, node.previous: last
    int count;
} LIST;

PF_BEGIN_DECLS

void lstInit(LIST* pList);
void lstAdd(LIST* pList, NODE* pNode);                    // append at the end
void lstInsert(LIST* pList, NODE* pPrev, NODE* pNode);    // behind pPrev; NULL: at the head
void lstDelete(LIST* pList, NODE* pNode);                 // unlink from anywhere
NODE* lstGet(LIST* pList);                                // remove the first; NULL when empty
NODE* lstFirst(LIST* pList);
NODE* lstLast(LIST* pList);
NODE* lstNext(NODE* pNode);
NODE* lstPrevious(NODE* pNode);
NODE* lstNth(LIST* pList, int nodenum);                   // 1 = first; NULL when out of range
NODE* lstNStep(NODE* pNode, int nStep);                   // negative steps go back
int lstFind(LIST* pList, NODE* pNode);                    // 1-based position, or -1
int lstCount(LIST* pList);
void lstConcat(LIST* pDstList, LIST* pAddList);           // moves every node of pAddList
void lstExtract(LIST* pSrcList, NODE* pStartNode, NODE* pEndNode, LIST* pDstList);

PF_END_DECLS
