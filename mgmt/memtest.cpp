// Memory test primitives. Every access to the memory under test is a single
// volatile load or store, so what is read back is what the memory holds.
#include "mgmt/memtest.h"

#include <stdio.h>

#include "pf/task.h"

extern "C" {

// Checks memory by writing known words and reading them back, from one word up to whole ranges,
// and also fills, copies and compares buffers. A test clears the first three words of mt_results
// when it starts and on failure leaves an error code, an address and a detail there. The tests
// overwrite the words they visit, mtDataCheck excepted, so nothing in use may lie there. Results
// and settings are plain globals without a lock, so tests running at the same time can mix their
// results.
UINT32 mt_results[4];
UINT32 mt_verbose = 1;
// Pattern words used between two counter words of the data stream; values above 26 act as 26.
// mtDataGen and mtDataCheck both read it, so a change between the two calls makes good data fail.
UINT32 mtDataLen = 26;
const UINT32 mtDataSrc[26] = {
    0xFF07FE00, 0xF0E0F3E3, 0xCC33AA55, 0x00000000, 0xFFFFFFFF, 0xFFFF0000, 0x33CC55AA,
    0x00FFFF00, 0xFFF0000F, 0x00010002, 0x00040008, 0x00100020, 0x00400080, 0x01000200,
    0x04000800, 0x10002000, 0x40008000, 0x00020001, 0x00080004, 0x00200010, 0x00800040,
    0x02000100, 0x08000400, 0x20001000, 0x80004000, 0xDEADC0ED,
};
// The second four words are the complements of the first four, so mtBurstPattern drives every bit
// of a group both ways.
const UINT32 mtBurstData[8] = {
    0xC3C3A5A5, 0xC3A5A5C3, 0xA5A5C3C3, 0xA5C3C3A5, 0x3C3C5A5A, 0x3C5A5A3C, 0x5A5A3C3C, 0x5A3C3C5A,
};
// Passed to taskDelay once at the end of each mtBurstPattern call; 0 skips the delay.
UINT32 mtBurstPatternDelay = 0;

}  // extern "C"

namespace {

typedef volatile UINT32 VU32;

// Addresses are handled as 32-bit numbers so that they can be masked and XORed; the memory under
// test must therefore lie below 4 GiB.
inline VU32* wordAt(UINT32 a) { return reinterpret_cast<VU32*>(static_cast<uintptr_t>(a)); }
inline UINT32 addrOf(const volatile void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }

// The tested words of a range: first, first + stride, ... below end.
struct Geometry {
    UINT32 first;
    UINT32 stride;
    UINT32 end;
};

// Turns a test's arguments into the words to visit. width counts bytes, and 0 or less means 4.
// With 2 leaves of 4 bytes the stride is 8, so from base 0x1000 leaf 1 starts at 0x1000 and leaf 2
// at 0x1004. The base is first rounded down to a multiple of the stride. Callers that test one
// word pass length 0 and use only first.
Geometry geometry(const void* base, UINT32 length, int leaves, int width, int leaf) {
    if (width <= 0) width = 4;
    // Linear memory ignores the leaf number but keeps width, so a width of 8 still visits every
    // second word.
    if (leaves <= 0) {  // linear memory
        leaves = 1;
        leaf = 1;
    }
    if (leaf < 1) leaf = 1;
    UINT32 stride = static_cast<UINT32>(leaves) * static_cast<UINT32>(width);
    UINT32 offset = static_cast<UINT32>(leaf - 1) * static_cast<UINT32>(width);
    UINT32 b = addrOf(base);
    Geometry g;
    g.stride = stride;
    g.first = b - b % stride + offset;
    UINT32 top = g.first + length;
    if (top % stride) top += stride - top % stride;
    g.end = top + offset;
    return g;
}

// mt_results[3] is left alone: only mtDataCheck sets it, and it has a meaning only after that test
// has failed.
void clearResults() { mt_results[0] = mt_results[1] = mt_results[2] = 0; }

// Hands the code back so that a test can record and return in one statement. What bits holds
// depends on the test: differing bits, the value read, or the value expected.
UINT32 fail(UINT32 code, UINT32 addr, UINT32 bits) {
    mt_results[0] = code;
    mt_results[1] = addr;
    mt_results[2] = bits;
    return code;
}

// Copies the low address byte into all four lanes by XOR, so that neighbouring words differ in the
// upper bytes too: 0x00001004 gives 0x00001004 ^ 0x04040404 = 0x04041400.
inline UINT32 addressPattern(UINT32 a) { return a ^ ((a & 0xFF) * 0x01010100u); }

// The downward and, when that finds nothing, upward search for the address
// bit that makes two tested words share one location.
void addressSearch(const Geometry& g, UINT32 last) {
    auto clear = [&] {
        for (UINT32 a = g.first; a < g.end; a += g.stride) *wordAt(a) = 0;
    };
    UINT32 suspect = 0;
    bool found = false;
    clear();
    for (UINT32 w = last; !found; w -= g.stride) {
        *wordAt(w) = 0xFFFFFFFF;
        // Only words below w are read, since those above already carry their own flag. One that is
        // not zero was reached by a write meant for another address.
        for (UINT32 f = w; !found && f >= g.first + g.stride;) {
            f -= g.stride;
            if (*wordAt(f) != 0) {
                if (mt_verbose) printf("\t** flag written at 0x%08x found at 0x%08x\n", w, f);
                // The addresses differ in the bits that were not told apart: w 0x1080 and f 0x1000
                // give 0x80.
                suspect = w ^ f;
                found = true;
            }
        }
        // Stops before the subtraction could pass below first or wrap around zero.
        if (w < g.first + g.stride) break;
    }
    if (!found) {
        if (mt_verbose) {
            printf("\t** Changing search direction...\n");
            printf("\t** Start error search at 0x%08x\n", g.first);
        }
        // The downward pass has left flags everywhere, so the range must be zero again before the
        // upward one.
        clear();
        for (UINT32 w = g.first; !found && w < g.end; w += g.stride) {
            *wordAt(w) = 0xFFFFFFFF;
            for (UINT32 f = w + g.stride; !found && f < g.end; f += g.stride) {
                if (*wordAt(f) != 0) {
                    if (mt_verbose) printf("\t** flag written at 0x%08x found at 0x%08x\n", w, f);
                    suspect = w ^ f;
                    found = true;
                }
            }
        }
    }
    if (!mt_verbose) return;
    if (found)
        printf("Suspect bad address bit(s) 0x%08x\n", suspect);
    else
        printf("Didn't find bad bit(s), suspect bad byte enables\n");
}

// Walks 16-byte groups (the tail may be shorter) and returns the address in
// b of the first group that differs, yielding every `every` bytes.
void* compareQuads(const void* a, const void* b, UINT32 length, int every) {
    const volatile UINT8* pa = static_cast<const volatile UINT8*>(a);
    const volatile UINT8* pb = static_cast<const volatile UINT8*>(b);
    UINT32 nextYield = every > 0 ? static_cast<UINT32>(every) : 0;
    for (UINT32 off = 0; off < length; off += 16) {
        UINT32 n = length - off < 16 ? length - off : 16;
        bool differ = false;
        // Word loads need both buffers on a 4-byte boundary; off is a multiple of 16 and keeps
        // that. Otherwise, and for a short tail, bytes are compared.
        if (n == 16 && ((addrOf(pa) | addrOf(pb)) & 3) == 0) {
            const volatile UINT32* wa = reinterpret_cast<const volatile UINT32*>(pa + off);
            const volatile UINT32* wb = reinterpret_cast<const volatile UINT32*>(pb + off);
            differ = wa[0] != wb[0] || wa[1] != wb[1] || wa[2] != wb[2] || wa[3] != wb[3];
        } else {
            for (UINT32 i = 0; i < n && !differ; i++) differ = pa[off + i] != pb[off + i];
        }
        if (differ) return const_cast<UINT8*>(pb + off);
        // The mark moves past everything compared so far, giving at most one yield a group. With
        // every at 40 the yields come after 48 and 80 bytes.
        if (nextYield && off + n >= nextYield) {
            taskDelay(0);
            while (nextYield <= off + n) nextYield += static_cast<UINT32>(every);
        }
    }
    return nullptr;
}

// The data stream, word by word: counter 1, the pattern, counter 2, the
// inverted pattern, counter 3, the pattern, ...
struct DataStream {
    UINT32 counter = 0;
    UINT32 index = 26;  // position in the pattern; 26 = a counter word is next
    // Inverted before each round, the first included, so round one uses the pattern as it stands.
    UINT32 mask = ~0u;
    UINT32 next() {
        // The test against 26 keeps the index inside mtDataSrc whatever mtDataLen holds.
        if (index >= mtDataLen || index >= 26) {
            index = 0;
            mask = ~mask;
            return ++counter;
        }
        return mtDataSrc[index++] ^ mask;
    }
};

}  // namespace

extern "C" {

// Finds the largest power of two, from 64 KiB to 1 GiB and not above max, whose last word still
// holds its own tag. Returns 0 when max is below 64 KiB or no tag survives. The tagged words are
// not restored.
UINT32 mtSize(void* base, UINT32 max) {
    UINT32 b = addrOf(base);
    UINT32 s = 0x40000000;
    while (s > max && s >= 0x10000) s >>= 1;
    if (s < 0x10000) return 0;
    // Largest size first, so that in memory that wraps the smaller size writes last and wins. With
    // 1 MiB fitted and max 4 MiB, the tags for 4, 2 and 1 MiB land in one word, which ends as
    // 0x0010C0DE; only the 1 MiB comparison matches.
    for (UINT32 t = s; t >= 0x10000; t >>= 1) *wordAt(b + t - 4) = (t & 0xFFFF0000) | 0xC0DE;
    for (UINT32 t = s; t >= 0x10000; t >>= 1)
        if (*wordAt(b + t - 4) == ((t & 0xFFFF0000) | 0xC0DE)) return t;
    return 0;
}

// Tests one word by byte, by halfword and as a whole, so a fault in a single lane's write enable
// shows up. All sizes run even after an error, and the code collects every failing lane.
UINT32 mtSimpleAccess(void* base, int leaves, int width, int leaf) {
    clearResults();
    UINT32 a = geometry(base, 0, leaves, width, leaf).first;
    UINT32 code = 0;
    for (int lane = 0; lane < 4; lane++) {
        volatile UINT8* p = reinterpret_cast<volatile UINT8*>(static_cast<uintptr_t>(a + lane));
        *p = 0xA5;
        UINT8 r1 = *p;
        *p = 0x5A;
        UINT8 r2 = *p;
        // 0xA5 and 0x5A are complements, so each bit has to hold both a 0 and a 1. The message
        // prints the differing bits of each read, 0x00 for a correct one.
        if (r1 != 0xA5 || r2 != 0x5A) {
            code |= MT_ACC_BYTE | MT_ACC_ANY | MT_ACC_BYTE_LANE(lane);
            if (mt_verbose)
                printf("Error in byte-lane %d w 0xa5 r 0x%02x w 0x5a r %02x\n", lane, r1 ^ 0xA5, r2 ^ 0x5A);
        }
    }
    for (int lane = 0; lane < 2; lane++) {
        volatile UINT16* p = reinterpret_cast<volatile UINT16*>(static_cast<uintptr_t>(a + 2 * lane));
        *p = 0xA5A5;
        UINT16 r1 = *p;
        *p = 0x5A5A;
        UINT16 r2 = *p;
        if (r1 != 0xA5A5 || r2 != 0x5A5A) {
            code |= MT_ACC_SHORT | MT_ACC_ANY | MT_ACC_SHORT_LANE(lane);
            if (mt_verbose)
                printf("Error in short-lane %d w 0xa5a5 r 0x%04x w 0x5a5a r %04x\n", lane, r1 ^ 0xA5A5, r2 ^ 0x5A5A);
        }
    }
    VU32* w = wordAt(a);
    *w = 0xA5A5A5A5;
    UINT32 r1 = *w;
    *w = 0x5A5A5A5A;
    UINT32 r2 = *w;
    if (r1 != 0xA5A5A5A5 || r2 != 0x5A5A5A5A) {
        code |= MT_ACC_WORD | MT_ACC_ANY | MT_ACC_WORD_LANE;
        if (mt_verbose)
            printf("Error in word-lane w 0xa5a5a5a5 r 0x%08x w 0x5a5a5a5a r %08x\n", r1 ^ 0xA5A5A5A5,
                   r2 ^ 0x5A5A5A5A);
    }
    if (!code) return 0;
    mt_results[0] = code;
    mt_results[1] = addrOf(base);
    // The report takes its data from mt_results, so the results must be stored before this call.
    if (mt_verbose) mtWordReport();
    return code;
}

// Looks for data bits that are stuck or tied together, within one word. A single 1 walks through
// zeros, then a single 0 through ones; the second pass is skipped when the first has failed.
UINT32 mtBitwalk(void* base, int leaves, int width, int leaf) {
    clearResults();
    UINT32 a = geometry(base, 0, leaves, width, leaf).first;
    VU32* w = wordAt(a);
    UINT32 bad = 0;
    for (int pass = 0; pass < 2 && !bad; pass++) {
        for (int bit = 0; bit < 32; bit++) {
            UINT32 v = pass == 0 ? (1u << bit) : ~(1u << bit);
            *w = v;
            UINT32 r = *w;
            if (r != v) {
                // Gathers over the whole pass. With bit 3 stuck high, writing 0x1 reads 0x9 and
                // adds 0x8.
                bad |= r ^ v;
                if (mt_verbose) printf("  ** Wrote 0x%08x read 0x%08x **\n", v, r);
            }
        }
    }
    if (!bad) return 0;
    fail(MT_ERR_BITWALK, a, bad);
    if (mt_verbose) mtWordReport();
    return MT_ERR_BITWALK;
}

// Prints the last result of mtSimpleAccess or mtBitwalk from mt_results, whatever mt_verbose says;
// after a success it prints nothing. The lane masks sit in the code at bits 16, 20 and 24.
void mtWordReport(void) {
    UINT32 code = mt_results[0];
    if (code == MT_ERR_BITWALK) {
        printf("** Memory Test Bitwalk Error **\n");
        printf("   at 0x%08x  had bad bits 0x%08x\n", mt_results[1], mt_results[2]);
    } else if (code & MT_ACC_ANY) {
        printf("** Simple Access Test Error **\n    ");
        if (code & MT_ACC_BYTE) printf("byte %1x ", (code >> 16) & 0xF);
        if (code & MT_ACC_SHORT) printf("short %1x ", (code >> 20) & 0xF);
        if (code & MT_ACC_WORD) printf("long %1x ", (code >> 24) & 0xF);
        printf("failure\n");
    }
}

// Tests the cells of each word with five values and their complements and stops at the first bad
// word. Each value is read back before another word is touched, so two words sharing one location
// can still pass; mtAddress covers that case.
UINT32 mtPattern(void* base, UINT32 length, int leaves, int width, int leaf) {
    clearResults();
    Geometry g = geometry(base, length, leaves, width, leaf);
    UINT32 p = 0x12345678;
    const UINT32 q = 0xA5A5A5A5, r = 0xF0F0F0F0;
    for (UINT32 a = g.first; a < g.end; a += g.stride) {
        const UINT32 values[10] = {p, q, 0x3C3C3C3C, r, 0xFF00FF00, ~p, ~q, 0xC3C3C3C3, ~r, 0x00FF00FF};
        VU32* w = wordAt(a);
        UINT32 diff = 0;
        for (UINT32 v : values) {
            *w = v;
            diff |= *w ^ v;
        }
        if (diff) return fail(MT_ERR_PATTERN, a, diff);
        // Swaps the first value and its complement from word to word, so neighbours do not go
        // through the same sequence.
        p = ~p;
    }
    return 0;
}

// Gives each word a value made from its address and verifies only after the whole range is
// written, so a word overwritten through another address shows up. On failure mt_results holds the
// first bad address and the value read there.
UINT32 mtAddress(void* base, UINT32 length, int leaves, int width, int leaf) {
    clearResults();
    Geometry g = geometry(base, length, leaves, width, leaf);
    // An empty range passes, and last below needs at least one word.
    if (g.end <= g.first) return 0;
    UINT32 last = g.end - g.stride;
    UINT32 bits = 0, badAddr = 0, badRead = 0;
    bool bad = false;
    auto check = [&](UINT32 a) {
        UINT32 v = *wordAt(a);
        if (v != addressPattern(a)) {
            if (!bad) {
                bad = true;
                badAddr = a;
                badRead = v;
            }
            bits |= v ^ addressPattern(a);
        }
    };
    for (UINT32 a = g.first; a < g.end; a += g.stride) *wordAt(a) = addressPattern(a);
    for (UINT32 a = g.first; a < g.end; a += g.stride) check(a);
    // The same fill from the top down: where two addresses share a word the later write wins, so
    // each direction leaves a different survivor.
    for (UINT32 a = last;; a -= g.stride) {
        *wordAt(a) = addressPattern(a);
        if (a < g.first + g.stride) break;
    }
    for (UINT32 a = last;; a -= g.stride) {
        check(a);
        if (a < g.first + g.stride) break;
    }
    if (!bad) return 0;
    if (mt_verbose) {
        printf("\t** Memory Address Test Error **\n");
        printf("\t   at 0x%08x  read 0x%08x  s.b. 0x%08x\n", badAddr, badRead, addressPattern(badAddr));
        printf("\t** Start error search at 0x%08x\n", last);
        printf("\t** Clearing buffer \n");
    }
    // Recorded before the search, which clears the range and destroys the evidence.
    fail(MT_ERR_ADDRESS, badAddr, badRead);
    addressSearch(g, last);
    return MT_ERR_ADDRESS;
}

// Tests address lines with at most 30 words a pass instead of a full range. Bits 0 and 1 of mask
// are dropped because the accesses are whole words; with no bit left the result is 0. base should
// have the masked bits clear, so that adding an offset changes just the intended lines.
UINT32 mtQuickAddress(void* base, UINT32 mask) {
    clearResults();
    UINT32 b = addrOf(base);
    UINT32 m = mask & ~3u;
    UINT32 implicated = 0;
    // Each pass: the address of the word for a bit, and the value of a step.
    struct Pass {
        // Differs from pass to pass, so a word left over from an earlier pass cannot be taken for
        // a good one.
        UINT32 seed;
        bool zero;
        bool down;
    } passes[4] = {{0xD1C0ED00, false, false}, {0xD2C0ED00, true, false},
                   {0xD3C0ED00, false, true},  {0xD4C0ED00, true, true}};
    for (const Pass& ps : passes) {
        // One line high, or all masked lines high but one: with mask 0xFC, bit 4 gives offset 0x10
        // or 0xEC.
        auto addr = [&](int bit) { return b + (ps.zero ? (m & ~(1u << bit)) : (1u << bit)); };
        for (int step = 0; step < 32; step++) {
            int bit = ps.down ? 31 - step : step;
            // Step 27 of a downward pass is bit 4, so the third pass writes 0xD3C0ED1B there.
            if (m & (1u << bit)) *wordAt(addr(bit)) = ps.seed + step;
        }
        for (int step = 0; step < 32; step++) {
            int bit = ps.down ? 31 - step : step;
            if ((m & (1u << bit)) && *wordAt(addr(bit)) != ps.seed + step) implicated |= 1u << bit;
        }
    }
    if (!implicated) return 0;
    if (mt_verbose) {
        printf("Addressing error(s) detected\n");
        printf("Implicated address bits are 0x%08x\n", implicated);
    }
    return fail(MT_ERR_ADDRLINE, b, implicated);
}

// Writes each word's index at every multiple of the lowest mask bit, up to the highest bit and all
// below it. Mask 0xF0 gives lo 0x10, hi 0x80, step 4 and limit 64: indexes 0 to 60, offsets 0 to
// 240. Mask 0x90 visits the same words, as bits between the two ends do not matter.
UINT32 mtMaskedAddress(void* base, UINT32 mask) {
    clearResults();
    UINT32 m = mask & ~3u;
    // Without a usable bit the search for hi would never end.
    if (mask < 4 || m == 0) return 0;
    UINT32 lo = m & (~m + 1);
    UINT32 hi = 0x80000000u;
    while (!(m & hi)) hi >>= 1;
    UINT32 step = lo / 4;
    UINT32 span = 2 * hi - 2;
    UINT32 limit = (span - span % lo) / 4 + step;  // word indexes below this
    UINT32 top = limit - step;
    UINT32 b = addrOf(base);
    UINT32 code = 0;
    for (UINT32 k = 0; k < limit; k += step) *wordAt(b + 4 * k) = k;
    for (UINT32 k = 0; k < limit; k += step) {
        UINT32 v = *wordAt(b + 4 * k);
        if (v != k) {
            // The third result is the index expected, not the value read.
            code = fail(MT_ERR_ADDRLINE, b + 4 * k, k);
            break;
        }
    }
    // Runs even after a failure above, with the indexes in reverse order; a failure here replaces
    // the recorded one.
    for (UINT32 k = 0; k < limit; k += step) *wordAt(b + 4 * (top - k)) = k;
    for (UINT32 k = 0; k < limit; k += step) {
        UINT32 v = *wordAt(b + 4 * (top - k));
        if (v != k) {
            code = fail(MT_ERR_ADDRLINE, b + 4 * (top - k), k);
            break;
        }
    }
    return code;
}

// Works on whole 16-byte groups: a length under 16 is raised to 16, and a remainder beyond the
// last full group is not tested.
UINT32 mtBurstPattern(void* base, UINT32 length) {
    clearResults();
    if (length < 16) length = 16;
    UINT32 b = addrOf(base);
    UINT32 code = 0;
    for (UINT32 off = 0; off + 16 <= length; off += 16) {
        VU32* g = wordAt(b + off);
        UINT32 diff = 0;
        for (int half = 0; half < 2; half++) {
            const UINT32* v = mtBurstData + 4 * half;
            // Four words are written before any is read, so the accesses come in runs of four
            // neighbours.
            for (int i = 0; i < 4; i++) g[i] = v[i];
            for (int i = 0; i < 4; i++) diff |= g[i] ^ v[i];
        }
        if (diff) {
            code = fail(MT_ERR_BURST, b + off, diff);
            break;
        }
    }
    if (mtBurstPatternDelay) taskDelay(static_cast<int>(mtBurstPatternDelay));
    return code;
}

// The words depend on their offset alone, not on the address, so a copy of the buffer elsewhere
// passes mtDataCheck as well. Up to three bytes at the end stay unwritten.
void mtDataGen(void* buf, UINT32 length) {
    DataStream s;
    UINT32 b = addrOf(buf);
    for (UINT32 off = 0; off + 4 <= length; off += 4) *wordAt(b + off) = s.next();
}

UINT32 mtDataCheck(void* buf, UINT32 length) {
    clearResults();
    DataStream s;
    UINT32 b = addrOf(buf);
    for (UINT32 off = 0; off + 4 <= length; off += 4) {
        UINT32 want = s.next();
        UINT32 v = *wordAt(b + off);
        if (v != want) {
            // The expected word goes in the fourth result; the third holds the word read.
            mt_results[3] = want;
            return fail(MT_ERR_DATA, b + off, v);
        }
    }
    return 0;
}

// Whole words only: base 0x1000 with length 10 ends at 0x1008 and writes two.
void mtFill(void* base, UINT32 length, UINT32 word) {
    UINT32 b = addrOf(base);
    UINT32 end = (b + length) & ~3u;
    for (UINT32 a = b; a + 4 <= end; a += 4) *wordAt(a) = word;
}

// A pattern word computed from its index alone, so any position can be checked without the ones
// before it. Index 0 gives 0xC735B1A2; index 16 rotates that left by one and XORs 0x10101010,
// giving 0x9E7B7355.
UINT32 mtSeqGen(UINT32 i) {
    UINT32 r = (i >> 4) & 31;
    // A shift by 32 is undefined in C++, so no rotation is a case of its own.
    UINT32 rot = r ? (0xC735B1A2u << r) | (0xC735B1A2u >> (32 - r)) : 0xC735B1A2u;
    return ((i + (i >> 13)) * 0x01010101u) ^ rot;
}

void* mtCompQuad(const void* a, const void* b, UINT32 length) { return compareQuads(a, b, length, 0); }

// every counts bytes here, but words in taskComp; 0 or less never yields.
void* taskCompQuad(const void* a, const void* b, UINT32 length, int every) {
    return compareQuads(a, b, length, every);
}

// Returns the exact differing word in b, or null. Bytes beyond the last whole word are not
// compared.
void* taskComp(const void* a, const void* b, UINT32 length, int every) {
    const volatile UINT32* wa = static_cast<const volatile UINT32*>(a);
    const volatile UINT32* wb = static_cast<const volatile UINT32*>(b);
    UINT32 words = length / 4;
    for (UINT32 i = 0; i < words; i++) {
        if (wa[i] != wb[i]) return const_cast<UINT32*>(wb + i);
        if (every > 0 && (i + 1) % static_cast<UINT32>(every) == 0) taskDelay(0);
    }
    return nullptr;
}

// Copies 64 bytes, loading four words before storing them, so reads and writes alternate in runs
// of four.
void mtCopy64(void* dst, const void* src) {
    volatile UINT32* d = static_cast<volatile UINT32*>(dst);
    const volatile UINT32* s = static_cast<const volatile UINT32*>(src);
    for (int i = 0; i < 16; i += 4) {
        UINT32 w0 = s[i], w1 = s[i + 1], w2 = s[i + 2], w3 = s[i + 3];
        d[i] = w0;
        d[i + 1] = w1;
        d[i + 2] = w2;
        d[i + 3] = w3;
    }
}

// Returning the old state lets a caller silence a test and restore the setting afterwards.
UINT32 mtVerbose(UINT32 state) {
    UINT32 old = mt_verbose;
    mt_verbose = state;
    return old;
}

void mtInit(void) { clearResults(); }

UINT32 mtBurstAccess(void*, UINT32) {
    clearResults();
    return 0;
}

UINT32 mtBurstAddress(void*, UINT32) {
    clearResults();
    return 0;
}

int mtPciSelect(int) { return 0; }

int memTestHelp(void) {
    static const char* const lines[] = {
        "** Memory Test Suite **",
        "conventions:",
        " #leaves : number of leaves in multi-leaved memory. 0=linear",
        " leaf-width : width in longworkds of a memory leaf",
        " leaf# : which leaf to test 1=first leaf",
        " length is in bytes",
        "mtSize( base, maximum-size )",
        "mtSimpleAccess( base, #leaves, leaf-width, leaf# )",
        "mtBurstAccess( base, length )",
        "mtBitwalk( base, #leaves, leaf-width",
        "mtPattern( base, length, #leaves, leaf-width, leaf#)",
        "mtAddress( base, length, #leaves, leaf-width, leaf#)",
        "mtFill( base, length, longword-data)",
        "mtBurstAddress( base, length )",
        "mtQuickAddress( base, mask ) - mask is the bits to test",
        "mtVerbose( state ) - returns old state, sets print/noprint",
        "mtPciSelect( busnum 0=primary else secondary )",
        "use mtBurst and mtBurstAddress to quickly test large memory\n",
    };
    // The last entry carries a newline of its own, so the help ends with a blank line.
    for (const char* l : lines) printf("%s\n", l);
    return 0;
}

}  // extern "C"
