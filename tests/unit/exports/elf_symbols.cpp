/*
 * Loads a whole ELF file into memory and collects the global and weak names that its dynamic
 * symbol table defines. The entry point checks the magic and picks the 32-bit or 64-bit structures
 * by the class byte; one template then goes from the file header through the section headers to
 * the symbols and their string table. Headers and symbols are copied out through a bounds-checked
 * read, so a truncated table ends in an error and an empty set.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace exports_test {
namespace {

using Image = std::vector<char>;

template <class T>
bool ReadAt(const Image& image, size_t offset, T* out)
{
    // Testing the offset first keeps the subtraction from wrapping: with 100 bytes, offset 90
    // leaves 10, too few for a 16-byte structure.
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        return false;
    }
    // Copied because the offset may not be aligned for T.
    std::memcpy(out, image.data() + offset, sizeof(T));
    return true;
}

// The binding macros cannot be template arguments, so Bind32 and Bind64 wrap them.
template <class Ehdr, class Shdr, class Sym, unsigned char (*Bind)(unsigned char)>
std::set<std::string> Symbols(const Image& image, std::string* error)
{
    Ehdr header;
    if (!ReadAt(image, 0, &header) || header.e_shentsize != sizeof(Shdr)) {
        *error = "no section header table";
        return {};
    }
    std::vector<Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!ReadAt(image, header.e_shoff + i * sizeof(Shdr), &sections[i])) {
            *error = "section header outside the file";
            return {};
        }
    }
    for (const Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM) {
            continue;
        }
        // sh_link is the index of the section that holds the symbols' names.
        if (table.sh_link >= sections.size() || table.sh_entsize != sizeof(Sym)) {
            *error = "malformed .dynsym";
            return {};
        }
        const Shdr& strings = sections[table.sh_link];
        std::set<std::string> names;
        for (size_t offset = 0; offset + sizeof(Sym) <= table.sh_size; offset += sizeof(Sym)) {
            Sym symbol;
            if (!ReadAt(image, table.sh_offset + offset, &symbol) ||
                symbol.st_name >= strings.sh_size) {
                *error = "symbol outside the file";
                return {};
            }
            const unsigned char binding = Bind(symbol.st_info);
            // An undefined section index marks an import.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            const size_t at = strings.sh_offset + symbol.st_name;
            if (at >= image.size()) {
                *error = "name outside the file";
                return {};
            }
            const char* pName = image.data() + at;
            // Stops at the end of the image if the name has no terminator.
            names.insert(std::string(pName, strnlen(pName, image.size() - at)));
        }
        // *error is left untouched on success.
        return names;
    }
    *error = "no .dynsym";
    return {};
}

unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

}  // namespace

std::set<std::string> DefinedDynamicSymbols(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return {};
    }
    const Image image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        *error = path + " is no ELF file";
        return {};
    }
    switch (image[EI_CLASS]) {
    case ELFCLASS32:
        return Symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(image, error);
    case ELFCLASS64:
        return Symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(image, error);
    default:
        *error = "unknown ELF class";
        return {};
    }
}

}  // namespace exports_test
