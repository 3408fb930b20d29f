// The control channel's client end.
#include <sstream>

#include "sim/control.h"
#include "unix_socket.h"

namespace sim {
namespace {

// Talks to a control server over a unix stream socket, one line out and one line back. The
// constructor connects; Request sends a line and blocks until a whole answer line has come, and
// the other calls reach it through Command. Bytes read past an answer stay in m_buffered for the
// next Request. Socket failures are thrown with errno, while an answer that is not ok only shows
// in the return value.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ControlClient::ControlClient(const std::string& path) {
    sockaddr_un addr = UnixAddress(path);
    m_fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_fd) Fail("socket");
    if (connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Fail("connect " + path);
}

// The line must hold no newline of its own: the server would answer twice, and later requests
// would read the wrong answer.
std::string ControlClient::Request(const std::string& line) {
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
        ssize_t n = send(m_fd.Get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("control send");
        done += static_cast<size_t>(n);
    }
    size_t eol;
    while ((eol = m_buffered.find('\n')) == std::string::npos) {
        char chunk[4096];
        ssize_t n = read(m_fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A closed connection makes read return 0 without setting errno, so Fail needs one set
        // here.
        if (n == 0) errno = ECONNRESET;
        if (n <= 0) Fail("control receive");
        m_buffered.append(chunk, static_cast<size_t>(n));
    }
    std::string answer = m_buffered.substr(0, eol);
    m_buffered.erase(0, eol + 1);
    return answer;
}

bool ControlClient::Command(const std::string& line, std::string* answer) {
    std::string reply = Request(line);
    // Comparing with the space included keeps a word such as "okay" from passing as success.
    bool ok = reply == "ok" || reply.rfind("ok ", 0) == 0;
    if (answer) *answer = std::move(reply);
    return ok;
}

bool ControlClient::InjectGarbage(uint8_t byte) { return Command("garbage " + std::to_string(byte)); }

std::map<std::string, std::string> ControlClient::Stats() {
    std::map<std::string, std::string> out;
    std::string answer;
    if (!Command("stats", &answer)) return out;
    // Command succeeded, so the answer starts with "ok" and dropping two characters is within
    // range.
    std::istringstream words(answer.substr(2));
    for (std::string w; words >> w;) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

}  // namespace sim
