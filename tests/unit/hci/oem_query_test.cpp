// The platform's KernelIoControl queries of model and hardware revision.
#include <gtest/gtest.h>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"

namespace {

// Resets the platform on both sides of a test, so that a model or revision one test stores does
// not answer the queries of the next.
class OemQueryTest : public ::testing::Test {
protected:
    void SetUp() override { ce::test::ResetPlatform(); }
    void TearDown() override { ce::test::ResetPlatform(); }

    // The query's result, its word and its last error.
    struct Answer {
        BOOL ok;
        DWORD dwValue;
        DWORD dwError;
        DWORD cbReturned;
    };
    static Answer Query(DWORD dwCode, DWORD cbOut = 4)
    {
        // The pattern marks a word the query has not written; the failure tests rely on finding it
        // intact.
        DWORD adwOut[2] = {0xDEADBEEF, 0xDEADBEEF};
        DWORD cbReturned = 0xFFFF;
        // Cleared so that an error left by an earlier call is not taken for this query's.
        SetLastError(0);
        BOOL ok = KernelIoControl(dwCode, nullptr, 0, adwOut, cbOut, &cbReturned);
        return Answer{ok, adwOut[0], GetLastError(), cbReturned};
    }
    static void SetValue(const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
    {
        // A failed assertion leaves only this helper, not the test that called it; the test then
        // goes on without the value.
        ASSERT_TRUE(ce::SetRegValue(HKEY_LOCAL_MACHINE, ce::kOemKeyPath, name, type, data));
    }
};

// One registry value and its expected answer. The last field is the packed model word when ok is
// TRUE and the last error when it is FALSE.
struct ModelCase {
    const char* name;
    DWORD type;
    std::u16string text;
    BOOL ok;
    DWORD dwValueOrError;
};

class ModelQueryTest : public OemQueryTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelQueryTest, AnswersFromTheHive)
{
    const ModelCase& c = GetParam();
    SetValue(ce::kOemModelValue, c.type, ce::RegStringBytes(c.text));

    Answer answer = Query(IOCTL_HAL_QUERY_MODEL);

    EXPECT_EQ(answer.ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(answer.dwValue, c.dwValueOrError);
        EXPECT_EQ(answer.cbReturned, 4u);
    } else {
        EXPECT_EQ(answer.dwError, c.dwValueOrError);
        // A failed query leaves the caller's word alone but does set the returned count, from
        // 0xFFFF to 0.
        EXPECT_EQ(answer.dwValue, 0xDEADBEEFu);
        EXPECT_EQ(answer.cbReturned, 0u);
    }
}

// The first character lands in the lowest byte: "4420" is 0x34 0x34 0x32 0x30 in memory and reads
// as 0x30323434. The last case stores the same good text under a binary type, so only the type can
// be what is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ModelQueryTest,
    ::testing::Values(ModelCase{"Model4420", REG_SZ, u"4420", TRUE, 0x30323434u},
                      ModelCase{"Model5590", REG_SZ, u"5590", TRUE, 0x30393535u},
                      ModelCase{"ThreeCharacters", REG_SZ, u"442", FALSE, ERROR_BAD_FORMAT},
                      ModelCase{"FiveCharacters", REG_SZ, u"44200", FALSE, ERROR_BAD_FORMAT},
                      ModelCase{"NotAscii", REG_SZ, u"44\u00e92", FALSE, ERROR_BAD_FORMAT},
                      ModelCase{"NotAString", REG_BINARY, u"4420", FALSE, ERROR_BAD_FORMAT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OemQueryTest, MissingValuesAreQueriesThePlatformDoesNotHave)
{
    for (DWORD dwCode : {IOCTL_HAL_QUERY_MODEL, IOCTL_HAL_QUERY_HW_REVISION}) {
        Answer answer = Query(dwCode);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
}

TEST_F(OemQueryTest, RevisionIsADword)
{
    ce::SetOemHardwareRevision(7);
    Answer answer = Query(IOCTL_HAL_QUERY_HW_REVISION);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.dwValue, 7u);

    // Overwrites the number with text under the same name. A readable "2" is still refused, since
    // the type has to be a DWORD.
    SetValue(ce::kOemRevisionValue, REG_SZ, ce::RegStringBytes(u"2"));
    answer = Query(IOCTL_HAL_QUERY_HW_REVISION);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_BAD_FORMAT));
}

TEST_F(OemQueryTest, ShortOutputBufferAndUnknownCodesFail)
{
    ce::SetOemHardwareRevision(2);
    // One byte less than the DWORD needs; nothing may be written in part, so the pattern stays
    // whole.
    Answer answer = Query(IOCTL_HAL_QUERY_HW_REVISION, 3);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(answer.dwValue, 0xDEADBEEFu);

    // An unknown code gives the same error as a known one without a value, so a caller cannot tell
    // the two apart by it.
    answer = Query(0x01010000);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(OemQueryTest, SetOemModelNumberTakesFourAsciiCharactersOnly)
{
    EXPECT_FALSE(ce::SetOemModelNumber("44200"));
    // Four characters long, so the length passes; the line feed is what gets it refused.
    EXPECT_FALSE(ce::SetOemModelNumber("44\n0"));
    // Neither refused call may leave a value behind.
    EXPECT_FALSE(ce::GetRegValue(HKEY_LOCAL_MACHINE, ce::kOemKeyPath, ce::kOemModelValue));
    EXPECT_TRUE(ce::SetOemModelNumber("4420"));
    EXPECT_EQ(Query(IOCTL_HAL_QUERY_MODEL).dwValue, 0x30323434u);
}

TEST_F(OemQueryTest, FaultsFailAnyQueryOrOneCode)
{
    ASSERT_TRUE(ce::SetOemModelNumber("4420"));
    ce::SetOemHardwareRevision(2);

    // The number picks the call that fails, counted over all codes: the model query is the first
    // and passes, the revision query is the second and fails.
    ce::test::FailCall("KernelIoControl", 2, ERROR_GEN_FAILURE);
    EXPECT_TRUE(Query(IOCTL_HAL_QUERY_MODEL).ok);
    Answer answer = Query(IOCTL_HAL_QUERY_HW_REVISION);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_GEN_FAILURE));

    // Only queries of the code count towards its fault.
    ce::test::FailOemQuery(IOCTL_HAL_QUERY_HW_REVISION, 2, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Query(IOCTL_HAL_QUERY_HW_REVISION).ok);
    EXPECT_TRUE(Query(IOCTL_HAL_QUERY_MODEL).ok);
    EXPECT_TRUE(Query(IOCTL_HAL_QUERY_MODEL).ok);
    // The second revision query since the fault was set; the two model queries in between did not
    // bring it nearer.
    answer = Query(IOCTL_HAL_QUERY_HW_REVISION);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The fault strikes once and is then used up.
    EXPECT_TRUE(Query(IOCTL_HAL_QUERY_HW_REVISION).ok);
}

TEST_F(OemQueryTest, EachQueryIsJournalled)
{
    ASSERT_TRUE(ce::SetOemModelNumber("4420"));
    ce::test::StartJournal();

    Query(IOCTL_HAL_QUERY_MODEL);
    Query(IOCTL_HAL_QUERY_HW_REVISION);

    auto entries = ce::test::Journal("KernelIoControl");
    ASSERT_EQ(entries.size(), 2u);
    // The arguments are the code, the input size and the output size, here no input and the 4
    // bytes Query offers by default.
    EXPECT_EQ(entries[0].args, "0x01012404 0 4");
    EXPECT_EQ(entries[1].args, "0x010120D4 0 4");
}

}  // namespace
