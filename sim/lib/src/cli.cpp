// Version line and help wrapping.
#include "sim/cli.h"

#include <sstream>

namespace sim {

// Builds the version line from the caller's program name and a version fixed at compile time, and
// wraps help text to a given width behind a left margin.
std::string VersionLine(const std::string& program)
{
    return program + " " QZV_VERSION " (qzvhci)";
}

std::string WrapText(const std::string& text, size_t indent, size_t width)
{
    std::istringstream words(text);
    std::string out;
    std::string line;
    const std::string margin(indent, ' ');
    for (std::string word; words >> word;) {
        // The 1 is the joining space. The empty-line check lets a word longer than the width stand
        // on a line of its own.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += margin + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) {
        out += margin + line + "\n";
    }
    return out;
}

}  // namespace sim
