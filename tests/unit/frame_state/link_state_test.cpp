// The link word: which faults fail which connection, and a fault that meets
// the open's last step.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame/lifecycle.h"

namespace {

class LinkStateTest : public ::testing::Test {
protected:
    void SetUp() override { SHARED_SET(g_dwLinkState, 0); }
    void TearDown() override { SHARED_SET(g_dwLinkState, 0); }

    // A fresh connection in the given phase; its word.
    static DWORD Link(DWORD dwPhase)
    {
        BeginLink();
        SetLinkPhase(dwPhase);
        return SHARED_GET(g_dwLinkState);
    }
};

TEST_F(LinkStateTest, AFaultFailsOnlyThisConnectionWhileItOpensOrIsOpen)
{
    struct Case {
        DWORD dwPhase;
        BOOL fFails;
    };
    const Case cases[] = {
        {LINK_OPENING, TRUE}, {LINK_OPEN, TRUE},     {LINK_FAILED, FALSE},
        {LINK_CLOSING, FALSE}, {LINK_CLOSED, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwPhase);
        const DWORD dwLink = Link(c.dwPhase);
        EXPECT_EQ(FailLink(dwLink), c.fFails);
        EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), c.fFails ? static_cast<DWORD>(LINK_FAILED)
                                                                 : c.dwPhase);
    }
    // A fault of an earlier connection fails none.
    const DWORD dwEarlier = Link(LINK_OPEN);
    const DWORD dwNow = Link(LINK_OPEN);
    EXPECT_FALSE(FailLink(dwEarlier));
    EXPECT_EQ(SHARED_GET(g_dwLinkState), dwNow);
}

// Waits for the other thread by looking, and gives the core away between
// looks only after a while: with one processor the other thread must run.
template <class Done>
void AwaitOther(Done done)
{
    for (int cLooks = 0; !done(); ++cLooks) {
        if (cLooks > 1000) {
            std::this_thread::yield();
        }
    }
}

TEST_F(LinkStateTest, AFaultThatMeetsTheOpensEndStillFailsTheLink)
{
    // The dispatch thread meets a fault while the open makes its last move,
    // OPENING -> OPEN: whichever comes first, the link ends FAILED and the
    // fault is the one that fails it (it starts the recovery). Many rounds,
    // each started on both threads at once, the open's move a little later
    // in each round than in the one before, so that in some of them it
    // falls between the fault's looks at the word.
    constexpr int kRounds = 200000;
    std::atomic<int> started{-1};
    std::atomic<int> faulted{-1};
    std::atomic<DWORD> link{0};
    int cFailures = 0;
    std::atomic<int> cUnfailed{0};
    std::thread fault([&] {
        for (int i = 0; i < kRounds; ++i) {
            AwaitOther([&] { return started.load() >= i; });
            if (!FailLink(link.load())) {
                cUnfailed.fetch_add(1);
            }
            faulted.store(i);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        link.store(Link(LINK_OPENING));
        started.store(i);
        for (volatile int cDelay = i % 200; cDelay > 0; cDelay = cDelay - 1) {
        }
        CompleteLinkOpen();
        AwaitOther([&] { return faulted.load() >= i; });
        if (LinkPhase(SHARED_GET(g_dwLinkState)) != LINK_FAILED) {
            ++cFailures;
        }
    }
    fault.join();
    EXPECT_EQ(cUnfailed.load(), 0) << "faults that failed no link, of " << kRounds;
    EXPECT_EQ(cFailures, 0) << "links left open after a fault, of " << kRounds;
}

}  // namespace
