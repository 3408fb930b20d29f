// The campaign's table and its verdict.
#pragma once

#include <ostream>

#include "soak_campaign.h"
#include "soak_options.h"

namespace qzv::soak {

// Prints the table; true when every property held.
bool Report(const SoakOptions& options, const SoakResult& result, std::ostream& out);

}  // namespace qzv::soak
