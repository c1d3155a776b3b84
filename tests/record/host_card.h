// The host SD card for recording tests: /proc/partitions listing mmcblk0p1, its device node naming "vfat"
// and an empty card folder under the given root folder.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

inline bool prepare_host_card(const std::string &root)
{
    if (system(("mkdir -p '" + root + "/proc' '" + root + "/dev' && rm -rf '" + root + "/emu/sdcard' '" +
                root + "/mnt' && mkdir -p '" + root + "/emu/sdcard'")
                   .c_str()) != 0)
        return false;
    std::ofstream(root + "/proc/partitions")
        << "major minor  #blocks  name\n\n 179        0   15558144 mmcblk0\n"
           " 179        1   15554048 mmcblk0p1\n";
    std::ofstream(root + "/dev/mmcblk0p1") << "vfat\n";
    return true;
}
