// The library-control page of the web server: the elements of the selected
// medium changer, a move form and a drive form.
#pragma once

#include <stdio.h>

#include "pf/types.h"

PF_BEGIN_DECLS

// The first element address and count of element type in READ ELEMENT
// STATUS data (len bytes); -1 for both when there is none.
int getElementCount(const UINT8* data, int len, int type, int* first, int* count);
// Lists the elements of type as the page shows them; the number listed.
int listElementState(FILE* file, const UINT8* data, int len, int type);
// Reads the element status of one type (2 tries) into buf (2048 bytes).
int httpdRES(UINT8* buf, int type, int start, int count);
// Chooses the first router LUN whose device is a medium changer. 0 or -1.
int setChgIndex(void);

PF_END_DECLS
