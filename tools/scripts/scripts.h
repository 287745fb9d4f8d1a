// The SCRIPTS builder: the firmware's SCRIPTS programs are written as C++
// calls, one per instruction, in the 53C8xx instruction encodings, and the
// builder gives the instruction words, the label offsets and the patch
// lists (the words that take the address of an outside symbol, and those
// that take the program's own load address).
//
// A program is built at build time by mkscripts (see bf_scripts in
// tools/CMakeLists.txt), which writes a header with the words, the labels
// and the lists; tests may also build programs directly and load them with
// image().
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts {

enum Phase { PH_DATA_OUT = 0, PH_DATA_IN = 1, PH_COMMAND = 2, PH_STATUS = 3, PH_MSG_OUT = 6, PH_MSG_IN = 7 };

// SET and CLEAR flags.
constexpr uint32_t ATN = 0x008, ACK = 0x040, TARGET = 0x200, CARRY = 0x400;

// Register operators.
enum Op { LOAD = 0, SHL = 1, OR = 2, XOR = 3, AND = 4, SHR = 5, ADD = 6, ADDC = 7 };

// The condition of a transfer-control instruction.
struct Cond {
    uint32_t bits;
};
constexpr uint32_t IF_TRUE = 0x00080000, CMP_DATA = 0x00040000, CMP_PHASE = 0x00020000, WAIT_VALID = 0x00010000,
                   CMP_CARRY = 0x00200000;
inline Cond always() { return {IF_TRUE}; }
// Waits for the target's REQ, then compares the phase.
inline Cond when(Phase p) { return {IF_TRUE | CMP_PHASE | WAIT_VALID | (uint32_t)p << 24}; }
inline Cond whenNot(Phase p) { return {CMP_PHASE | WAIT_VALID | (uint32_t)p << 24}; }
// Compares the phase last latched, without waiting.
inline Cond ifPhase(Phase p) { return {IF_TRUE | CMP_PHASE | (uint32_t)p << 24}; }
inline Cond ifNotPhase(Phase p) { return {CMP_PHASE | (uint32_t)p << 24}; }
// SFBR equals d; with compareBits, only the bits set there are compared.
inline Cond ifData(uint8_t d, uint8_t compareBits = 0xFF) {
    return {IF_TRUE | CMP_DATA | (uint32_t)(uint8_t)~compareBits << 8 | d};
}
inline Cond ifNotData(uint8_t d, uint8_t compareBits = 0xFF) {
    return {CMP_DATA | (uint32_t)(uint8_t)~compareBits << 8 | d};
}
// Target mode: the initiator asserts ATN.
inline Cond ifAtn() { return {IF_TRUE | CMP_PHASE}; }
inline Cond ifNotAtn() { return {CMP_PHASE}; }
inline Cond ifCarry() { return {IF_TRUE | CMP_CARRY}; }
inline Cond ifNotCarry() { return {CMP_CARRY}; }
// Both a phase and a data compare (of the same sense).
inline Cond operator&(Cond a, Cond b) { return {a.bits | b.bits}; }

// An operand address: absolute, an outside symbol (patched when loaded),
// or a label of the program (its offset plus the load address).
struct Addr {
    enum Kind { ABS, SYM, LABEL } kind;
    uint32_t value;
    std::string name;
};
inline Addr abs(uint32_t a) { return {Addr::ABS, a, {}}; }
inline Addr sym(const std::string& name, uint32_t add = 0) { return {Addr::SYM, add, name}; }
inline Addr lab(const std::string& name, uint32_t add = 0) { return {Addr::LABEL, add, name}; }

class Program {
   public:
    std::vector<uint32_t> words;
    std::map<std::string, uint32_t> labels;                // byte offsets
    std::map<std::string, std::vector<uint32_t>> patches;  // symbol -> word indexes
    std::vector<uint32_t> relocs;                          // words that take the load address

    // Marks the next instruction; returns its byte offset.
    uint32_t label(const std::string& name) {
        if (labels.count(name)) throw std::runtime_error("label defined twice: " + name);
        return labels[name] = here();
    }
    uint32_t here() const { return (uint32_t)words.size() * 4; }

    // ---- block moves (initiator or target phases, by SCNTL0 TRG)
    void move(Phase p, uint32_t count, Addr a) { emit(0x08000000u | ph(p) | cnt(count), a); }
    void chmove(Phase p, uint32_t count, Addr a) { emit(ph(p) | cnt(count), a); }
    // Target mode's MOVE and CHMOV swap the opcode bit.
    void tmove(Phase p, uint32_t count, Addr a) { emit(ph(p) | cnt(count), a); }
    void tchmove(Phase p, uint32_t count, Addr a) { emit(0x08000000u | ph(p) | cnt(count), a); }
    // The address word holds the data address.
    void moveInd(Phase p, uint32_t count, Addr a) { emit(0x28000000u | ph(p) | cnt(count), a); }
    // {count, address} at DSA + offset.
    void moveTable(Phase p, int32_t dsaOffset) { emit(0x18000000u | ph(p), abs(off24(dsaOffset))); }
    void tmoveTable(Phase p, int32_t dsaOffset) { emit(0x10000000u | ph(p), abs(off24(dsaOffset))); }

    // ---- I/O (initiator)
    void select(int id, bool atn, Addr alt) { emit(0x40000000u | (atn ? 0x01000000u : 0) | idf(id), alt); }
    // {-, SXFER, id, SCNTL3} at DSA + offset.
    void selectTable(int32_t dsaOffset, bool atn, Addr alt) {
        emit(0x42000000u | (atn ? 0x01000000u : 0) | off24(dsaOffset), alt);
    }
    void waitDisconnect() { emit(0x48000000u, abs(0)); }
    void waitReselect(Addr alt) { emit(0x50000000u, alt); }
    // ---- I/O (target)
    void reselect(int id, Addr alt) { emit(0x40000000u | idf(id), alt); }
    void reselectTable(int32_t dsaOffset, Addr alt) { emit(0x42000000u | off24(dsaOffset), alt); }
    void disconnect() { emit(0x48000000u, abs(0)); }
    void waitSelect(Addr alt) { emit(0x50000000u, alt); }
    void set(uint32_t flags) { emit(0x58000000u | flags, abs(0)); }
    void clear(uint32_t flags) { emit(0x60000000u | flags, abs(0)); }

    // ---- register operations (registers 00h-7Fh)
    // MOVE TO SFBR: SFBR = reg op data (LOAD: SFBR = data; a copy is OR 0)
    void sfbrFrom(int reg, Op op = OR, uint8_t data = 0) { emit(0x70000000u | rop(reg, op, data), abs(0)); }
    // MOVE FROM SFBR: reg = SFBR op data (LOAD: reg = data; a copy is OR 0)
    void regFromSfbr(int reg, Op op = OR, uint8_t data = 0) { emit(0x68000000u | rop(reg, op, data), abs(0)); }
    // reg = reg op data (LOAD: reg = data)
    void regOp(int reg, Op op, uint8_t data) { emit(0x78000000u | rop(reg, op, data), abs(0)); }
    // reg = reg op SFBR
    void regOpSfbr(int reg, Op op) { emit(0x78800000u | rop(reg, op, 0), abs(0)); }

    // ---- transfer control
    void jump(Addr a, Cond c = always()) { emit(0x80000000u | c.bits, a); }
    void call(Addr a, Cond c = always()) { emit(0x88000000u | c.bits, a); }
    // Relative forms: the target is a label, encoded as its distance.
    void jumpRel(const std::string& l, Cond c = always()) { emitRel(0x80800000u | c.bits, l); }
    void callRel(const std::string& l, Cond c = always()) { emitRel(0x88800000u | c.bits, l); }
    void ret(Cond c = always()) { emit(0x90000000u | c.bits, abs(0)); }
    void intr(uint32_t code, Cond c = always()) { emit(0x98000000u | c.bits, abs(code)); }
    void intfly(uint32_t code, Cond c = always()) { emit(0x98100000u | c.bits, abs(code)); }
    void nop() { emit(0x80000000u, abs(0)); }

    // ---- memory
    void load(int reg, int n, Addr a) { emit(0xE1000000u | lsf(reg, n), a); }
    void store(int reg, int n, Addr a) { emit(0xE0000000u | lsf(reg, n), a); }
    void loadRel(int reg, int n, int32_t dsaOffset) { emit(0xF1000000u | lsf(reg, n), abs(off24(dsaOffset))); }
    void storeRel(int reg, int n, int32_t dsaOffset) { emit(0xF0000000u | lsf(reg, n), abs(off24(dsaOffset))); }
    void memMove(uint32_t count, Addr src, Addr dst) {
        emit(0xC0000000u | cnt(count), src);
        operand(dst);
    }
    // A raw instruction (tests of illegal encodings).
    void raw(uint32_t w0, uint32_t w1) { emit(w0, abs(w1)); }

    // Resolves the label references; throws on an unknown label.
    void finish() {
        for (const Fix& f : fixes) {
            auto it = labels.find(f.label);
            if (it == labels.end()) throw std::runtime_error("unknown label: " + f.label);
            if (f.relative) words[f.word] = (it->second - (f.word + 1) * 4) & 0xFFFFFF;
            else words[f.word] = it->second + f.add;
        }
        fixes.clear();
        done = true;
    }

    // The words as loaded at base, with the symbols' values patched in
    // (little-endian words, as the chip reads them, are the caller's to
    // write).
    std::vector<uint32_t> image(uint32_t base, const std::map<std::string, uint32_t>& syms = {}) {
        if (!done) finish();
        std::vector<uint32_t> w = words;
        for (uint32_t i : relocs) w[i] += base;
        for (const auto& p : patches) {
            auto it = syms.find(p.first);
            if (it == syms.end()) throw std::runtime_error("no value for symbol: " + p.first);
            for (uint32_t i : p.second) w[i] += it->second;
        }
        return w;
    }

   private:
    struct Fix {
        uint32_t word;
        std::string label;
        uint32_t add;
        bool relative;
    };
    std::vector<Fix> fixes;
    bool done = false;

    static uint32_t ph(Phase p) { return (uint32_t)p << 24; }
    static uint32_t cnt(uint32_t c) {
        if (c > 0xFFFFFF) throw std::runtime_error("count above 24 bits");
        return c;
    }
    static uint32_t idf(int id) { return (uint32_t)(id & 15) << 16; }
    static uint32_t off24(int32_t o) {
        if (o < -0x800000 || o > 0x7FFFFF) throw std::runtime_error("offset above 24 bits");
        return (uint32_t)o & 0xFFFFFF;
    }
    static uint32_t rop(int reg, Op op, uint8_t data) {
        if (reg < 0 || reg > 0x7F) throw std::runtime_error("register above 7Fh");
        return (uint32_t)op << 24 | (uint32_t)reg << 16 | (uint32_t)data << 8;
    }
    static uint32_t lsf(int reg, int n) {
        if (reg < 0 || reg > 0xFF || n < 1 || n > 4 || (reg & 3) + n > 4)
            throw std::runtime_error("load/store: bad register or count");
        return (uint32_t)reg << 16 | (uint32_t)n;
    }
    void emit(uint32_t w0, const Addr& a) {
        words.push_back(w0);
        operand(a);
    }
    void operand(const Addr& a) {
        uint32_t at = (uint32_t)words.size();
        words.push_back(a.value);
        if (a.kind == Addr::SYM) {
            patches[a.name].push_back(at);
        } else if (a.kind == Addr::LABEL) {
            fixes.push_back({at, a.name, a.value, false});
            relocs.push_back(at);
        }
    }
    void emitRel(uint32_t w0, const std::string& l) {
        words.push_back(w0);
        fixes.push_back({(uint32_t)words.size(), l, 0, true});
        words.push_back(0);
    }
};

}  // namespace scripts
