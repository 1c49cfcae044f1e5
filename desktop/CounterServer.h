// The other vendor's counter web server: which model a serial number belongs
// to, and that model's update package. Also the texts of the models and the
// history of serial numbers entered before. The requests block, so the
// dialog runs them off its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/UtilityProfile.h"

namespace NvxUpdate {

// The model whose package goes into the flashing program's folder, which is
// then started; every other model's package goes onto a flash disk.
inline constexpr int kModelWithFlashingProgram = 1;

// The text shown for a model number ("Undefined" for numbers not known).
std::wstring CounterModelText(int model);

class CCounterServer {
public:
    // With `cancelled`, a request under way is abandoned soon after the flag
    // turns true, and fails.
    CCounterServer(std::wstring host, std::uint16_t port,
                   const std::atomic<bool>* cancelled = nullptr);
    // The server named in the profile.
    explicit CCounterServer(const CUtilityProfile& profile);

    // The model of `serial`; the result is the error text, empty on success.
    // A serial number the server does not know (model 0) is an error.
    std::wstring GetModel(const std::wstring& serial, int& model) const;
    // The update package of `model` into `body`; the error text, empty on success.
    std::wstring GetUpdate(int model, std::string& body) const;

private:
    std::wstring HttpGetObject(const std::wstring& objectPath, std::string& body) const;

    std::wstring host_;
    std::uint16_t port_;
    const std::atomic<bool>* cancelled_;
};

// The model number in a reply body: the number after "\"model\":", up to the
// next "}", read as atoi reads it, a number beyond int giving its limit; 0 when
// there is none.
int ParseModelReply(const std::string& body);

// The serial numbers entered before, oldest first.
std::vector<std::wstring> LoadSerialHistory(const CUtilityProfile& profile);
// Appends `serial` unless it is already there, dropping the oldest entry
// once 20 are kept.
void RememberSerial(const CUtilityProfile& profile, const std::wstring& serial);

}  // namespace NvxUpdate
