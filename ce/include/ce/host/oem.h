// Host side of the device platform's queries (KernelIoControl): where the
// model code and the hardware revision come from, and how a test makes a
// query fail.
//
// KernelIoControl answers from the hive, key HKLM\Platform\OEM:
//   IOCTL_HAL_QUERY_MODEL        "ModelNumber", REG_SZ of exactly four ASCII
//                                characters, handed out packed little-endian
//                                ("4420" gives 0x30323434)
//   IOCTL_HAL_QUERY_HW_REVISION  "HardwareRevision", REG_DWORD
// Both want an output buffer of at least 4 bytes and write 4 bytes. A
// missing value fails with ERROR_NOT_SUPPORTED (a platform without that
// query), a malformed one with ERROR_BAD_FORMAT, a short output buffer with
// ERROR_INSUFFICIENT_BUFFER; other codes fail with ERROR_NOT_SUPPORTED.
// Each call leaves a journal entry "KernelIoControl" "<code> <cbIn> <cbOut>"
// (code as 0x%08X), and fails on purpose through FailCall("KernelIoControl")
// for any code, or through FailOemQuery for one code.
#pragma once

#include <string>

#include "ce/types.h"

namespace ce {

inline constexpr char16_t kOemKeyPath[] = u"Platform\\OEM";
inline constexpr char16_t kOemModelValue[] = u"ModelNumber";
inline constexpr char16_t kOemRevisionValue[] = u"HardwareRevision";

// Writers of the two values (HKLM\Platform\OEM); false when the model is
// not four ASCII characters.
bool SetOemModelNumber(const std::string& model);
void SetOemHardwareRevision(DWORD dwRevision);

namespace test {

// Makes the nth next query of that code (1 = the very next) fail with the
// error; queries of other codes do not count.
void FailOemQuery(DWORD dwIoControlCode, unsigned nth, DWORD dwError);

}  // namespace test
}  // namespace ce
