// One soak and fault campaign against qzv-host: the traffic, the faults
// and sleep cycles on their schedule, the power cycles, and what was seen.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process_stats.h"
#include "soak_options.h"

namespace qzv::soak {

struct FaultTally {
    unsigned injected = 0;
    unsigned recovered = 0;  // the driver restarted the transport and traffic resumed
    unsigned absorbed = 0;   // traffic went on without a restart
    unsigned stuck = 0;      // no restart and no traffic: nothing recovered
};

// One recovery: which fault, after how many packets, fault to traffic again.
struct RecoverySample {
    std::string kind;
    uint64_t afterPackets = 0;
    double ms = 0;
};

// The host's figures after a power cycle (0: before the first).
struct CycleSample {
    unsigned cycle = 0;
    ProcessStats stats;
};

struct SoakResult {
    std::string setupError;  // nonempty: the host did not come up
    std::string stopReason;  // nonempty: the traffic ended early, and why
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t lost = 0;             // outside recovery windows
    uint64_t lostInRecovery = 0;   // in flight when a fault struck, or during the restart
    uint64_t duplicated = 0;
    uint64_t reordered = 0;        // outside recovery windows
    std::map<std::string, FaultTally> faults;
    std::vector<double> recoveryMs;  // fault to traffic again
    std::vector<double> closeMs;     // the stack's close inside each recovery (stop to start, less 2.5 s)
    std::vector<RecoverySample> recoveries;  // each, in order
    std::vector<CycleSample> cycleSamples;   // at most a few hundred, evenly over the power cycles
    unsigned sleepCycles = 0;
    unsigned powerCycles = 0;
    unsigned powerFailures = 0;
    ProcessStats atStart;      // the host up, before the first connection
    unsigned warmUpCycles = 0;  // power cycles before afterWarmUp was read
    ProcessStats afterWarmUp;  // after the traffic and the warm-up's power cycles
    ProcessStats atEnd;
    double seconds = 0;
    int hostExit = 0;
};

// The power cycles before the memory is read for the judgement: a tenth
// of them, and at least as many as the event-log records the platform
// keeps in memory. Each cycle adds one, so the copy is full by then, as is
// the GPIO line journal (three changes a cycle); both keep their size after.
unsigned WarmUpCycles(unsigned powerCycles);

// The qzv-ctl that switches the radio: the one beside the host program.
std::string CtlProgram(const SoakOptions& options);

// Power cycles between two samples of the host's figures.
unsigned CycleSampleEvery(unsigned powerCycles);

SoakResult RunCampaign(const SoakOptions& options);

}  // namespace qzv::soak
