// HCI_ReadHciParameters and HCI_SetCallback.
#include <cstring>

#include "hci_fixture.h"
#include "support/case_name.h"

namespace hci_test {
namespace {

// The record of the given size word inside a larger block of known bytes.
struct Record {
    // The block is 128 bytes, more than any size word used here, so a write past the record lands
    // in known 0xA5 bytes and shows up in a comparison.
    explicit Record(DWORD dwSize) : bytes(128, 0xA5)
    {
        std::memcpy(bytes.data(), &dwSize, sizeof(dwSize));
    }
    TRANSPORT_PARAMETERS* Get() { return reinterpret_cast<TRANSPORT_PARAMETERS*>(bytes.data()); }
    // Counts in 4-byte words: Word(9) is bytes 36 to 39.
    DWORD Word(size_t i) const
    {
        DWORD dw;
        std::memcpy(&dw, bytes.data() + 4 * i, sizeof(dw));
        return dw;
    }
    Bytes bytes;
};

class ParametersTest : public HciTest {
protected:
    void SetUp() override
    {
        HciTest::SetUp();
        // Each nonzero value differs from the others, so two fields swapped in the record would
        // show.
        g_hci.Flags = 0x11;
        g_hci.SpecV10a = 0;
        g_hci.SpecV11 = 0;
        g_hci.ResetDelay = 1234;
        g_hci.WriteTimeout = 5678;
        g_hci.Drift = 10800000;
    }
};

TEST_F(ParametersTest, TooSmallRecordIsLeftAlone)
{
    // One byte short of the 68 the record takes. The comparison spans the whole block, so even the
    // size word must stay 67.
    Record record(67);
    const Bytes before = record.bytes;

    EXPECT_EQ(HCI_ReadHciParameters(record.Get()), 0);

    EXPECT_EQ(record.bytes, before);
}

TEST_F(ParametersTest, FillsTheFirst68BytesOnly)
{
    Record record(100);

    EXPECT_EQ(HCI_ReadHciParameters(record.Get()), 1);

    // 17 words of 4 bytes make the 68. Word 0 was 100 on entry and comes back as the size filled
    // in. Word 8 is Flags, and words 10 to 12 are ResetDelay, WriteTimeout and Drift from SetUp.
    const DWORD expected[17] = {68, 0x00010001, 65664, 65536, 4, 0, 4, 0, 0x11,
                                1,  1234,       5678,  10800000, 0, 0, 0, 0};
    for (size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(record.Word(i), expected[i]) << "word " << i;
    }
    for (size_t i = 68; i < record.bytes.size(); ++i) {
        EXPECT_EQ(record.bytes[i], 0xA5) << "byte " << i;
    }
}

struct VersionCase {
    DWORD dwSpecV10a;
    DWORD dwSpecV11;
    DWORD dwWord;
};

class VersionWordTest : public ParametersTest,
                        public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionWordTest, FollowsTheVersionSettings)
{
    g_hci.SpecV10a = GetParam().dwSpecV10a;
    g_hci.SpecV11 = GetParam().dwSpecV11;
    Record record(68);

    ASSERT_EQ(HCI_ReadHciParameters(record.Get()), 1);

    EXPECT_EQ(record.Word(9), GetParam().dwWord);
}

// A nonzero SpecV10a gives 0 whatever SpecV11 holds. Otherwise a nonzero SpecV11 gives 2, and with
// both zero the word is 1. The 7 and 9 show that values above 1 count as set too.
INSTANTIATE_TEST_SUITE_P(Settings, VersionWordTest,
                         ::testing::Values(VersionCase{0, 0, 1}, VersionCase{0, 1, 2},
                                           VersionCase{1, 0, 0}, VersionCase{1, 1, 0},
                                           VersionCase{7, 9, 0}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return "SpecV10a_" + std::to_string(info.param.dwSpecV10a) + "_SpecV11_" +
                                    std::to_string(info.param.dwSpecV11);
                         });

int StackCallback(DWORD, LPVOID)
{
    return 0;
}

TEST_F(ParametersTest, CallbackIsStoredWhateverItIsAndKeptAcrossOpenAndClose)
{
    EXPECT_EQ(HCI_SetCallback(&StackCallback), 0);
    EXPECT_EQ(g_hci.pfnCallback, &StackCallback);
    Open();
    HCI_CloseConnection();
    EXPECT_EQ(g_hci.pfnCallback, &StackCallback);

    // Null is accepted like any other value and replaces the stored callback.
    EXPECT_EQ(HCI_SetCallback(nullptr), 0);
    EXPECT_EQ(g_hci.pfnCallback, nullptr);
}

}  // namespace
}  // namespace hci_test
