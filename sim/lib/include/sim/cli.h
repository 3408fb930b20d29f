// What every program of the project shares on its command line: the
// version line and help text wrapped to the terminal's customary width.
#pragma once

#include <string>

namespace sim {

// "qzv-host 0.13.0 (qzvhci)".
std::string VersionLine(const std::string& program);

// text broken at blanks into lines of at most width columns, each
// indented by indent blanks and ending in a newline. A word longer than
// the line stands alone.
std::string WrapText(const std::string& text, size_t indent, size_t width = 80);

}  // namespace sim
