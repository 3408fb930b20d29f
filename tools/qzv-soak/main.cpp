// qzv-soak: the soak and fault campaign (see --help).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "soak_campaign.h"
#include "soak_options.h"
#include "soak_report.h"

// Everything that can be checked cheaply is checked before RunCampaign, and a missing piece ends
// the program with kExitMissing.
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
        // If the link cannot be resolved, canonical returns an empty path and the host becomes
        // plain "qzv-host", relative to the current folder; the access test below then judges it.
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
    // A report that cannot be written is found out now, not hours later.
    if (!options.json.empty() && options.json != "-" && !std::ofstream(options.json, std::ios::trunc)) {
        // The probe creates the file or empties an existing one, so an earlier report is gone from
        // here on.
        return qzv::cli::Fail(program, qzv::cli::kExitMissing, "cannot create the JSON report " + options.json);
    }
    const SoakResult result = RunCampaign(options);
    std::ostringstream table;
    const bool fHeld = Report(options, result, table);
    // A setup error outranks the verdict, since nothing was then measured. In that case the table
    // goes to stderr; otherwise it goes to stdout, unless the JSON was asked for there, so that
    // the two do not mix.
    const int code = !result.setupError.empty() ? qzv::cli::kExitMissing
                     : fHeld                    ? qzv::cli::kExitOk
                                                : qzv::cli::kExitFailed;
    (code == qzv::cli::kExitMissing ? std::cerr : std::cout) << (options.json == "-" && code != qzv::cli::kExitMissing ? "" : table.str());
    if (!options.json.empty()) {
        // The JSON is written after a setup error as well.
        const std::string json = ReportJson(options, result, fHeld) + "\n";
        if (options.json == "-") {
            std::cout << json << std::flush;
        } else {
            std::ofstream file(options.json, std::ios::trunc);
            file << json;
            // Closing flushes the buffer, so a write that fails only then, as on a full disk,
            // still shows in the stream's state.
            file.close();
            if (!file) {
                qzv::cli::Fail(program, qzv::cli::kExitFailed, "cannot write the JSON report to " + options.json);
                // An unwritten report turns success into failure but does not hide a code that
                // already tells of a problem.
                return code == qzv::cli::kExitOk ? qzv::cli::kExitFailed : code;
            }
        }
    }
    return code;
}
