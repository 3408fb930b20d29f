// Text forms of the counters and of addresses.
#include <cstdio>
#include <sstream>

#include "sim/controller.h"

namespace sim {

// Writes the counters as one line of space-separated key=value pairs, and turns device addresses
// into colon-separated text and back. ToKeyValue lists its counters in a local table, so their
// order in the output is the order of the rows, after the two state fields. FormatAddress and
// ParseAddress use the same byte order, so an address survives the round trip.
std::string Stats::ToKeyValue() const {
    const std::pair<const char*, uint64_t> counters[] = {
        {"bytes_in", bytesIn}, {"bytes_out", bytesOut},
        {"commands", commands}, {"unknown_commands", unknownCommands},
        {"acl_in", aclIn}, {"acl_bytes_in", aclBytesIn}, {"sco_in", scoIn},
        {"events_from_host", eventsFromHost},
        {"acl_out", aclOut}, {"acl_bytes_out", aclBytesOut}, {"events_out", eventsOut},
        {"garbage_bytes", garbageBytes},
        {"sleep_ind_sent", sleepIndSent}, {"sleep_ack_received", sleepAckReceived},
        {"sleep_aborted", sleepAborted},
        {"wake_up_ind_received", wakeUpIndReceived}, {"wake_up_ack_sent", wakeUpAckSent},
        {"wake_up_ind_sent", wakeUpIndSent}, {"wake_up_ack_received", wakeUpAckReceived},
        {"crossed_wake_ups", crossedWakeUps}, {"wake_ups_ignored", wakeUpsIgnored},
        {"packets_while_asleep", packetsWhileAsleep},
        {"unexpected_sleep_bytes", unexpectedSleepBytes},
        {"line_resets", lineResets}, {"hci_resets", hciResets},
        {"bytes_while_held", bytesWhileHeld},
        {"inquiries", inquiries}, {"connections_created", connectionsCreated},
        {"disconnections", disconnections},
        {"open_connections", openConnections}, {"recorded_commands", recordedCommands},
    };
    std::ostringstream out;
    out << "sleep_state=" << ToString(sleepState) << " reset_line=" << (resetLineHigh ? 1 : 0);
    for (const auto& [key, value] : counters) out << ' ' << key << '=' << value;
    return out.str();
}

std::string FormatAddress(const BdAddr& addr) {
    // Six pairs of digits, five colons and the closing NUL make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3],
                  addr[4], addr[5]);
    return text;
}

bool ParseAddress(const std::string& text, BdAddr* out) {
    Bytes bytes;
    if (text.size() != 17 || !ParseHex(text, &bytes) || bytes.size() != 6) return false;
    // ParseHex also takes spaces and dashes and does not care where they stand, so the colons are
    // checked here at 2, 5, 8, 11 and 14. "00-1A-7D-DA-71-13" passes the length and byte counts
    // and fails at index 2.
    for (size_t i = 2; i < text.size(); i += 3) {
        if (text[i] != ':') return false;
    }
    std::copy(bytes.begin(), bytes.end(), out->begin());
    return true;
}

}  // namespace sim
