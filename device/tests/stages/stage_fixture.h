#pragma once
// Stages on the device registry against the simulated instrument, with its motor axes in deterministic
// time (each status read is 10 ms of motion).

#include "kz/devices.h"
#include "kz/instrument_sim.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/testing/event_loop_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kz::testing {

// One transaction the instrument served: a write with its words, or a read with its word count.
struct Served {
    bool write = false;
    uint32_t address = 0;
    std::vector<uint32_t> words; // written words; empty for a read
    std::size_t count = 0;       // words moved
    bool operator==(const Served&) const = default;
};

inline Served W(uint32_t address, std::vector<uint32_t> words)
{
    const std::size_t n = words.size();
    return Served{true, address, std::move(words), n};
}
inline Served R(uint32_t address, std::size_t count)
{
    return Served{false, address, {}, count};
}

inline std::ostream& operator<<(std::ostream& out, const Served& s)
{
    out << (s.write ? "W 0x" : "R 0x") << std::hex << s.address;
    for (uint32_t w : s.words) {
        out << " 0x" << w;
    }
    return out << std::dec << (s.write ? "" : " x") << (s.write ? std::string() : std::to_string(s.count));
}

class StageFixture : public ::testing::Test {
protected:
    using json = nlohmann::json;

    StageFixture()
    {
        sim->Motors().SetTimeMode(SimTimeMode::deterministic);
        sim->Motors().SetStep(std::chrono::milliseconds(10));
    }

    void TearDown() override
    {
        Devices::Shutdown();
        EXPECT_EQ(sim->Violations(), 0u) << ::testing::PrintToString(sim->ViolationLog());
        // The settings a test made are dropped: the next test starts from the stored configuration.
        Res::LoadConfig();
    }

    // The registry on the simulated instrument (or on a port that does not exist).
    void InitDevices(bool reachable = true)
    {
        Res::Set(reachable ? sim->PortName() : std::string("/dev/kz-no-such-port"), "/device/avalon/port");
        Res::Set(5000, "/device/avalon/timeout_us");
        Devices::Init();
    }

    std::shared_ptr<Stage> Configure(const std::string& name, const json& cfg)
    {
        Res::Set(cfg, "/device/stages/" + name);
        return Devices::GetStage(name);
    }

    // Every transaction served from the given one on.
    std::vector<Served> Log(std::size_t from = 0) const
    {
        std::vector<Served> out;
        const auto log = sim->Transactions();
        for (std::size_t i = from; i < log.size(); ++i) {
            const bool write = log[i].code == 0x04;
            out.push_back(Served{write, log[i].address, write ? log[i].words : std::vector<uint32_t>{},
                                 log[i].words.size()});
        }
        return out;
    }
    std::vector<Served> Writes(std::size_t from = 0) const
    {
        std::vector<Served> out;
        for (Served& s : Log(from)) {
            if (s.write) {
                out.push_back(std::move(s));
            }
        }
        return out;
    }
    std::size_t ServedCount() const { return sim->Transactions().size(); }

    EventLoopScope loop;
    std::unique_ptr<InstrumentSim> sim = std::make_unique<InstrumentSim>();
};

} // namespace kz::testing
