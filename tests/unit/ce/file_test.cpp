// The file root: which platform paths map where, and file handles on it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform_fixture.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder as the file root, removed afterwards.
class FileRootTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "ce_root_XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // buffer. Afterwards pattern holds the name of the folder that was created.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ce::SetFileRoot(m_root.string());
        fs::create_directories(m_root / "Windows");
    }
    // The base class finishes while the folder still exists, and only then is the whole tree
    // removed.
    void TearDown() override
    {
        PlatformTest::TearDown();
        fs::remove_all(m_root);
    }
    void WriteHostFile(const std::string& relative, const std::string& contents)
    {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the platform calls see the full contents. The parent folder has to exist already.
        std::ofstream(m_root / relative, std::ios::binary) << contents;
    }
    std::string ReadHostFile(const std::string& relative)
    {
        // Gives an empty string for a missing file as well as for an empty one.
        std::ifstream in(m_root / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path m_root;
};

TEST_F(FileRootTest, PlatformPathsResolveUnderTheRoot)
{
    // Both slashes separate, and doubled separators and single dots drop out. Dots inside a longer
    // name are ordinary characters, but a ".." component is refused even where the result would
    // stay inside the root. Colons, server paths, a leading forward slash and an embedded null are
    // refused too. Nothing is looked up on disk: most of the accepted paths name files that do not
    // exist.
    struct Case {
        std::u16string path;
        std::string relative;  // empty: refused
    } cases[] = {
        {u"Windows\\x.bts", "/Windows/x.bts"},
        {u"\\Windows\\x.bts", "/Windows/x.bts"},
        {u"Windows/x.bts", "/Windows/x.bts"},
        {u"\\Windows\\\\.\\x.bts", "/Windows/x.bts"},
        {u"...\\x", "/.../x"},
        {u"a..b", "/a..b"},
        {u"\\Windows\\caf\u00e9", "/Windows/caf\xc3\xa9"},
        {u"..\\x", ""},
        {u"Windows\\..\\..\\x", ""},
        {u"Windows\\..", ""},
        {u"\\..", ""},
        {u"C:\\x", ""},
        {u"C:x", ""},
        {u"Windows\\x:stream", ""},
        {u"/etc/passwd", ""},
        {u"\\\\server\\share", ""},
        {u"", ""},
        {u"\\", ""},
        {std::u16string(u"a\0b", 3), ""},
    };
    for (const Case& c : cases) {
        // Joined as plain text, not as a path, because relative already begins with a slash.
        std::string expected = c.relative.empty() ? "" : m_root.string() + c.relative;
        EXPECT_EQ(ce::ResolvePlatformPath(c.path), expected) << ce::ToUtf8(c.path);
    }
}

TEST_F(FileRootTest, DefaultRootIsTheEnvironmentsOrTheWorkingFolder)
{
    const char* pOld = getenv("QZV_ROOT");
    // Copied, since the string getenv points to may change once the environment is modified.
    std::string old = pOld ? pOld : "";
    // The root set by the fixture has to go first, as the fallbacks apply only without one.
    ce::SetFileRoot("");
    unsetenv("QZV_ROOT");
    EXPECT_EQ(ce::FileRoot(), fs::current_path().string());
    ASSERT_EQ(setenv("QZV_ROOT", "/tmp/qzv-root-test", 1), 0);
    // The variable was set after the root was dropped, so FileRoot must read the environment when
    // it is called.
    EXPECT_EQ(ce::FileRoot(), "/tmp/qzv-root-test");
    // Two leading backslashes mark a server path and are refused, while one means the root.
    EXPECT_EQ(ce::ResolvePlatformPath(u"\\\\Windows\\x"), "");
    EXPECT_EQ(ce::ResolvePlatformPath(u"\\Windows\\x"), "/tmp/qzv-root-test/Windows/x");
    // The environment belongs to the whole process, so later tests depend on the old state coming
    // back, including the case where the variable was not set.
    if (pOld) {
        setenv("QZV_ROOT", old.c_str(), 1);
    } else {
        unsetenv("QZV_ROOT");
    }
}

TEST_F(FileRootTest, ReadsAFileWithAShortReadAtItsEnd)
{
    WriteHostFile("Windows/script.bts", "0123456789");
    ScopedHandle file(CreateFileW(u"\\Windows\\script.bts", GENERIC_READ, 0, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    char buffer[8];
    // Reading 10 bytes in steps of 8 gives 8, then 2, then 0. The end of the file is a successful
    // read with a count of 0, not an error.
    DWORD cbRead = 99;
    ASSERT_TRUE(ReadFile(file.get(), buffer, 8, &cbRead, NULL));
    EXPECT_EQ(std::string(buffer, cbRead), "01234567");
    ASSERT_TRUE(ReadFile(file.get(), buffer, 8, &cbRead, NULL));
    EXPECT_EQ(std::string(buffer, cbRead), "89");
    ASSERT_TRUE(ReadFile(file.get(), buffer, 8, &cbRead, NULL));
    EXPECT_EQ(cbRead, 0u);
}

TEST_F(FileRootTest, WritesAndCreatesFiles)
{
    ScopedHandle file(CreateFileW(u"Windows\\out.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0,
                                  NULL));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD cbWritten = 0;
    ASSERT_TRUE(WriteFile(file.get(), "abc", 3, &cbWritten, NULL));
    EXPECT_EQ(cbWritten, 3u);
    // Read back while the handle is still open, so written data must reach the host file without
    // waiting for the close.
    EXPECT_EQ(ReadHostFile("Windows/out.bin"), "abc");

    // A write-only handle cannot read.
    char c;
    DWORD cbRead = 0;
    EXPECT_FALSE(ReadFile(file.get(), &c, 1, &cbRead, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Creating over it truncates and says it existed.
    ScopedHandle again(CreateFileW(u"Windows\\out.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0,
                                   NULL));
    ASSERT_NE(again.get(), INVALID_HANDLE_VALUE);
    // The open succeeded and still sets an error code. This is how a caller learns that
    // CREATE_ALWAYS replaced a file, where the first creation left 0.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadHostFile("Windows/out.bin"), "");
}

TEST_F(FileRootTest, NamesMatchFilesWhateverTheirCase)
{
    WriteHostFile("Windows/tiinit_7.2.31.bts", "script");
    // Both the folder and the file name differ in case from what is on disk.
    ScopedHandle file(CreateFileW(u"\\WINDOWS\\TIInit_7.2.31.bts", GENERIC_READ, 0, NULL,
                                  OPEN_EXISTING, 0, NULL));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    char buffer[16];
    DWORD cbRead = 0;
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &cbRead, NULL));
    EXPECT_EQ(std::string(buffer, cbRead), "script");

    // A new file goes into the folder that exists, under the name given.
    ScopedHandle created(CreateFileW(u"windows\\New.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0,
                                     NULL));
    ASSERT_NE(created.get(), INVALID_HANDLE_VALUE);
    // The folder was asked for as "windows" but the existing "Windows" is used; only the new file
    // takes its spelling from the caller.
    EXPECT_TRUE(fs::exists(m_root / "Windows" / "New.txt"));
}

TEST_F(FileRootTest, OpenFailuresSetTheTargetsErrors)
{
    // Target for the rows that must fail on an existing file. Its contents are compared at the
    // end.
    WriteHostFile("Windows/there.txt", "x");
    struct Case {
        const char* name;
        std::u16string path;
        DWORD dwAccess;
        DWORD dwDisposition;
        // The last error expected after the failed open. "ABC9:" has the form of a device name and
        // so gets a device error, while the colon of a drive letter makes the path refused with
        // ERROR_ACCESS_DENIED. A missing file and a missing folder have different codes as well.
        DWORD dwError;
    } cases[] = {
        {"missing file", u"Windows\\absent.bts", GENERIC_READ, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"missing folder on create", u"NoFolder\\new.txt", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND},
        {"outside the root", u"..\\escape.txt", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"drive letter", u"C:\\Windows\\x", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a folder", u"Windows", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"create new over existing", u"Windows\\there.txt", GENERIC_WRITE, CREATE_NEW,
         ERROR_FILE_EXISTS},
        {"unknown disposition", u"Windows\\there.txt", GENERIC_READ, 77, ERROR_INVALID_PARAMETER},
        {"truncate without write access", u"Windows\\there.txt", GENERIC_READ,
         TRUNCATE_EXISTING, ERROR_ACCESS_DENIED},
        {"unknown device", u"ABC9:", GENERIC_READ, OPEN_EXISTING, ERROR_DEV_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        HANDLE h = CreateFileW(c.path.c_str(), c.dwAccess, 0, NULL, c.dwDisposition, 0, NULL);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.dwError) << c.name;
    }
    EXPECT_EQ(ReadHostFile("Windows/there.txt"), "x");  // no failed open touched it
}

TEST_F(FileRootTest, FileCallsOnWrongHandlesFail)
{
    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, NULL));
    char buffer[4];
    // Starts at 5 so that the 0 below shows the failed read cleared it.
    DWORD cb = 5;
    EXPECT_FALSE(ReadFile(event.get(), buffer, 4, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(cb, 0u);
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buffer, 4, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeviceIoControl(event.get(), 1, NULL, 0, NULL, 0, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    WriteHostFile("f.txt", "abc");
    HANDLE file = CreateFileW(u"f.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The handle is of a kind the call accepts, so the error is ERROR_NOT_SUPPORTED, unlike the
    // event handle above, which is invalid for it.
    EXPECT_FALSE(DeviceIoControl(file, 1, NULL, 0, NULL, 0, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // An open file is not something that can be waited on, so the call fails at once instead of
    // timing out.
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_FALSE(ReadFile(file, buffer, 4, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
