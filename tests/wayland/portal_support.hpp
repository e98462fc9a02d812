// Fixtures for the desktop-portal capture: a private session bus with no
// service folders (nothing real starts on demand), a scriptable stand-in for
// the portal's screenshot service on it, and a monitor that records the
// match rules clients add.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace portal_testing {

using testing_support::Background;
using testing_support::EnvChanges;
using testing_support::TempDir;

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    EnvChanges env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

private:
    TempDir dir_;
    std::string address_;
    std::unique_ptr<Background> daemon_;
};

// What the stand-in answers to Screenshot (see portal_standin.py).
struct PortalScript {
    std::uint32_t code = 0;
    std::string picture;  // a PNG copied afresh for every call
    std::string fileName = "Screenshot one.png";
    std::optional<std::string> uri;
    bool noUri = false;
    std::vector<std::string> decoys;  // "other_path", "one_value", "other_sender"
    bool early = false;
    std::optional<std::string> refuse;
    bool stringHandle = false;
};

class StandInPortal {
public:
    StandInPortal(const PrivateBus& bus, const PortalScript& script);
    ~StandInPortal();
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    void rescript(const PortalScript& script);
    // Where the copies of the picture are written.
    const std::string& folder() const { return work_; }
    std::string copyPath() const { return work_ + "/" + fileName_; }
    const std::string& uniqueName() const { return uniqueName_; }
    // One entry per call received, in order.
    std::vector<nlohmann::json> calls() const;
    std::string diagnostics() const;

private:
    TempDir dir_;
    std::string work_;
    std::string fileName_;
    std::string uniqueName_;
    std::unique_ptr<Background> process_;
};

// A monitor connection (BecomeMonitor, through dbus-monitor) that records
// every AddMatch call on the bus.
class MatchMonitor {
public:
    explicit MatchMonitor(const PrivateBus& bus);
    ~MatchMonitor();
    // Waits until everything sent on the bus so far has reached the monitor,
    // then returns the match rules seen since it started (probes excluded).
    std::vector<std::string> rules();

private:
    void probe(const std::string& marker);

    const PrivateBus& bus_;
    TempDir dir_;
    int probes_ = 0;
    std::unique_ptr<Background> process_;
};

// Whether `name` has an owner on the bus.
bool nameOwned(const PrivateBus& bus, const std::string& name);

// The real xdg-desktop-portal with its wlroots back end, for a wlroots
// compositor: pipewire (which the back end needs), the back end, a stub
// Access portal (without one the portal offers no Screenshot), then the
// portal itself, each started on the bus and waited for.
class RealPortal {
public:
    RealPortal(const PrivateBus& bus, const std::string& runtimeDir,
               const std::string& waylandDisplay);
    ~RealPortal();
    std::string diagnostics() const;

private:
    TempDir dir_;
    std::unique_ptr<Background> pipewire_, backEnd_, portal_;
};

}  // namespace portal_testing
