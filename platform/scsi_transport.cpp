/*
 * Turns a device path into an open transport and back into a drive name. A path with the simulator
 * prefix is looked up in the in-process registry and wrapped; other non-empty paths go to the SCSI
 * generic backend. The reverse lookup tells the two backends apart by their dynamic type, so a
 * transport of another kind has no drive name.
 */
#include "platform/scsi_transport.h"

#include <sys/stat.h>

#include "platform/sg_transport.h"
#include "platform/sysfs_drives.h"

namespace platform {
namespace {

constexpr const char kSimPrefix[] = "sim:";
// The array's size counts the closing null, hence 5 - 1 = 4 characters to compare and strip.
constexpr std::size_t kSimPrefixLength = sizeof(kSimPrefix) - 1;

// A simulated device opened by name; it answers in-process.
class SimTransport final : public ScsiTransport {
public:
    SimTransport(std::string path, std::string name, std::shared_ptr<ScsiTarget> target)
        : m_path(std::move(path)), m_name(std::move(name)), m_target(std::move(target)) {}

    ScsiResult execute(const ScsiCommand& command) override { return m_target->execute(command); }
    const std::string& path() const override { return m_path; }
    const std::string& name() const { return m_name; }
    const ScsiTarget* target() const { return m_target.get(); }

private:
    std::string m_path;
    std::string m_name;
    // Shared ownership keeps the device alive for this handle even after its name is removed from
    // the registry.
    std::shared_ptr<ScsiTarget> m_target;
};

}  // namespace

std::unique_ptr<ScsiTransport> openScsiTransport(const std::string& path, std::string* error,
                                                 TransportStatus* status) {
    if (path.compare(0, kSimPrefixLength, kSimPrefix) == 0) {
        std::string name = path.substr(kSimPrefixLength);
        sim_registry::Miss miss;
        // A bare prefix gives an empty name, which skips the registry; `miss` then keeps its
        // defaults, so the status is Gone and the text below is made here.
        auto target = name.empty() ? nullptr : sim_registry::find(name, &miss);
        if (!target) {
            if (error) *error = miss.text.empty() ? "no simulated device named \"" + name + "\"" : miss.text;
            if (status) *status = miss.status;
            return nullptr;
        }
        if (status) *status = TransportStatus::Accepted;
        return std::make_unique<SimTransport>(path, std::move(name), std::move(target));
    }
    if (path.empty()) {
        if (error) *error = "empty device path";
        if (status) *status = TransportStatus::Failed;
        return nullptr;
    }
    return SgTransport::open(path, error, status);
}

std::unique_ptr<ScsiTransport> openScsiTransport(const std::string& path, std::string* error) {
    return openScsiTransport(path, error, nullptr);
}

std::string driveNameOf(const ScsiTransport& transport) {
    if (auto* sim = dynamic_cast<const SimTransport*>(&transport)) {
        // Still the device registered under that name (not unplugged, not replaced)?
        auto registered = sim_registry::findRegistered(sim->name());
        // Compared by address: another device registered later under the same name is not the one
        // this handle talks to, so the answer is empty.
        return registered.get() == sim->target() ? sim->name() : std::string();
    }
    if (auto* sg = dynamic_cast<const SgTransport*>(&transport)) {
        return SysfsDrives().diskForSgDevice(sg->device()).value_or(std::string());
    }
    return {};
}

std::string pathForDriveName(const std::string& driveName) {
    if (!isPlainDeviceName(driveName)) return {};
    // Uses the lookup that leaves the resolver alone, so asking for a path does not open a
    // persisted device.
    if (sim_registry::findRegistered(driveName)) return kSimPrefix + driveName;
    return "/dev/" + driveName;
}

}  // namespace platform
