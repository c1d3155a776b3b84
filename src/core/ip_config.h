// The SD-card address files: once per card insertion, the camera's IP address is exchanged between
// /customer/network_config.ini and two INI files, /customer/sd/setip.txt (an address to take) and
// /customer/sd/curip.txt (the address in force), each with key IP in section [NET_CONFIG]. Nothing in the
// camera program calls this module.
#pragma once

#include <cstdint>

#define IP_SETIP_PATH "/customer/sd/setip.txt"
#define IP_CURIP_PATH "/customer/sd/curip.txt"

enum { IP_TEXT_MAX = 24 };

// 1 a valid dotted address; 2 an octet before a dot above 255; 3 a character neither digit nor dot; 4 more
// than 15 characters; 5 no text, not exactly three dots, an empty octet, or a last octet of 0 or above 255.
int ip_rule_check(const char *ip);
// Copies the stored address into curip.txt when it is valid; 0, or -1 (with a line) when it is not.
int IP_Network_Ini_Read(void);
// Takes a valid address of setip.txt into network_config.ini when it differs from the stored one; 0 (also
// when equal), or -1 (with a line) when setip.txt has no valid address.
int IP_Network_Ini_Write(void);
// The per-insertion step, to be called periodically: on a newly seen card, mounts it (unless the storage
// module holds it), creates the two files when missing, and when both exist exchanges the addresses.
// 0, or -1 when the card cannot be mounted.
int IP_SDCard_Mount_rw_ontick(void);
// Switch 1 writes the default address 192.168.1.25 and 192.168.1.26 in turn into network_config.ini and
// answers the address's last number; any other switch writes nothing and answers 0.
int IP_Network_Ini_Toggle(int on);
