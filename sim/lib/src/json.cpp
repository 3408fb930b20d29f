// JSON writing.
#include "sim/json.h"

#include <cmath>
#include <cstdio>

namespace sim {

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value, int decimals)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& value)
{
    m_members += (m_members.empty() ? "" : ",") + JsonString(key) + ":" + value;
    return *this;
}

}  // namespace sim
