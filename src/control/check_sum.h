// The check functions of the control side's framing protocols.
//
// The engines keep no state: each takes its start value and returns the new register value, so a check can
// be continued over several pieces. The check functions share one form for the 0xAA family's tables: they
// store the check value in *out and return the number of check bytes a frame carries for it.
#pragma once

#include <cstdint>

// CRC-8/MAXIM-DOW with start value 0 (reflected polynomial 0x31, no final xor).
uint8_t crc8_table_calc(const uint8_t *data, uint32_t length, uint8_t start);
// CRC-16/XMODEM with start value 0 (polynomial 0x1021, most significant bit first, no final xor).
uint16_t crc16_table_calc(const uint8_t *data, uint32_t length, uint16_t start);
// The same CRC-16 bit by bit.
uint16_t crc16_bit_calc(const uint8_t *data, uint32_t length, uint16_t start);
// CRC-32 over polynomial 0x04C11DB7, most significant bit first, no final xor; the protocols start it at 0.
uint32_t crc32_table_calc(const uint8_t *data, uint32_t length, uint32_t start);

typedef int (*check_func)(const uint8_t *data, uint32_t length, uint32_t *out);

int head_check_const(const uint8_t *data, uint32_t length, uint32_t *out); // 0x55, 1 byte
int data_check_const(const uint8_t *data, uint32_t length, uint32_t *out); // 0x66, 1 byte
int check_sum8(const uint8_t *data, uint32_t length, uint32_t *out);       // 1 byte
int check_sum32(const uint8_t *data, uint32_t length, uint32_t *out);      // 4 bytes
int check_crc8(const uint8_t *data, uint32_t length, uint32_t *out);       // 1 byte
int check_crc16(const uint8_t *data, uint32_t length, uint32_t *out);      // 2 bytes, low byte first
int check_crc32(const uint8_t *data, uint32_t length, uint32_t *out);      // 4 bytes, low byte first
