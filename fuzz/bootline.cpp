// The boot line: parsed into the record, written back as a line, and the
// line parsed again, which must give the same line; the address field's
// mask and lease taken apart, and the line shown.
#include <cstdlib>
#include <cstring>

#include "pf/bootlib.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line = fuzz::text(data, size, 1024);
    BOOT_PARAMS bp;
    char* end = bootStringToStruct(line.c_str(), &bp);
    if (!end || end < line.c_str() || end > line.c_str() + line.size()) abort();
    char text[BOOT_LINE_SIZE * 4 + 1];
    if (*end != '\0' || bootStructToString(text, &bp) != OK) return 0;
    BOOT_PARAMS again;
    char textAgain[sizeof text];
    if (*bootStringToStruct(text, &again) != '\0' || bootStructToString(textAgain, &again) != OK ||
        strcmp(text, textAgain) != 0)
        abort();
    char ead[sizeof bp.ead];
    memcpy(ead, bp.ead, sizeof ead);
    int mask;
    bootNetmaskExtract(ead, &mask);
    memcpy(ead, bp.ead, sizeof ead);
    ULONG len, start;
    bootLeaseExtract(ead, &len, &start);
    bootParamsShow(const_cast<char*>(line.c_str()));
    return 0;
}
