#include <map>
#include <mutex>

#include "platform/scsi_transport.h"

namespace platform::sim_registry {
namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ScsiTarget>> devices;
    Resolver resolver;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

void add(const std::string& name, std::shared_ptr<ScsiTarget> device) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.devices[name] = std::move(device);
}

void remove(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.devices.erase(name);
}

std::shared_ptr<ScsiTarget> find(const std::string& name, Miss* miss) {
    auto& r = registry();
    Resolver resolver;
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.devices.find(name); it != r.devices.end()) return it->second;
        resolver = r.resolver;
    }
    if (!resolver) return nullptr;
    // The resolver may take a while (it opens a persisted device): run it unlocked, and keep
    // whichever device was registered first if two threads resolved the same name.
    auto device = resolver(name, miss);
    if (!device) return nullptr;
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.devices.emplace(name, std::move(device));
    return it->second;
}

std::shared_ptr<ScsiTarget> findRegistered(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.devices.find(name); it != r.devices.end()) return it->second;
    return nullptr;
}

void setResolver(Resolver resolver) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.resolver = std::move(resolver);
}
}  // namespace platform::sim_registry
