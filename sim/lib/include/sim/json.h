// JSON output for scripts (qzv-ctl stats --json, qzv-soak --json): one
// object of members in the order added, on one line. Only writing; the
// text is UTF-8 as given, with the characters JSON requires escaped.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// text as a JSON string, quotes included.
std::string JsonString(const std::string& text);
// A finite number with up to `decimals` decimals; null for NaN or infinity.
std::string JsonNumber(double value, int decimals = 3);

class JsonObject {
public:
    // value: JSON text already (a number, an object, an array, ...).
    JsonObject& Raw(const std::string& key, const std::string& value);
    JsonObject& String(const std::string& key, const std::string& text) { return Raw(key, JsonString(text)); }
    JsonObject& Number(const std::string& key, uint64_t value) { return Raw(key, std::to_string(value)); }
    JsonObject& Bool(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
    std::string Text() const { return "{" + m_members + "}"; }

private:
    std::string m_members;
};

class JsonArray {
public:
    // value: JSON text already.
    JsonArray& Raw(const std::string& value)
    {
        m_items += (m_items.empty() ? "" : ",") + value;
        return *this;
    }
    std::string Text() const { return "[" + m_items + "]"; }

private:
    std::string m_items;
};

}  // namespace sim
