// The registry's stages: made on first request from "/device/stages/{name}" and configured over the bus.
#include "devices_impl.h"

#include "kz/devices.h"
#include "kz/res.h"
#include "kz/stage.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kz {

std::shared_ptr<Stage> Devices::GetStage(const std::string& name)
{
    DevicesRegistry& registry = GetDevicesRegistry();
    if (auto it = registry.stages.find(name); it != registry.stages.end()) {
        return it->second;
    }
    std::shared_ptr<Stage> stage;
    try {
        const std::string key = fmt::format("/device/stages/{}", name);
        if (!Res::Has(key)) {
            return {};
        }
        stage = std::make_shared<Stage>(name, registry.avalon);
        // Listed before it is configured: a request for the same name from a UI handler that runs while
        // the configuration blocks gets this stage instead of making a second one for the same axis.
        registry.stages.insert_or_assign(name, stage);
        stage->Config(Res::Get(key));
    } catch (const std::exception& e) {
        spdlog::error("Devices: stage '{}' is not available: {}", name, e.what());
        if (DevicesRegistry* still = FindDevicesRegistry(); still == &registry) {
            if (auto it = still->stages.find(name); it != still->stages.end() && it->second == stage) {
                still->stages.erase(it);
            }
        }
        return {};
    }
    return stage;
}

} // namespace kz
