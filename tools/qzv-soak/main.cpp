// qzv-soak: the soak and fault campaign (see --help).
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "soak_campaign.h"
#include "soak_options.h"
#include "soak_report.h"

int main(int argc, char** argv)
{
    using namespace qzv::soak;
    SoakOptions options;
    std::string error;
    const qzv::cli::Program program = SoakProgram(&options);
    switch (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    case ParseResult::kHelp:
        std::cout << qzv::cli::HelpText(program);
        return qzv::cli::kExitOk;
    case ParseResult::kVersion:
        std::cout << qzv::cli::VersionLine(program.name) << "\n";
        return qzv::cli::kExitOk;
    case ParseResult::kError:
        return qzv::cli::UsageError(program, error);
    case ParseResult::kRun:
        break;
    }
    if (options.host.empty()) {
        std::error_code ignored;
        options.host = (std::filesystem::canonical("/proc/self/exe", ignored).parent_path() / "qzv-host").string();
    }
    if (::access(options.host.c_str(), X_OK) != 0) {
        return qzv::cli::Fail(program, qzv::cli::kExitMissing, "no qzv-host at " + options.host);
    }
    // The power cycles switch the radio through qzv-ctl beside the host: a
    // missing one would fail every cycle, hours into a run.
    const std::string ctl = CtlProgram(options);
    if (options.powerCycles != 0 && ::access(ctl.c_str(), X_OK) != 0) {
        return qzv::cli::Fail(program, qzv::cli::kExitMissing, "no qzv-ctl at " + ctl + " (the power cycles need it)");
    }
    const SoakResult result = RunCampaign(options);
    if (!result.setupError.empty()) {
        Report(options, result, std::cerr);
        return qzv::cli::kExitMissing;
    }
    return Report(options, result, std::cout) ? qzv::cli::kExitOk : qzv::cli::kExitFailed;
}
