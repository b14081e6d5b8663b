// A process with a device monitor, driven over its standard input by the
// multi-process tests. Commands, one a line:
//   W                        -> "W 1" while this process watches the bus, else "W 0"
//   T                        -> "T" and one "slot:type:state:device" per record
//   U device op slot type    -> mirrors another process's event; "U"
//   Q                        -> stops the monitor; "Q"
// Every device event is printed as "E event slot type device".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "slots/CMonitor.h"

namespace {

std::mutex g_OutputLock;

void Print(const std::string &line)
{
    std::lock_guard<std::mutex> hold(g_OutputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

CK_RV OnEvent(void *, const DeviceEvent *event)
{
    std::ostringstream line;
    line << "E " << event->event << " " << event->slotId << " " << static_cast<int>(event->deviceType) << " "
         << event->deviceName;
    Print(line.str());
    return CKR_OK;
}

} // namespace

int main()
{
    CMonitor monitor;
    if (monitor.Start(&OnEvent, nullptr) != CKR_OK || !monitor.StartThread()) {
        Print("F");
        return 1;
    }
    Print("R");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "W") {
            Print(monitor.IsWatching() ? "W 1" : "W 0");
        } else if (verb == "T") {
            std::ostringstream out;
            out << "T";
            for (const auto &[slot, record] : monitor.CopyDeviceMap())
                out << " " << slot << ":" << static_cast<int>(record.deviceType) << ":" << record.state << ":"
                    << (record.deviceName.empty() ? "-" : record.deviceName);
            Print(out.str());
        } else if (verb == "U") {
            std::string device;
            CK_ULONG op = 0;
            uint64_t slot = 0;
            int type = 0;
            in >> device >> op >> slot >> type;
            monitor.UpdateTable(device == "-" ? "" : device, op, slot, static_cast<uint8_t>(type));
            Print("U");
        } else if (verb == "Q") {
            monitor.Stop();
            Print("Q");
            return 0;
        }
    }
    return 0;
}
