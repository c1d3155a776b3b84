// An eth0 for a camera program in a private network namespace (after sdk_enter_private_net): one end of a
// veth pair whose other end stays in the namespace too (this kernel may lack the dummy type), both up, so
// that the camera's address lookups and discovery find a link with an address.
#pragma once

#include "process.h"

#include <string>

// "" when eth0 is up with the address (e.g. "10.30.0.2/24"), else what ip said.
inline std::string private_eth0(const std::string &address)
{
    return shell_output("ip link add eth0 type veth peer name peer0 && ip addr add " + address +
                        " dev eth0 && ip link set peer0 up && ip link set eth0 up");
}
