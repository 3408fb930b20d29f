// The .reg reader: a file that loads exports to text that loads back to the
// same keys and values, in all three roots, and exports to the same text.
#include <cstdint>
#include <string>
#include <vector>

#include "ce/host/devices.h"
#include "ce/host/registry.h"
#include "fuzz_check.h"

namespace {

const HKEY kRoots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};

// The UTF-16 code units exactly, lone surrogates included.
std::string Units(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out += std::to_string(static_cast<unsigned>(c)) + ".";
    }
    return out;
}

// Every key (also the empty ones) and value, as the host API reads them.
void Collect(HKEY root, const std::u16string& key, std::vector<std::string>* pOut)
{
    pOut->push_back("key " + Units(key));
    for (const std::u16string& name : ce::EnumValueNames(root, key)) {
        std::optional<ce::RegValue> value = ce::GetRegValue(root, key, name);
        std::string line = "value " + Units(name) + " type " +
                           std::to_string(value ? value->type : ~0u) + " data";
        if (value) {
            for (BYTE b : value->data) {
                line += " " + std::to_string(b);
            }
        }
        pOut->push_back(line);
    }
    for (const std::u16string& child : ce::EnumSubKeys(root, key)) {
        Collect(root, key.empty() ? child : key + u"\\" + child, pOut);
    }
}

std::vector<std::string> Snapshot()
{
    std::vector<std::string> all;
    for (HKEY root : kRoots) {
        Collect(root, u"", &all);
    }
    return all;
}

std::string ExportAll()
{
    std::string text;
    for (HKEY root : kRoots) {
        text += ce::ExportRegText(root, u"");
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ce::ClearRegistry();
    std::string error;
    if (!ce::LoadRegText(std::string(reinterpret_cast<const char*>(data), size), "in.reg",
                         &error)) {
        FUZZ_CHECK(error.rfind("in.reg:", 0) == 0, "refusal without file and line: %s",
                   error.c_str());
        return 0;
    }
    const std::vector<std::string> before = Snapshot();
    const std::string text = ExportAll();
    ce::ClearRegistry();
    // Each root's text is a file of its own (each begins with its header).
    size_t start = 0;
    while (start < text.size()) {
        size_t next = text.find("REGEDIT4\n", start + 1);
        next = next == std::string::npos ? text.size() : next;
        FUZZ_CHECK(ce::LoadRegText(text.substr(start, next - start), "export.reg", &error),
                   "the export does not load back: %s\n%s", error.c_str(), text.c_str());
        start = next;
    }
    FUZZ_CHECK(Snapshot() == before, "the export loads back to other keys or values:\n%s",
               text.c_str());
    FUZZ_CHECK(ExportAll() == text, "a second export differs from the first");
    return 0;
}
