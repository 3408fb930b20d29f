// The reset wire.
#include "host/lib/reset_wire.h"

#include "host/lib/console.h"

namespace qzv::host {

// Subscribes to GPIO line changes and forwards those of one pin to the simulator as text commands,
// counting drives and low-to-high edges.
ResetWire::ResetWire(SimProcess& sim, DWORD dwPin)
    : m_sim(sim), m_dwPin(dwPin), m_subscription([this](const ce::GpioLineChange& change) {
          if (change.dwPin != m_dwPin) {
              return;
          }
          ++m_drives;
          // m_level starts at 1, so a first drive high counts no release.
          if (change.level != 0 && m_level == 0) {
              ++m_releases;
          }
          m_level = change.level != 0;
          std::string answer;
          if (!m_sim.Command(change.level ? "reset-line 1" : "reset-line 0", &answer)) {
              PrintError("the simulator did not take the reset line: " + answer);
          }
      })
{
}

}  // namespace qzv::host
