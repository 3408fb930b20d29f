// A fixture that gives each test a freshly reset platform.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/testing.h"
#include "support/wait_until.h"

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        ce::SetDebugSinkNone();
    }
    void TearDown() override { ce::test::ResetPlatform(); }
};

using qzv::test::WaitUntil;

// A handle that is closed when the test leaves its scope.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h = NULL) : m_h(h) {}
    ~ScopedHandle()
    {
        if (m_h != NULL && m_h != INVALID_HANDLE_VALUE) {
            CloseHandle(m_h);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_h; }
    HANDLE release()
    {
        HANDLE h = m_h;
        m_h = NULL;
        return h;
    }

private:
    HANDLE m_h;
};

// How much a platform call counter (ce::test::CallCount) has grown since
// this was made.
struct CallDelta {
    const char* pszName;
    uint64_t at = ce::test::CallCount(pszName);
    uint64_t Now() const { return ce::test::CallCount(pszName) - at; }
};
