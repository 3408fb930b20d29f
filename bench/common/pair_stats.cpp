/*
 * Condenses the ratios gathered from the pairs into median and extremes, and publishes them as
 * counters of the running benchmark.
 */
#include "pair_stats.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Sorted {1, 2, 4, 9} gives (2 + 4) / 2 = 3, while {1, 2, 9} gives its middle element, 2.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double LoadAverage()
{
    double load[1] = {-1};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void PairRatios::Report(benchmark::State& state, const std::string& prefix) const
{
    if (m_ratios.empty()) {
        return;
    }
    const auto [lo, hi] = std::minmax_element(m_ratios.begin(), m_ratios.end());
    state.counters[prefix + "_median"] = Median(m_ratios);
    state.counters[prefix + "_min"] = *lo;
    state.counters[prefix + "_max"] = *hi;
    // Without the prefix, a second Report on the same state overwrites this.
    state.counters["pairs"] = static_cast<double>(m_ratios.size());
    state.counters["load1"] = LoadAverage();
}

}  // namespace bench
