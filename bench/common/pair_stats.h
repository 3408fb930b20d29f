// Figures that hold on a shared machine: the driver and its raw baseline
// run in alternating repetitions (ABAB), each pair gives one ratio, and the
// load average is reported beside them, so a busy neighbour shows up as a
// wide range rather than as a wrong median.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class PairRatios {
public:
    void Add(double dRatio) { m_ratios.push_back(dRatio); }
    size_t Count() const { return m_ratios.size(); }
    // ratio_median, ratio_min and ratio_max (prefixed), and load1.
    void Report(benchmark::State& state, const std::string& prefix = "ratio") const;

private:
    std::vector<double> m_ratios;
};

double Median(std::vector<double> values);
// The one-minute load average, or -1 when it cannot be read.
double LoadAverage();
// Which side goes first in pair i: alternates so neither always warms
// the caches for the other.
inline bool DriverFirst(size_t i) { return i % 2 == 0; }

}  // namespace bench
