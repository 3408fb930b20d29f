// qzv-soak: the soak and fault campaign (see --help).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "soak_campaign.h"
#include "soak_options.h"
#include "soak_report.h"

int main(int argc, char** argv)
{
    using namespace qzv::soak;
    SoakOptions options;
    std::string error;
    switch (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    case ParseResult::kHelp:
        std::cout << HelpText(argv[0]);
        return 0;
    case ParseResult::kVersion:
        std::cout << "qzv-soak 1.0\n";
        return 0;
    case ParseResult::kError:
        std::cerr << "qzv-soak: " << error << "\nTry '" << argv[0] << " --help'.\n";
        return 2;
    case ParseResult::kRun:
        break;
    }
    if (options.host.empty()) {
        std::error_code ignored;
        options.host = (std::filesystem::canonical("/proc/self/exe", ignored).parent_path() / "qzv-host").string();
    }
    if (::access(options.host.c_str(), X_OK) != 0) {
        std::cerr << "qzv-soak: no qzv-host at " << options.host << "\n";
        return 3;
    }
    // The power cycles switch the radio through qzv-ctl beside the host: a
    // missing one would fail every cycle, hours into a run.
    const std::string ctl = CtlProgram(options);
    if (options.powerCycles != 0 && ::access(ctl.c_str(), X_OK) != 0) {
        std::cerr << "qzv-soak: no qzv-ctl at " << ctl << " (the power cycles need it)\n";
        return 3;
    }
    // A report that cannot be written is found out now, not hours later.
    if (!options.json.empty() && options.json != "-" && !std::ofstream(options.json, std::ios::trunc)) {
        std::cerr << "qzv-soak: cannot create the JSON report " << options.json << "\n";
        return 3;
    }
    const SoakResult result = RunCampaign(options);
    std::ostringstream table;
    const bool fHeld = Report(options, result, table);
    const int code = !result.setupError.empty() ? 3 : fHeld ? 0 : 1;
    (code == 3 ? std::cerr : std::cout) << (options.json == "-" && code != 3 ? "" : table.str());
    if (!options.json.empty()) {
        const std::string json = ReportJson(options, result, fHeld) + "\n";
        if (options.json == "-") {
            std::cout << json << std::flush;
        } else {
            std::ofstream file(options.json, std::ios::trunc);
            file << json;
            file.close();
            if (!file) {
                std::cerr << "qzv-soak: cannot write the JSON report to " << options.json << "\n";
                return code == 0 ? 1 : code;
            }
        }
    }
    return code;
}
