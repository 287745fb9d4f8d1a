// The shell's interpreter: parses a line of C-like expressions over the
// system symbol table into a small tree, checks every name, then evaluates
// it, calling functions with the 32-bit rule int f(int x 10), and prints the
// result ("value = %d = 0x%x ...", or "name = 0x...: value = ..." for a
// variable).
//
// Grammar, lowest precedence first (all arithmetic is 32-bit int):
//   line      := stmt { ';' stmt }
//   stmt      := <empty> | command | expr
//   command   := name [ arg { ',' arg } ]      name a function (or unknown)
//   expr      := unary '=' expr | or
//   or .. mul := the C binary operators || && | ^ & == != < > <= >= << >> + - * / %
//   unary     := ('-' | '+' | '~' | '!' | '*' | '&') unary | postfix
//   postfix   := primary { '(' [ expr { ',' expr } ] ')' }
//   primary   := number | 'c' | "string" | name | '(' expr ')'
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

namespace {

enum TokKind { TK_END, TK_NUM, TK_STR, TK_IDENT, TK_OP };

// Operators of two characters; single characters stand for themselves.
enum { OP_SHL = 256, OP_SHR, OP_LE, OP_GE, OP_EQ, OP_NE, OP_ANDAND, OP_OROR };

struct Token {
    TokKind kind;
    int num;      // TK_NUM
    int off;      // TK_STR, TK_IDENT: offset of the text in Parser::text
    int len;      // TK_STR: length (may hold NULs)
    int op;       // TK_OP
};

enum NodeKind { NK_NUM, NK_STR, NK_NAME, NK_UNARY, NK_BINARY, NK_ASSIGN, NK_CALL, NK_ADDR, NK_DEREF };

// The pool serves one statement at a time, because interpret sets nnodes back to 0 before parsing
// each one. A long line of short statements therefore does not run into this limit.
constexpr int MAX_NODES = 160;
constexpr int MAX_DEPTH = 48;  // nesting of parentheses and unary operators

// Nodes refer to each other by index into Parser::nodes, with -1 for an absent operand. Names and
// strings are offsets into Parser::text, so that buffer must keep its contents until the statement
// has been evaluated.
struct Node {
    NodeKind kind;
    int op;
    int value;  // NK_NUM
    int off, len;  // NK_STR, NK_NAME text
    int a, b;   // operands; NK_CALL: a the function
    int args[MAX_SHELL_ARGS];
    int nargs;
    // NK_NAME, once resolved
    bool known;
    char* symValue;
    SYM_TYPE symType;
};

struct Parser {
    Parser* nextLive;  // parsers in use, kept reachable (a restart drops one)
    int outFd;         // where value lines go
    const char* src;
    const char* p;
    Token tok;
    Node nodes[MAX_NODES];
    int nnodes;
    // Fills up over the whole line, since textLen is not reset between statements. Each entry
    // costs its length plus one byte for the terminator.
    char text[MAX_SHELL_LINE * 2];  // names and decoded strings, NUL-terminated
    int textLen;
    int depth;                     // nesting of the parse, bounded
    const char* error;             // first error: a message
    char errorName[MAX_SYS_SYM_LEN + 1];
};

void fail(Parser& ps, const char* msg, const char* name = nullptr) {
    // The first message wins. Callers unwinding after a failure may call this again, and the more
    // general message they carry must not hide the cause. The message pointer is stored as it is,
    // so it has to outlive the parser, while the name is copied.
    if (ps.error) return;
    ps.error = msg;
    snprintf(ps.errorName, sizeof ps.errorName, "%s", name ? name : "");
}

// Formatted output on a descriptor (the shell's own lines).
void outf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void outf(int fd, const char* fmt, ...) {
    char buf[MAX_SHELL_LINE + 64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer.
    // Clamping it keeps the write within the bytes that were really stored.
    if (n > (int)sizeof buf - 1) n = (int)sizeof buf - 1;
    if (n > 0) pf_write(fd, buf, (size_t)n);
}

Parser* liveParsers = nullptr;

// ---- lexer -----------------------------------------------------------------

int addText(Parser& ps, const char* s, int n) {
    // The extra byte is for the terminator. The 0 returned on failure is also a valid offset, so
    // callers find out about an overflow through ps.error and not through the result.
    if (ps.textLen + n + 1 > (int)sizeof ps.text) {
        fail(ps, "line too long");
        return 0;
    }
    int off = ps.textLen;
    memcpy(ps.text + off, s, (size_t)n);
    ps.text[off + n] = '\0';
    ps.textLen += n + 1;
    return off;
}

// One character of a character or string constant, escapes decoded.
bool lexChar(Parser& ps, char* out) {
    // Works on a local pointer and moves ps.p only on success. The end of the line counts as a
    // failure, which is how unterminated constants are detected.
    const char* p = ps.p;
    if (*p == '\0') return false;
    if (*p != '\\') {
        *out = *p;
        ps.p = p + 1;
        return true;
    }
    p++;
    switch (*p) {
        case 'n': *out = '\n'; break;
        case 't': *out = '\t'; break;
        case 'r': *out = '\r'; break;
        case 'b': *out = '\b'; break;
        case 'f': *out = '\f'; break;
        case 'v': *out = '\v'; break;
        case 'a': *out = '\a'; break;
        case 'e': *out = 27; break;
        case '\\': case '\'': case '"': case '?': *out = *p; break;
        case 'x': {
            int v = 0, n = 0;
            // Takes at most two digits, so \x414 is the character 0x41 followed by an ordinary
            // '4'. With no digit at all the escape is refused.
            while (n < 2 && isxdigit((unsigned char)p[1])) {
                p++;
                v = v * 16 + (isdigit((unsigned char)*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
                n++;
            }
            if (n == 0) return false;
            *out = (char)v;
            break;
        }
        default:
            if (*p >= '0' && *p <= '7') {
                // Up to three octal digits: \101 goes 1, then 1*8+0 = 8, then 8*8+1 = 65, which is
                // 'A'.
                int v = *p - '0', n = 1;
                while (n < 3 && p[1] >= '0' && p[1] <= '7') v = v * 8 + (*++p - '0'), n++;
                *out = (char)v;
                break;
            }
            return false;
    }
    ps.p = p + 1;
    return true;
}

// Reads one token ahead into ps.tok. A lexical error also yields TK_END, which stops the parser's
// loops without special cases, so only ps.error tells a bad token from the real end of the line.
void next(Parser& ps) {
    while (*ps.p == ' ' || *ps.p == '\t') ps.p++;
    Token& t = ps.tok;
    t = Token{};
    const char* p = ps.p;
    if (*p == '\0') {
        t.kind = TK_END;
        return;
    }
    if (isdigit((unsigned char)*p)) {
        char* end;
        unsigned long long v;
        // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // would make a good number look too large.
        errno = 0;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            v = isxdigit((unsigned char)p[2]) ? strtoull(p + 2, &end, 16) : (end = (char*)p + 1, 0);
        else if (p[0] == '0')
            v = strtoull(p, &end, 8);
        else
            v = strtoull(p, &end, 10);
        // A number must not run straight into a letter, digit or underscore. This refuses 12ab,
        // and also 08, where the octal conversion stops at the 8. A bare 0x ends up here too,
        // because end was left pointing at the x.
        if (isalnum((unsigned char)*end) || *end == '_' || errno == ERANGE) {
            fail(ps, "syntax error");
            t.kind = TK_END;
            return;
        }
        t.kind = TK_NUM;
        t.num = (int)(unsigned)v;  // wraps to 32 bits as C does
        ps.p = end;
        return;
    }
    if (isalpha((unsigned char)*p) || *p == '_') {
        const char* s = p;
        while (isalnum((unsigned char)*p) || *p == '_') p++;
        if (p - s > MAX_SYS_SYM_LEN) {
            fail(ps, "syntax error");
            t.kind = TK_END;
            return;
        }
        t.kind = TK_IDENT;
        t.off = addText(ps, s, (int)(p - s));
        ps.p = p;
        return;
    }
    if (*p == '\'') {
        ps.p = p + 1;
        char c;
        // The empty constant is tested first, since lexChar would accept the closing quote as an
        // ordinary character. An escaped quote starts with a backslash and so passes this test.
        if (*ps.p == '\'' || !lexChar(ps, &c) || *ps.p != '\'') {
            fail(ps, "syntax error");
            t.kind = TK_END;
            return;
        }
        ps.p++;
        t.kind = TK_NUM;
        // Going through unsigned char keeps the value in 0..255, so '\xff' is 255 and not -1 where
        // char is signed.
        t.num = (unsigned char)c;
        return;
    }
    if (*p == '"') {
        ps.p = p + 1;
        char buf[MAX_SHELL_LINE];
        int n = 0;
        while (*ps.p != '"') {
            char c;
            // Reaching the end of the line before the closing quote makes lexChar fail, so the
            // loop needs no end test of its own.
            if (!lexChar(ps, &c) || n + 1 >= (int)sizeof buf) {
                fail(ps, "syntax error");
                t.kind = TK_END;
                return;
            }
            buf[n++] = c;
        }
        ps.p++;
        t.kind = TK_STR;
        t.off = addText(ps, buf, n);
        t.len = n;
        return;
    }
    static const struct {
        char s[3];
        int op;
    } two[] = {{"<<", OP_SHL}, {">>", OP_SHR}, {"<=", OP_LE}, {">=", OP_GE},
               {"==", OP_EQ},  {"!=", OP_NE},  {"&&", OP_ANDAND}, {"||", OP_OROR}};
    // Pairs are tried before single characters. Otherwise <= would be read as < followed by =, and
    // the parser would take it for a comparison and an assignment.
    for (const auto& o : two) {
        if (p[0] == o.s[0] && p[1] == o.s[1]) {
            t.kind = TK_OP;
            t.op = o.op;
            ps.p = p + 2;
            return;
        }
    }
    if (strchr("+-*/%&|^~!<>=(),;", *p)) {
        t.kind = TK_OP;
        t.op = *p;
        ps.p = p + 1;
        return;
    }
    fail(ps, "syntax error");
    t.kind = TK_END;
}

bool isOp(const Parser& ps, int op) { return ps.tok.kind == TK_OP && ps.tok.op == op; }

// ---- parser ----------------------------------------------------------------

int newNode(Parser& ps, NodeKind kind) {
    if (ps.nnodes >= MAX_NODES) {
        fail(ps, "expression too complex");
        return -1;
    }
    Node& n = ps.nodes[ps.nnodes];
    // The slot may hold a node from an earlier statement or raw malloc memory, so it is cleared in
    // full. The operands then become -1, because 0 is the index of a real node.
    n = Node{};
    n.kind = kind;
    n.a = n.b = -1;
    return ps.nnodes++;
}

int parseExpr(Parser& ps);
int parseAssign(Parser& ps);

// Collects arguments into the call node. With close set to ')' the list may be empty and the
// parenthesis is consumed. With close 0, the command form, parsing stops after the last argument
// and leaves the next token for interpret, which rejects `f 1 2` because the 2 is neither ';' nor
// the end.
int parseArgs(Parser& ps, int call, int close) {
    Node* n = &ps.nodes[call];
    if (close && isOp(ps, close)) {
        next(ps);
        return call;
    }
    for (;;) {
        int arg = parseExpr(ps);
        if (arg < 0) return -1;
        n = &ps.nodes[call];
        if (n->nargs == MAX_SHELL_ARGS) {
            fail(ps, "too many arguments");
            return -1;
        }
        n->args[n->nargs++] = arg;
        if (isOp(ps, ',')) {
            next(ps);
            continue;
        }
        if (close) {
            if (!isOp(ps, close)) {
                fail(ps, "syntax error");
                return -1;
            }
            next(ps);
        }
        return call;
    }
}

int parsePrimary(Parser& ps) {
    // A copy is needed because next overwrites ps.tok before the token's fields have all been
    // used.
    Token t = ps.tok;
    int n = -1;
    switch (t.kind) {
        case TK_NUM:
            n = newNode(ps, NK_NUM);
            if (n >= 0) ps.nodes[n].value = t.num;
            next(ps);
            return n;
        case TK_STR:
            n = newNode(ps, NK_STR);
            if (n >= 0) ps.nodes[n].off = t.off, ps.nodes[n].len = t.len;
            next(ps);
            return n;
        case TK_IDENT:
            n = newNode(ps, NK_NAME);
            if (n >= 0) ps.nodes[n].off = t.off;
            next(ps);
            return n;
        case TK_OP:
            if (t.op == '(') {
                next(ps);
                n = parseExpr(ps);
                if (n < 0) return -1;
                if (!isOp(ps, ')')) {
                    fail(ps, "syntax error");
                    return -1;
                }
                next(ps);
                return n;
            }
            [[fallthrough]];
        default:
            fail(ps, "syntax error");
            return -1;
    }
}

int parsePostfix(Parser& ps) {
    int n = parsePrimary(ps);
    // Looping lets the result of one call be the function of the next, as in f(1)(2). The callee
    // may be any primary, including a number or a parenthesised expression.
    while (n >= 0 && isOp(ps, '(')) {
        next(ps);
        int call = newNode(ps, NK_CALL);
        if (call < 0) return -1;
        ps.nodes[call].a = n;
        n = parseArgs(ps, call, ')');
    }
    return n;
}

int parseUnary(Parser& ps) {
    if (ps.tok.kind == TK_OP) {
        int op = ps.tok.op;
        if (op == '-' || op == '+' || op == '~' || op == '!' || op == '*' || op == '&') {
            next(ps);
            // Shares its counter with parseExpr, so any mix of unary operators, parentheses,
            // arguments and assignments counts toward the same bound on recursion.
            if (++ps.depth > MAX_DEPTH) {
                fail(ps, "expression too complex");
                return -1;
            }
            int a = parseUnary(ps);
            ps.depth--;
            if (a < 0) return -1;
            int n = newNode(ps, op == '*' ? NK_DEREF : op == '&' ? NK_ADDR : NK_UNARY);
            if (n < 0) return -1;
            ps.nodes[n].op = op;
            ps.nodes[n].a = a;
            return n;
        }
    }
    return parsePostfix(ps);
}

// Binary levels, loosest first.
const int kLevels[][5] = {
    {OP_OROR}, {OP_ANDAND}, {'|'}, {'^'}, {'&'}, {OP_EQ, OP_NE},
    {'<', '>', OP_LE, OP_GE}, {OP_SHL, OP_SHR}, {'+', '-'}, {'*', '/', '%'},
};
constexpr int kNumLevels = (int)(sizeof kLevels / sizeof kLevels[0]);

// Each level parses its operands one level tighter and joins them in a loop, which makes the
// operators group to the left. For 10 - 4 - 3 the first pass builds 10 - 4, which becomes the left
// operand of - 3, giving 3.
int parseBinary(Parser& ps, int level) {
    if (level == kNumLevels) return parseUnary(ps);
    int left = parseBinary(ps, level + 1);
    while (left >= 0 && ps.tok.kind == TK_OP) {
        int op = ps.tok.op;
        bool here = false;
        // Zeros are the padding of the shorter rows in kLevels and must not count as operators. An
        // operator that is not in this row stays in ps.tok for a looser level to pick up.
        for (int o : kLevels[level]) here = here || (o != 0 && o == op);
        if (!here) break;
        next(ps);
        int right = parseBinary(ps, level + 1);
        if (right < 0) return -1;
        int n = newNode(ps, NK_BINARY);
        if (n < 0) return -1;
        ps.nodes[n].op = op;
        ps.nodes[n].a = left;
        ps.nodes[n].b = right;
        left = n;
    }
    return left;
}

int parseExpr(Parser& ps) {
    if (++ps.depth > MAX_DEPTH) {
        fail(ps, "expression too complex");
        return -1;
    }
    int n = parseAssign(ps);
    ps.depth--;
    return n;
}

// The right side goes back through parseExpr, so a = b = 3 groups as a = (b = 3). The left side
// may be any expression at this point. Something like 1 + 2 = 3 parses and is refused later by
// lvalue.
int parseAssign(Parser& ps) {
    int left = parseBinary(ps, 0);
    if (left >= 0 && isOp(ps, '=')) {
        next(ps);
        int right = parseExpr(ps);
        if (right < 0) return -1;
        int n = newNode(ps, NK_ASSIGN);
        if (n < 0) return -1;
        ps.nodes[n].a = left;
        ps.nodes[n].b = right;
        return n;
    }
    return left;
}

// ---- names -----------------------------------------------------------------

const char* nameOf(Parser& ps, const Node& n) { return ps.text + n.off; }

void resolve(Parser& ps, int idx) {
    if (idx < 0) return;
    Node& n = ps.nodes[idx];
    if (n.kind == NK_NAME) {
        // Without a symbol table each name simply stays unknown, and checkNames reports it unless
        // it is being assigned to.
        n.known = sysSymTbl && symFindByName(sysSymTbl, nameOf(ps, n), &n.symValue, &n.symType) == OK;
        return;
    }
    resolve(ps, n.a);
    resolve(ps, n.b);
    if (n.kind == NK_CALL)
        for (int k = 0; k < n.nargs; k++) resolve(ps, n.args[k]);
}

// N_EXT is masked off so that local and external symbols are treated alike.
bool isTextName(const Node& n) { return n.kind == NK_NAME && n.known && (n.symType & ~N_EXT) == N_TEXT; }
bool isDataName(const Node& n) {
    if (n.kind != NK_NAME || !n.known) return false;
    int t = n.symType & ~N_EXT;
    return t == N_DATA || t == N_BSS || t == N_COMM;
}

// Every name must be known, except a plain name that is assigned to.
void checkNames(Parser& ps, int idx, bool assignTarget) {
    if (idx < 0 || ps.error) return;
    Node& n = ps.nodes[idx];
    if (n.kind == NK_NAME) {
        if (!n.known && !assignTarget) fail(ps, "undefined symbol", nameOf(ps, n));
        return;
    }
    if (n.kind == NK_ASSIGN) {
        // The permission covers just the direct left operand. In *p = 1 that operand is a
        // dereference, so the recursion passes false for p, which must already exist.
        checkNames(ps, n.a, true);
        checkNames(ps, n.b, false);
        return;
    }
    checkNames(ps, n.a, false);
    checkNames(ps, n.b, false);
    if (n.kind == NK_CALL)
        for (int k = 0; k < n.nargs; k++) checkNames(ps, n.args[k], false);
}

// A statement that begins with a function's (or an unknown) name followed by
// the start of an argument is a command: `d 0x1000, 4`.
bool startsArg(const Parser& ps) {
    const Token& t = ps.tok;
    if (t.kind == TK_NUM || t.kind == TK_STR || t.kind == TK_IDENT) return true;
    // The bound keeps two-character operators away from strchr, which converts its argument to
    // char: OP_SHL is 256, would become 0 and would match the string's terminator. '+' and '(' are
    // not in the set, so `f + 1` and `f (1)` are parsed as expressions, while `f -1` calls f with
    // -1.
    return t.kind == TK_OP && t.op < 256 && strchr("-~!*&", t.op) != nullptr;
}

int parseStatement(Parser& ps) {
    if (ps.tok.kind == TK_IDENT) {
        // Saved so that the statement can be parsed again if it turns out not to be a command. The
        // text length is taken after the name itself was stored, so the offset in saveTok stays
        // valid after the rewind.
        const char* save = ps.p;
        Token saveTok = ps.tok;
        int saveText = ps.textLen;
        int name = newNode(ps, NK_NAME);
        if (name < 0) return -1;
        ps.nodes[name].off = ps.tok.off;
        resolve(ps, name);
        next(ps);
        Node& nn = ps.nodes[name];
        // An unknown name counts as callable, so a mistyped command with arguments becomes a call
        // and checkNames can report the undefined symbol by name. An assignment such as x = 5 to a
        // new x is not caught here, because '=' does not start an argument.
        bool callable = isTextName(nn) || !nn.known;
        if (callable && (ps.tok.kind == TK_END || isOp(ps, ';') || startsArg(ps))) {
            int call = newNode(ps, NK_CALL);
            if (call < 0) return -1;
            ps.nodes[call].a = name;
            if (ps.tok.kind == TK_END || isOp(ps, ';')) return call;
            return parseArgs(ps, call, 0);
        }
        // An ordinary expression: parse it again from its start.
        ps.nnodes = name;
        ps.p = save;
        ps.tok = saveTok;
        ps.textLen = saveText;
    }
    return parseExpr(ps);
}

// ---- evaluation ------------------------------------------------------------

struct Eval {
    Parser& ps;
    // The errno handed to the next call and replaced by what that call leaves, so functions called
    // from the shell see it carried from one to the other.
    int errnoIn;
    bool failed = false;
};

void evalFail(Eval& ev, const char* msg) {
    // Evaluation errors are printed at once and do not set ps.error. That is how interpret knows
    // not to report them a second time.
    if (!ev.failed) outf(STD_ERR, "%s\n", msg);
    ev.failed = true;
}

int rvalue(Eval& ev, int idx);

// The address a node names (variables, *p); creates an unknown variable
// when create is set.
int* lvalue(Eval& ev, int idx, bool create) {
    Node& n = ev.ps.nodes[idx];
    if (n.kind == NK_NAME) {
        if (!n.known && create) {
            // Comes from the arena and not from the parser, because the symbol table keeps this
            // address after the parser has been freed.
            char* mem = shellp::arenaAlloc(sizeof(int));
            if (!mem || !sysSymTbl ||
                symAdd(sysSymTbl, nameOf(ev.ps, n), mem, N_BSS | N_EXT, 0) != OK) {
                evalFail(ev, "can't add new symbol");
                return nullptr;
            }
            outf(ev.ps.outFd, "new symbol \"%s\" added to symbol table.\n", nameOf(ev.ps, n));
            // The node is updated along with the table, so that the address returned below is
            // found and runStatement can print the new variable's name and address.
            n.known = true;
            n.symValue = mem;
            n.symType = N_BSS | N_EXT;
        }
        if (isDataName(n)) return reinterpret_cast<int*>(n.symValue);
    } else if (n.kind == NK_DEREF) {
        int addr = rvalue(ev, n.a);
        if (ev.failed) return nullptr;
        return reinterpret_cast<int*>((intptr_t)addr);
    }
    evalFail(ev, "not an lvalue");
    return nullptr;
}

int binary(Eval& ev, int op, int x, int y) {
    // Sums, differences, products and left shifts are done unsigned, where overflow wraps instead
    // of being undefined: 2147483647 + 1 gives -2147483648.
    unsigned ux = (unsigned)x, uy = (unsigned)y;
    switch (op) {
        case '+': return (int)(ux + uy);
        case '-': return (int)(ux - uy);
        case '*': return (int)(ux * uy);
        case '/':
        case '%':
            if (y == 0) {
                evalFail(ev, "division by zero");
                return 0;
            }
            // The true quotient, 2147483648, does not fit in an int, and the division would be
            // undefined and traps on some processors. The wrapped quotient is x itself and the
            // remainder is 0.
            if (x == INT32_MIN && y == -1) return op == '/' ? x : 0;
            return op == '/' ? x / y : x % y;
        case '|': return x | y;
        case '^': return x ^ y;
        case '&': return x & y;
        case OP_EQ: return x == y;
        case OP_NE: return x != y;
        case '<': return x < y;
        case '>': return x > y;
        case OP_LE: return x <= y;
        case OP_GE: return x >= y;
        // The count is taken modulo 32, since shifting by the full width or more is undefined. 1
        // << 33 therefore gives 2.
        case OP_SHL: return (int)(ux << (uy & 31));
        case OP_SHR: return x >> (uy & 31);
    }
    return 0;
}

int rvalue(Eval& ev, int idx) {
    // Once something has failed, the remaining operands yield 0 without being evaluated, so no
    // further function is called and no memory is read or written.
    if (ev.failed) return 0;
    Node& n = ev.ps.nodes[idx];
    switch (n.kind) {
        case NK_NUM: return n.value;
        case NK_STR: {
            // A called function may keep the pointer, so the string is copied out of the parser's
            // buffer, which is freed at the end of the line. The extra byte carries over the
            // terminator that addText stored.
            char* s = shellp::arenaAlloc((size_t)n.len + 1);
            if (!s) {
                evalFail(ev, "out of memory");
                return 0;
            }
            memcpy(s, ev.ps.text + n.off, (size_t)n.len + 1);
            return (int)(intptr_t)s;
        }
        case NK_NAME:
            if ((n.symType & ~N_EXT) == N_TEXT || (n.symType & ~N_EXT) == N_ABS)
                return (int)(intptr_t)n.symValue;
            // An object wider than a word (an array, a structure) stands
            // for its address, as in C: d of an array shows the array.
            if (symStandaloneSize(nameOf(ev.ps, n), n.symValue) > sizeof(int)) return (int)(intptr_t)n.symValue;
            return *reinterpret_cast<int*>(n.symValue);
        case NK_ADDR: {
            Node& a = ev.ps.nodes[n.a];
            // A function's plain value is already its address, so & changes nothing. Data names go
            // on to lvalue, which returns the address without loading the contents.
            if (a.kind == NK_NAME && !isDataName(a)) return rvalue(ev, n.a);  // &function
            int* p = lvalue(ev, n.a, false);
            return (int)(intptr_t)p;
        }
        case NK_DEREF: {
            int* p = lvalue(ev, idx, false);
            return ev.failed ? 0 : *p;
        }
        case NK_UNARY: {
            int v = rvalue(ev, n.a);
            switch (n.op) {
                case '-': return (int)(0u - (unsigned)v);
                case '~': return ~v;
                case '!': return !v;
                default: return v;
            }
        }
        case NK_BINARY: {
            int x = rvalue(ev, n.a);
            // The right operand is skipped when the left one decides the result, so a function
            // call inside it does not happen. This is why these two operators are handled here and
            // not in binary, which receives both values.
            if (n.op == OP_ANDAND) return x && rvalue(ev, n.b);
            if (n.op == OP_OROR) return x || rvalue(ev, n.b);
            int y = rvalue(ev, n.b);
            return ev.failed ? 0 : binary(ev, n.op, x, y);
        }
        case NK_ASSIGN: {
            // The target is settled, and an unknown variable created, before the right side runs.
            // The store waits until both sides have succeeded.
            int* p = lvalue(ev, n.a, true);
            int v = rvalue(ev, n.b);
            if (ev.failed) return 0;
            *p = v;
            return v;
        }
        case NK_CALL: {
            int fn = rvalue(ev, n.a);
            // Unused places stay 0, so the full array can be passed whatever number of arguments
            // was typed.
            int a[MAX_SHELL_ARGS] = {};
            for (int k = 0; k < n.nargs; k++) a[k] = rvalue(ev, n.args[k]);
            if (ev.failed) return 0;
            if (fn == 0) {
                evalFail(ev, "call of address 0");
                return 0;
            }
            const Node& f = ev.ps.nodes[n.a];
            errno = ev.errnoIn;
            int r = shellp::callNoted(reinterpret_cast<shellp::ShellFunc>((intptr_t)fn), a,
                              f.kind == NK_NAME ? nameOf(ev.ps, f) : "");
            // Must be saved before the flushes below, whose own output could change errno.
            ev.errnoIn = errno;
            // What the call printed comes before the value line, and goes
            // where its standard output pointed.
            pf_fflush(pf_stdout);
            pf_fflush(pf_stderr);
            return r;
        }
    }
    return 0;
}

// " %d = 0x%x", the character when printable and the symbol the value points
// into when one lies just below it.
void printValue(int fd, const char* prefix, int v) {
    char line[MAX_SYS_SYM_LEN * 2 + 128];
    int n = snprintf(line, sizeof line, "%svalue = %d = 0x%x", prefix, v, (unsigned)v);
    // The range test comes first because isprint is defined just for unsigned char values and EOF.
    // A value of 65 adds " = 'A'" to the line.
    if (v > 0 && v < 0x7f && isprint(v)) n += snprintf(line + n, sizeof line - (size_t)n, " = '%c'", v);
    char name[MAX_SYS_SYM_LEN + 1];
    int symVal;
    SYM_TYPE type;
    if (v != 0 && sysSymTbl && symFindByValue(sysSymTbl, (UINT)v, name, &symVal, &type) == OK) {
        // The difference is unsigned, so a symbol above the value would give a huge offset and be
        // left out. With a symbol at 0x2000, the value 0x2010 prints the name followed by + 0x10.
        unsigned off = (unsigned)v - (unsigned)symVal;
        if (off == 0)
            n += snprintf(line + n, sizeof line - (size_t)n, " = %s", name);
        else if (off < 0x1000)
            n += snprintf(line + n, sizeof line - (size_t)n, " = %s + 0x%x", name, off);
    }
    outf(fd, "%s\n", line);
}

// Runs one statement; false after an error.
bool runStatement(Parser& ps, int root, int* errnoInOut) {
    // Names are looked up just before each statement runs, so in `x = 1; x + 1` the second
    // statement finds the variable the first one created. The whole tree is checked before
    // evaluation starts, so an unknown name stops the statement before any of its calls are made.
    resolve(ps, root);
    checkNames(ps, root, false);
    if (ps.error) return false;
    Eval ev{ps, *errnoInOut};
    int v = rvalue(ev, root);
    *errnoInOut = ev.errnoIn;
    if (ev.failed) return false;
    const Node& n = ps.nodes[root];
    // Chosen after evaluation, when a newly created target is already marked as known. A bare
    // variable or an assignment to one gets the prefix. Forms such as x + 1 or *p = 1 print the
    // value alone.
    const Node* var = isDataName(n) ? &n
                      : (n.kind == NK_ASSIGN && isDataName(ps.nodes[n.a])) ? &ps.nodes[n.a]
                                                                            : nullptr;
    char prefix[MAX_SYS_SYM_LEN + 32] = "";
    if (var) snprintf(prefix, sizeof prefix, "%s = 0x%x: ", nameOf(ps, *var), (unsigned)(uintptr_t)var->symValue);
    printValue(ps.outFd, prefix, v);
    return true;
}

void reportError(Parser& ps) {
    if (!ps.error) ps.error = "syntax error";
    if (ps.errorName[0])
        outf(STD_ERR, "%s: %s\n", ps.error, ps.errorName);
    else
        outf(STD_ERR, "%s\n", ps.error);
}

}  // namespace

namespace shellp {

// Parses and runs one statement at a time, and returns 0 if all succeed or -1 at the first error.
// Statements before the error have already taken effect and those after it are skipped. The line
// is read in place, so it must stay unchanged while the functions it calls are running.
int interpret(const char* line, int* errnoInOut, int outFd) {
    auto* ps = static_cast<Parser*>(malloc(sizeof(Parser)));
    if (!ps) {
        outf(STD_ERR, "out of memory\n");
        return -1;
    }
    ps->nextLive = liveParsers;
    liveParsers = ps;
    ps->outFd = outFd;
    ps->src = ps->p = line;
    ps->textLen = 0;
    ps->error = nullptr;
    ps->errorName[0] = '\0';
    ps->depth = 0;
    int rc = 0;
    next(*ps);
    // The error test is needed because a bad first token also reads as TK_END. Without it the loop
    // would end quietly and return 0.
    while (ps->tok.kind != TK_END || ps->error) {
        ps->nnodes = 0;
        if (isOp(*ps, ';')) {
            next(*ps);
            continue;
        }
        int root = ps->error ? -1 : parseStatement(*ps);
        if (root >= 0 && !ps->error && ps->tok.kind != TK_END && !isOp(*ps, ';'))
            fail(*ps, "syntax error");
        if (ps->error || root < 0) {
            reportError(*ps);
            rc = -1;
            break;
        }
        if (!runStatement(*ps, root, errnoInOut)) {
            if (ps->error) reportError(*ps);
            rc = -1;
            break;
        }
    }
    // The list is searched because this parser need not be at its head: a nested interpret that
    // was abandoned by a restart leaves its own entry in front.
    for (Parser** pp = &liveParsers; *pp; pp = &(*pp)->nextLive) {
        if (*pp == ps) {
            *pp = ps->nextLive;
            break;
        }
    }
    free(ps);
    return rc;
}

}  // namespace shellp
