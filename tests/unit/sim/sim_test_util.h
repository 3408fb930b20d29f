// Small helpers for the simulator's tests: hex literals, a clock the test
// moves by hand, and draining what the core hands out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace simtest {

inline sim::Bytes H(const std::string& hex) {
    sim::Bytes out;
    EXPECT_TRUE(sim::ParseHex(hex, &out)) << hex;
    return out;
}

class ManualClock {
public:
    sim::Clock::time_point Now() const { return *m_now; }
    void Advance(sim::Clock::duration d) { *m_now += d; }
    std::function<sim::Clock::time_point()> Function() const {
        auto now = m_now;
        return [now] { return *now; };
    }

private:
    // Shared so that a Config copy keeps reading the same time.
    std::shared_ptr<sim::Clock::time_point> m_now = std::make_shared<sim::Clock::time_point>(sim::Clock::now());
};

// Everything due now, as hex, one entry per chunk (at most limit).
inline std::vector<std::string> Drain(sim::Controller& c, size_t limit = 1000) {
    std::vector<std::string> out;
    while (out.size() < limit) {
        auto chunk = c.TakeOutput();
        if (!chunk) break;
        out.push_back(sim::ToHex(*chunk));
    }
    return out;
}

inline void Send(sim::Controller& c, const std::string& hex) { c.Receive(H(hex)); }

// A controller on a hand-moved clock.
struct Fixture {
    explicit Fixture(sim::Config config = {}) : controller(WithClock(std::move(config), clock)) {}
    static sim::Config WithClock(sim::Config config, const ManualClock& clock) {
        config.clock = clock.Function();
        return config;
    }
    ManualClock clock;
    sim::Controller controller;
};

}  // namespace simtest
