// Where the programs keep their per-user files: the data folder (local
// database, traces, logs) and the configuration folder (settings files).
#pragma once

#include <filesystem>

namespace ZR480::Greyfin {

// $KELM_DATA_DIR, else $XDG_DATA_HOME/Kelm/ZUV, else ~/.local/share/Kelm/ZUV.
std::filesystem::path DataFolder();

// "logs" in the data folder: log files and crash reports. Empty when the data
// folder cannot be told.
std::filesystem::path LogFolder();

// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be told.
std::filesystem::path DataHome();

// $XDG_CONFIG_HOME/kelm, else ~/.config/kelm; empty when neither can be told.
std::filesystem::path ConfigFolder();

}  // namespace ZR480::Greyfin
