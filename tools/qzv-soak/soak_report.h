// The campaign's table and its verdict.
#pragma once

#include <ostream>
#include <string>

#include "soak_campaign.h"
#include "soak_options.h"

namespace qzv::soak {

// Prints the table; true when every property held.
bool Report(const SoakOptions& options, const SoakResult& result, std::ostream& out);

// The same as one JSON object on one line, for scripts (scripts/plots.sh):
// the run's settings, the counts, each fault kind's tally, each recovery
// (kind, after_packets, ms), the host's figures at start, after the
// warm-up and at the end, and the samples over the power cycles (cycle,
// threads, fds, rss_kb); held is the verdict.
std::string ReportJson(const SoakOptions& options, const SoakResult& result, bool held);

}  // namespace qzv::soak
