// A link over a real pseudo-terminal with the device simulator at the other
// end: the serial port, its wrapper, the receive thread and C_PRAXO wired as
// the library wires them, with every duration shortened.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_link/CommPort.h"
#include "device_link/PortWrapper.h"
#include "device_link/Praxo.h"
#include "device_link/ReceiveThread.h"
#include "tools/praxo-sim/PraxoSimulator.h"

using namespace std::chrono_literals;

inline LinkTiming FastLinkTiming() {
    LinkTiming t;
    t.bulkReply = 500ms;
    t.linkQuery = 300ms;
    t.busyDefault = 30ms;
    t.delayCap = 100ms;
    t.busyTotalCap = 400ms;
    t.idlePeriod = 5ms;
    return t;
}

// The link's timing in the fixture. Exchanges that are answered end when the
// answer comes, so their waits can be long enough that only a broken link runs
// them out, however loaded the machine is; a test that waits out a silence
// sets the fast timing for it.
inline LinkTiming PatientLinkTiming() {
    LinkTiming t = FastLinkTiming();
    t.bulkReply = 10s;
    t.linkQuery = 10s;
    return t;
}

// Collects what reaches a hook on the receive thread, for the test thread to read.
template <typename T>
class Collected {
public:
    void Add(const T& item) {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
    }
    std::vector<T> Items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Polls (the hooks give no signal of their own) until n items are there.
    bool WaitForCount(size_t n, std::chrono::milliseconds timeout = 20000ms) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (Items().size() >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return Items().size() >= n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

class LinkOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ =
            std::filesystem::temp_directory_path() / ("kelm-link-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
        ::setenv("KELM_RUNTIME_DIR", runtimeDir_.c_str(), 1);

        sim_.Start();
        CommTiming commTiming;
        commTiming.watchPeriod = 20ms;
        port_ = std::make_unique<CCommPort>(false, commTiming);
        slavePath_ = sim_.SlavePath();
        port_->SetPortName(slavePath_.c_str());
        port_->SetBaudRate(921600);
        ASSERT_TRUE(port_->OpenConfigured());
        port_->ClearInput();
        wrapper_ = std::make_unique<CPortWrapper>(port_.get());
        wrapper_->SetOpen(true);
        link_ = std::make_unique<C_PRAXO>(4096, 4096, PatientLinkTiming());
        link_->AttachPort(wrapper_.get());
        receiveThread_.InstallSink(wrapper_.get());
        receiveThread_.Start(*port_);
        link_->Reset(true);
    }

    void TearDown() override {
        receiveThread_.Stop();
        if (link_) link_->AttachPort(nullptr);
        if (port_) port_->Close();
        port_.reset();
        sim_.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }

    PraxoSimulator sim_;
    std::unique_ptr<CCommPort> port_;
    std::unique_ptr<CPortWrapper> wrapper_;
    std::unique_ptr<C_PRAXO> link_;
    CReceiveThread receiveThread_;
    std::string slavePath_;
    std::filesystem::path runtimeDir_;
};
