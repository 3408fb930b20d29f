// The init-script reader: a file that decodes encodes back to the same
// bytes, and so does its text form through the assembler; checking a
// file, its records and the scripts it includes never crashes.
#include <string>

#include "fuzz_check.h"
#include "tests/support/temp_dir.h"
#include "script_check.h"
#include "script_image.h"
#include "script_text.h"

using namespace qzv::script;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qzv::test::TempDir dir;
    const Bytes file(data, data + size);
    DecodeError decodeError;
    std::optional<Image> image = Decode(file, &decodeError);
    if (image) {
        FUZZ_CHECK(Encode(*image) == file, "decode then encode changed the file");
        const std::string text = Disassemble(*image);
        AsmError asmError;
        std::optional<Image> again = Assemble(text, &asmError);
        FUZZ_CHECK(again, "dis output does not assemble: line %zu: %s\n%s", asmError.line,
                   asmError.what.c_str(), text.c_str());
        FUZZ_CHECK(Encode(*again) == file, "dis then asm changed the file:\n%s", text.c_str());
        for (const Record& record : image->records) {
            CheckRecord(record);
        }
    } else {
        FUZZ_CHECK(decodeError.offset <= size, "fault offset %zu beyond the file of %zu bytes",
                   decodeError.offset, size);
    }
    // Under its own name, so that a script including "a.bts" includes itself.
    const std::string path = dir.Path() + "/a.bts";
    std::string error;
    if (WriteFileBytes(path, file, &error)) {
        std::vector<CheckMessage> messages = CheckScript(path, dir.Path());
        FUZZ_CHECK(image || !messages.empty(), "a file that does not decode passed the check");
    }
    return 0;
}
