// Settings of the host emulation of the platform, read once from "/emu/emu.conf" under the root folder:
// lines "key=value"; blank lines and lines starting with '#' are skipped. A missing file or key gives the
// default of that setting.
#pragma once

#include <cstdint>

struct emu_config {
    uint64_t uuid; // chip unique id; default: derived from /etc/machine-id, so stable for one machine
};

const emu_config *emu_get_config(void);
