// g_hci opened on "COM2:" over a pseudo-terminal, as the driver's open
// does it (at the given baud rate), with its dispatch thread; closed as
// the driver's close does it.
#pragma once

#include <string>

namespace bench {

class DriverLink {
public:
    explicit DriverLink(const std::string& hostPath, unsigned baud = 921600);
    ~DriverLink();
    DriverLink(const DriverLink&) = delete;
    DriverLink& operator=(const DriverLink&) = delete;

    bool Valid() const { return m_fOpen; }

private:
    bool Open(const std::string& hostPath, unsigned baud);
    void Close();

    bool m_fOpen = false;
};

}  // namespace bench
