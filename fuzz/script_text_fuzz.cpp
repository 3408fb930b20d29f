// The text assembler: what assembles disassembles to text that assembles
// to the same file, and that file decodes to the same records.
#include <string>

#include "fuzz_check.h"
#include "script_image.h"
#include "script_text.h"

using namespace qzv::script;

// Takes the input as source text and ends early when Assemble refuses it; otherwise the encoded
// image becomes the reference that both the binary and the text round trip must reproduce byte for
// byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The explicit size keeps zero bytes in the input from ending the text early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    AsmError error;
    std::optional<Image> image = Assemble(text, &error);
    if (!image) {
        FUZZ_CHECK(error.line >= 1, "a refusal without a line");
        return 0;
    }
    const Bytes file = Encode(*image);
    DecodeError decodeError;
    std::optional<Image> decoded = Decode(file, &decodeError);
    FUZZ_CHECK(decoded, "an assembled file does not decode: offset %zu: %s", decodeError.offset,
               decodeError.what.c_str());
    FUZZ_CHECK(Encode(*decoded) == file, "decode then encode changed an assembled file");
    // Listed from the assembled image, not the decoded one, so this round trip doesn't depend on
    // Decode.
    const std::string listing = Disassemble(*image);
    std::optional<Image> again = Assemble(listing, &error);
    FUZZ_CHECK(again, "dis output does not assemble: line %zu: %s\n%s", error.line,
               error.what.c_str(), listing.c_str());
    FUZZ_CHECK(Encode(*again) == file, "asm, dis, asm changed the file:\n%s", listing.c_str());
    return 0;
}
