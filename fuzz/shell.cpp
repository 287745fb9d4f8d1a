// The shell's command line: every line goes through the shell's own entry
// (redirection, parse, evaluation) over a symbol table of harmless
// routines and variables. The shell calls any address and reads or writes
// any word it is told to, as an operator's shell must; a line is run only
// when a parse of its statements (by the same parser) shows no call of
// anything but a routine of the table and no access through a pointer.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "platform/shell/shellpriv.h"
#include "support/fuzzBoard.h"

namespace fzcopy {
#include "platform/shell/shellInterp.cpp"

// True when every statement up to the first error calls only routines of
// the table and reaches memory only through named variables.
bool safeNode(const Parser& ps, int idx) {
    if (idx < 0) return true;
    const Node& n = ps.nodes[idx];
    switch (n.kind) {
        case NK_DEREF:
        case NK_ADDR: return false;
        case NK_CALL: {
            const Node& f = ps.nodes[n.a];
            if (f.kind != NK_NAME || !f.known || (f.symType & ~N_EXT) != N_TEXT) return false;
            for (int k = 0; k < n.nargs; k++)
                if (!safeNode(ps, n.args[k])) return false;
            return true;
        }
        case NK_UNARY: return safeNode(ps, n.a);
        case NK_BINARY:
        case NK_ASSIGN: return safeNode(ps, n.a) && safeNode(ps, n.b);
        default: return true;
    }
}

bool safeLine(const char* line) {
    static Parser ps;
    memset(&ps, 0, sizeof ps);
    ps.outFd = -1;
    ps.src = ps.p = line;
    next(ps);
    while (ps.tok.kind != TK_END && !ps.error) {
        ps.nnodes = 0;
        if (isOp(ps, ';')) {
            next(ps);
            continue;
        }
        int root = parseStatement(ps);
        if (ps.error || root < 0) return true;  // nothing from here on runs
        resolve(ps, root);
        if (!safeNode(ps, root)) return false;
    }
    return true;
}
}  // namespace fzcopy

extern "C" {
int fzVar = 5;
char fzText[64] = "text";
int fzSum(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j) {
    // wraps as the board's processor does, whatever the shell passes
    return (int)((unsigned)a + (unsigned)b + (unsigned)c + (unsigned)d + (unsigned)e + (unsigned)f + (unsigned)g +
                 (unsigned)h + (unsigned)i + (unsigned)j);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::nvfsUp();
        sysSymTbl = symTblCreate(8, TRUE, nullptr);
        symAdd(sysSymTbl, "fzVar", (char*)&fzVar, N_DATA | N_EXT, 0);
        symAdd(sysSymTbl, "fzText", fzText, N_DATA | N_EXT, 0);
        symAdd(sysSymTbl, "fzSum", (char*)fzSum, N_TEXT | N_EXT, 0);
    }
    std::string line = fuzz::text(data, size, MAX_SHELL_LINE);
    // Lines with redirections are left out: what the shell runs once it has
    // cut them off is not the text checked here.
    if (line.find_first_of("<>") != std::string::npos) return 0;
    if (!fzcopy::safeLine(line.c_str())) return 0;
    execute(line.c_str());
    return 0;
}
