// The object-module loader: a module file read through the I/O system is
// copied to a host file and mapped by the host's dynamic loader, which
// resolves its undefined symbols against the image's exported symbols; its
// own symbols are then added to the system symbol table under the module's
// group. unld takes both away again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <link.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "pf/ios.h"
#include "pf/load.h"
#include "pf/stdio.h"
#include "pf/sym.h"

namespace {

constexpr UINT32 MODULE_MAGIC = 0x4d4f444c;

std::mutex mtx;  // the module list; never held across loading
MODULE* modules = nullptr;
UINT16 nextGroup = 1;

struct Sym {
    std::string name;
    UINT32 value;  // offset in the object
    SYM_TYPE type;
};

// What the loader needs of an object file: its symbols and its undefined
// references. false with errno when it is not a module of this processor.
struct ElfInfo {
    std::vector<Sym> globals, locals;
    std::vector<std::string> undefined;  // strong references only
    std::string stamp;                   // the image it was built for (.bfimage), "" none
};

const char* const linkerNames[] = {"_init", "_fini", "_edata", "_end", "__bss_start", "_DYNAMIC",
                                   "_GLOBAL_OFFSET_TABLE_", "__dso_handle", "_etext"};

bool linkerMade(const char* n) {
    for (const char* l : linkerNames)
        if (!strcmp(n, l)) return true;
    return strchr(n, '.') != nullptr;
}

SYM_TYPE symType(const Elf32_Sym& s, const Elf32_Shdr* sh, int nsh) {
    if (ELF32_ST_TYPE(s.st_info) == STT_FUNC) return N_TEXT;
    if (s.st_shndx < nsh) {
        const Elf32_Shdr& h = sh[s.st_shndx];
        if (h.sh_type == SHT_NOBITS) return N_BSS;
        if (h.sh_flags & SHF_EXECINSTR) return N_TEXT;
    }
    return N_DATA;
}

// Modules are shared objects built for the processor the image runs on.
#if defined(__powerpc__)
constexpr int kMachine = EM_PPC;
#else
constexpr int kMachine = EM_386;
#endif
constexpr int kData = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;

bool readElf(const std::vector<char>& f, ElfInfo* out) {
    if (f.size() < sizeof(Elf32_Ehdr)) return false;
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32 ||
        eh->e_ident[EI_DATA] != kData || eh->e_type != ET_DYN || eh->e_machine != kMachine ||
        eh->e_shentsize != sizeof(Elf32_Shdr) ||
        (size_t)eh->e_shoff + (size_t)eh->e_shnum * sizeof(Elf32_Shdr) > f.size())
        return false;
    const auto* sh = reinterpret_cast<const Elf32_Shdr*>(f.data() + eh->e_shoff);
    int nsh = eh->e_shnum;
    auto inFile = [&](const Elf32_Shdr& h) { return (size_t)h.sh_offset + h.sh_size <= f.size(); };
    if (eh->e_shstrndx < nsh && inFile(sh[eh->e_shstrndx])) {
        const Elf32_Shdr& names = sh[eh->e_shstrndx];
        for (int k = 0; k < nsh; k++) {
            if (sh[k].sh_name >= names.sh_size || sh[k].sh_type != SHT_PROGBITS || !inFile(sh[k])) continue;
            const char* n = f.data() + names.sh_offset + sh[k].sh_name;
            if (strnlen(n, names.sh_size - sh[k].sh_name) == names.sh_size - sh[k].sh_name) continue;
            if (strcmp(n, ".bfimage") == 0) {
                const char* t = f.data() + sh[k].sh_offset;
                out->stamp.assign(t, strnlen(t, sh[k].sh_size));
            }
        }
    }
    for (int k = 0; k < nsh; k++) {
        if (sh[k].sh_type != SHT_DYNSYM && sh[k].sh_type != SHT_SYMTAB) continue;
        if (!inFile(sh[k]) || sh[k].sh_link >= (UINT32)nsh || !inFile(sh[sh[k].sh_link])) return false;
        const char* str = f.data() + sh[sh[k].sh_link].sh_offset;
        size_t strSize = sh[sh[k].sh_link].sh_size;
        const auto* syms = reinterpret_cast<const Elf32_Sym*>(f.data() + sh[k].sh_offset);
        size_t n = sh[k].sh_size / sizeof(Elf32_Sym);
        bool dyn = sh[k].sh_type == SHT_DYNSYM;
        for (size_t j = 1; j < n; j++) {
            const Elf32_Sym& s = syms[j];
            if (s.st_name >= strSize) continue;
            const char* name = str + s.st_name;
            int bind = ELF32_ST_BIND(s.st_info), type = ELF32_ST_TYPE(s.st_info);
            if (!*name || type == STT_SECTION || type == STT_FILE) continue;
            if (s.st_shndx == SHN_UNDEF) {
                if (dyn && bind == STB_GLOBAL) out->undefined.push_back(name);
                continue;
            }
            if (s.st_shndx == SHN_ABS || linkerMade(name)) continue;
            Sym e{name, s.st_value, symType(s, sh, nsh)};
            if (dyn && bind != STB_LOCAL) {
                e.type |= N_EXT;
                out->globals.push_back(e);
            } else if (!dyn && bind == STB_LOCAL) {
                out->locals.push_back(e);
            }
        }
    }
    return true;
}

// A C++ function's base name ("ns::f(int)" is "f"), or "" for anything
// that has none (operators, templates, constructors).
std::string baseName(const std::string& mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (!d || status != 0) return "";
    std::string s(d);
    free(d);
    size_t p = s.find('(');
    if (p == std::string::npos) return "";
    s.resize(p);
    if (s.find_first_of("<>[] ~") != std::string::npos || s.find("operator") != std::string::npos) return "";
    size_t c = s.rfind("::");
    std::string base = c == std::string::npos ? s : s.substr(c + 2);
    if (c != std::string::npos) {
        std::string outer = s.substr(0, c);
        size_t c2 = outer.rfind("::");
        if ((c2 == std::string::npos ? outer : outer.substr(c2 + 2)) == base) return "";
    }
    return base;
}

// The names a module's symbols are known by: C names as they are, C++
// functions by their base name when no other symbol of the module has it.
std::vector<Sym> shellNames(const std::vector<Sym>& syms) {
    std::vector<Sym> out;
    std::map<std::string, int> count;
    std::vector<std::pair<std::string, const Sym*>> cxx;
    for (const Sym& s : syms) {
        if (s.name.compare(0, 2, "_Z") != 0) {
            out.push_back(s);
            count[s.name] += 2;
        } else if ((s.type & ~N_EXT) == N_TEXT) {
            std::string b = baseName(s.name);
            if (!b.empty()) {
                cxx.emplace_back(b, &s);
                count[b]++;
            }
        }
    }
    for (auto& c : cxx)
        if (count[c.first] == 1) out.push_back(Sym{c.first, c.second->value, c.second->type});
    return out;
}

bool readAll(int fd, std::vector<char>* data) {
    char buf[16384];
    for (;;) {
        ssize_t n = pf_read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        data->insert(data->end(), buf, buf + n);
    }
}

std::string fileNameOf(int fd) {
    char name[IOS_PATH_MAX] = "";
    if (pf_ioctl(fd, FIOGETNAME, name) != OK) return "module";
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (const char* colon = strrchr(base, ':')) base = colon + 1;
    return *base ? base : "module";
}

// Where the module's segments were placed, the module mapped at base.
void segments(char* base, MODULE* m, const std::vector<char>& f) {
    if (!base) return;
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    if ((size_t)eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf32_Phdr) > f.size()) return;
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(f.data() + eh->e_phoff);
    for (int k = 0; k < eh->e_phnum; k++) {
        if (ph[k].p_type != PT_LOAD) continue;
        char* at = base + ph[k].p_vaddr;
        if ((ph[k].p_flags & PF_X) && !m->text) m->text = at;
        if ((ph[k].p_flags & PF_W) && !m->data) {
            m->data = at;
            m->bss = at + ph[k].p_filesz;
        }
    }
}

// Where the host's loader mapped the module, NULL when it cannot tell.
char* baseOf(void* handle) {
    struct link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    return reinterpret_cast<char*>(lm->l_addr);
}

// Where virtual address v of the module lies in its file, or -1.
long fileOffset(const std::vector<char>& f, UINT32 v, UINT32 len) {
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    if ((size_t)eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf32_Phdr) > f.size()) return -1;
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(f.data() + eh->e_phoff);
    for (int k = 0; k < eh->e_phnum; k++) {
        if (ph[k].p_type != PT_LOAD || v < ph[k].p_vaddr || v - ph[k].p_vaddr + len > ph[k].p_filesz) continue;
        UINT32 off = ph[k].p_offset + (v - ph[k].p_vaddr);
        return (size_t)off + len <= f.size() ? (long)off : -1;
    }
    return -1;
}

// The protection the host's loader left on the module's page at v: its
// segment's, or read only inside the part made so after relocation.
int protOf(const std::vector<char>& f, UINT32 v) {
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(f.data() + eh->e_phoff);
    int prot = PROT_READ;
    for (int k = 0; k < eh->e_phnum; k++) {
        if (v < ph[k].p_vaddr || v >= ph[k].p_vaddr + ph[k].p_memsz) continue;
        if (ph[k].p_type == PT_GNU_RELRO) return PROT_READ;
        if (ph[k].p_type == PT_LOAD)
            prot = (ph[k].p_flags & PF_R ? PROT_READ : 0) | (ph[k].p_flags & PF_W ? PROT_WRITE : 0) |
                   (ph[k].p_flags & PF_X ? PROT_EXEC : 0);
    }
    return prot;
}

// Writes a relocated word of the module (at offset off from base) whatever
// the protection of its page, which it gets back.
void patchWord(char* base, UINT32 off, UINT32 value, const std::vector<char>& f) {
    char* at = base + off;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    for (uintptr_t p = (uintptr_t)at & ~(page - 1); p < (uintptr_t)at + 4; p += page)
        mprotect((void*)p, page, PROT_READ | PROT_WRITE | PROT_EXEC);
    memcpy(at, &value, sizeof value);
    int prot = protOf(f, off);  // the word's own segment: a page starts before it
    for (uintptr_t p = (uintptr_t)at & ~(page - 1); p < (uintptr_t)at + 4; p += page)
        mprotect((void*)p, page, prot);
}

// The relocations that put a symbol's address in a word of the module: the
// word is S + A (ABS), S + A - P (PC), or S (+ A where the entry holds one)
// for a GOT or PLT slot. Whatever else a processor has is left to the host's
// loader. (A PowerPC module's PLT is the secure form: a table of words that
// the call stubs load from.)
enum class Reloc { OTHER, ABS, PC, SLOT };

Reloc relocKind(UINT32 machine, UINT32 type) {
    if (machine == EM_386) {
        switch (type) {
            case R_386_32: return Reloc::ABS;
            case R_386_PC32: return Reloc::PC;
            case R_386_GLOB_DAT:
            case R_386_JMP_SLOT: return Reloc::SLOT;
            default: return Reloc::OTHER;
        }
    }
    if (machine == EM_PPC) {
        switch (type) {
            case R_PPC_ADDR32: return Reloc::ABS;
            case R_PPC_REL32: return Reloc::PC;
            case R_PPC_GLOB_DAT:
            case R_PPC_JMP_SLOT: return Reloc::SLOT;
            default: return Reloc::OTHER;
        }
    }
    return Reloc::OTHER;
}

// The host's loader resolved the module's references by their names in the
// host's libraries; a name the image's symbol table holds for a routine of
// its own (the platform's printf, open, malloc, ...) is bound to the image's
// routine instead, as the module's author meant by calling it.
void rebind(void* handle, char* base, const std::vector<char>& f) {
    if (!base || !sysSymTbl) return;
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(f.data());
    if ((size_t)eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf32_Phdr) > f.size()) return;
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(f.data() + eh->e_phoff);
    long dynOff = -1;
    size_t dynSize = 0;
    for (int k = 0; k < eh->e_phnum; k++)
        if (ph[k].p_type == PT_DYNAMIC) {
            dynOff = ph[k].p_offset;
            dynSize = ph[k].p_filesz;
        }
    if (dynOff < 0 || (size_t)dynOff + dynSize > f.size()) return;
    UINT32 symtab = 0, strtab = 0, strsz = 0, rel = 0, relsz = 0, rela = 0, relasz = 0, jmprel = 0, pltsz = 0;
    UINT32 pltrel = DT_REL;
    bool securePlt = false;  // PowerPC: the PLT is words, not code
    const auto* d = reinterpret_cast<const Elf32_Dyn*>(f.data() + dynOff);
    for (size_t k = 0; k < dynSize / sizeof(Elf32_Dyn) && d[k].d_tag != DT_NULL; k++) {
        UINT32 v = d[k].d_un.d_val;
        switch (d[k].d_tag) {
            case DT_SYMTAB: symtab = v; break;
            case DT_STRTAB: strtab = v; break;
            case DT_STRSZ: strsz = v; break;
            case DT_REL: rel = v; break;
            case DT_RELSZ: relsz = v; break;
            case DT_RELA: rela = v; break;
            case DT_RELASZ: relasz = v; break;
            case DT_JMPREL: jmprel = v; break;
            case DT_PLTRELSZ: pltsz = v; break;
            case DT_PLTREL: pltrel = v; break;
            case DT_PPC_GOT: securePlt = true; break;
            default: break;
        }
    }
    long strOff = fileOffset(f, strtab, strsz);
    if (strOff < 0 || !symtab) return;
    std::map<UINT32, UINT32> target;  // symbol index -> the image's routine (0: keep)
    struct Table {
        UINT32 at, size;
        bool withAddend;
    };
    const Table tables[] = {{rel, relsz, false}, {rela, relasz, true}, {jmprel, pltsz, pltrel == DT_RELA}};
    for (const Table& t : tables) {
        size_t entry = t.withAddend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
        long relOff = t.at ? fileOffset(f, t.at, t.size) : -1;
        if (relOff < 0) continue;
        for (size_t k = 0; k < t.size / entry; k++) {
            Elf32_Rela r{};
            memcpy(&r, f.data() + relOff + k * entry, entry);  // r_addend stays 0 for REL
            Reloc kind = relocKind(eh->e_machine, ELF32_R_TYPE(r.r_info));
            UINT32 si = ELF32_R_SYM(r.r_info);
            if (!si || kind == Reloc::OTHER) continue;
            if (eh->e_machine == EM_PPC && ELF32_R_TYPE(r.r_info) == R_PPC_JMP_SLOT && !securePlt) continue;
            auto it = target.find(si);
            if (it == target.end()) {
                UINT32 want = 0;
                long symOff = fileOffset(f, symtab + si * (UINT32)sizeof(Elf32_Sym), sizeof(Elf32_Sym));
                if (symOff >= 0) {
                    const auto* sym = reinterpret_cast<const Elf32_Sym*>(f.data() + symOff);
                    char* value = nullptr;
                    SYM_TYPE st;
                    const char* name = sym->st_name < strsz ? f.data() + strOff + sym->st_name : "";
                    if (sym->st_shndx == SHN_UNDEF && *name && symFindByName(sysSymTbl, name, &value, &st) == OK &&
                        (st & N_EXT) && value != dlsym(handle, name))
                        want = (UINT32)(uintptr_t)value;
                }
                it = target.emplace(si, want).first;
            }
            if (!it->second) continue;
            char* where = base + r.r_offset;
            UINT32 addend = (UINT32)r.r_addend;
            if (!t.withAddend && kind != Reloc::SLOT) {  // implicit, as the file holds it
                long inFile = fileOffset(f, r.r_offset, 4);
                if (inFile >= 0) memcpy(&addend, f.data() + inFile, 4);
            }
            UINT32 v = it->second + addend;
            if (kind == Reloc::PC) v -= (UINT32)(uintptr_t)where;
            patchWord(base, r.r_offset, v, f);
        }
    }
}

void addSymbols(MODULE* m, const ElfInfo& info, char* base) {
    if (!sysSymTbl || (m->symFlag & LOAD_NO_SYMBOLS)) return;
    std::vector<Sym> all;
    if (m->symFlag & LOAD_GLOBAL_SYMBOLS) all = shellNames(info.globals);
    if (m->symFlag & LOAD_LOCAL_SYMBOLS) {
        std::vector<Sym> l = shellNames(info.locals);
        all.insert(all.end(), l.begin(), l.end());
    }
    for (const Sym& s : all) symAdd(sysSymTbl, s.name.c_str(), base + s.value, s.type, m->group);
}

struct GroupSym {
    std::string name;
    SYM_TYPE type;
};

BOOL collect(char* name, int, SYM_TYPE type, int arg, UINT16 group) {
    auto* c = reinterpret_cast<std::pair<UINT16, std::vector<GroupSym>*>*>(arg);
    if (group == c->first) c->second->push_back({name, type});
    return TRUE;
}

void removeSymbols(MODULE* m) {
    if (!sysSymTbl) return;
    std::vector<GroupSym> mine;
    std::pair<UINT16, std::vector<GroupSym>*> arg{m->group, &mine};
    symEach(sysSymTbl, collect, (int)(intptr_t)&arg);
    for (const GroupSym& s : mine) symRemove(sysSymTbl, s.name.c_str(), s.type);
}

MODULE* load(int fd, int symFlag, const std::string& name) {
    std::vector<char> file;
    if (!readAll(fd, &file)) {
        errno = S_loadLib_FILE_READ_ERROR;
        return nullptr;
    }
    ElfInfo info;
    if (!readElf(file, &info)) {
        errno = S_loadLib_UNKNOWN_OBJ_FORMAT;
        return nullptr;
    }
    // A module stamped with the image it was built for binds only to that
    // image: another image's routines and records may differ.
    if (!info.stamp.empty()) {
        const char* mine = static_cast<const char*>(dlsym(RTLD_DEFAULT, "sysImageStamp"));
        if (!mine || info.stamp != mine) {
            pf_fprintf(pf_stderr, "Module %s was built for another image\n", name.c_str());
            errno = S_loadLib_IMAGE_MISMATCH;
            return nullptr;
        }
    }
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/bfldXXXXXX";
    int hfd = mkstemp(&path[0]);
    if (hfd < 0) {
        errno = S_loadLib_LOAD_FAILED;
        return nullptr;
    }
    bool written = ::write(hfd, file.data(), file.size()) == (ssize_t)file.size();
    ::close(hfd);
    // Every reference is resolved now: a call through an unresolved one
    // later would end the whole board.
    void* handle = written ? dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) : nullptr;
    std::string why = handle || !written ? "" : dlerror();
    unlink(path.c_str());
    if (!handle) {
        bool named = false;
        for (const std::string& u : info.undefined) {
            if (!dlsym(RTLD_DEFAULT, u.c_str())) {
                pf_fprintf(pf_stderr, "Undefined symbol: %s\n", u.c_str());
                named = true;
            }
        }
        if (!named && !why.empty()) pf_fprintf(pf_stderr, "ld: %s\n", why.c_str());
        errno = named ? S_loadLib_UNDEFINED_SYMBOL : S_loadLib_LOAD_FAILED;
        return nullptr;
    }

    auto* m = new MODULE{};
    m->magic = MODULE_MAGIC;
    snprintf(m->name, sizeof m->name, "%s", name.c_str());
    m->symFlag = symFlag;
    m->handle = handle;
    char* base = baseOf(handle);
    segments(base, m, file);
    rebind(handle, base, file);
    {
        std::lock_guard<std::mutex> lk(mtx);
        m->group = nextGroup++;
        if (nextGroup == 0) nextGroup = 1;
        m->next = modules;
        modules = m;
    }
    addSymbols(m, info, base);
    return m;
}

bool listed(MODULE* m) {
    std::lock_guard<std::mutex> lk(mtx);
    for (MODULE* p = modules; p; p = p->next)
        if (p == m) return true;
    return false;
}

}  // namespace

extern "C" {

MODULE_ID loadModuleAt(int fd, int symFlag, char** ppText, char** ppData, char** ppBss) {
    for (char** pp : {ppText, ppData, ppBss}) {
        if (pp && *pp) {
            errno = S_loadLib_NO_RELOCATION_ADDRESS;
            return nullptr;
        }
    }
    MODULE* m = load(fd, symFlag, fileNameOf(fd));
    if (!m) return nullptr;
    if (ppText) *ppText = m->text;
    if (ppData) *ppData = m->data;
    if (ppBss) *ppBss = m->bss;
    return m;
}

MODULE_ID loadModule(int fd, int symFlag) { return loadModuleAt(fd, symFlag, nullptr, nullptr, nullptr); }

MODULE_ID ld(int syms, BOOL, const char* name) {
    int flag = syms == 0 ? LOAD_GLOBAL_SYMBOLS : syms > 0 ? LOAD_ALL_SYMBOLS : LOAD_NO_SYMBOLS;
    if (!name) return loadModule(STD_IN, flag);
    int fd = pf_open(name, O_RDONLY, 0);
    if (fd < 0) return nullptr;
    MODULE_ID m = loadModule(fd, flag);
    int e = errno;
    pf_close(fd);
    errno = e;
    return m;
}

MODULE_ID moduleFindByName(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lk(mtx);
    for (MODULE* p = modules; p; p = p->next)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

STATUS unldByModuleId(MODULE_ID m, int) {
    {
        std::lock_guard<std::mutex> lk(mtx);
        MODULE** pp = &modules;
        while (*pp && *pp != m) pp = &(*pp)->next;
        if (!*pp) {
            errno = S_loadLib_MODULE_NOT_FOUND;
            return ERROR;
        }
        *pp = m->next;
    }
    removeSymbols(m);
    dlclose(m->handle);
    m->magic = 0;
    delete m;
    return OK;
}

STATUS unldByName(const char* name, int options) {
    MODULE_ID m = moduleFindByName(name);
    if (!m) {
        errno = S_loadLib_MODULE_NOT_FOUND;
        return ERROR;
    }
    return unldByModuleId(m, options);
}

STATUS unld(void* nameOrId, int options) {
    auto* m = static_cast<MODULE*>(nameOrId);
    if (m && listed(m)) return unldByModuleId(m, options);
    return unldByName(static_cast<const char*>(nameOrId), options);
}

}  // extern "C"
