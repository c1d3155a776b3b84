// Encoder settings: getters and setters of stream format, picture size, rate-control type, bit rate and
// frame rate of the encoders, and the sensor's HDR state.
//
// Channel arguments are VENC channel numbers, row arguments rows of the channel table. Getters read the
// channel's attributes from the encoder; attribute setters change the running channel, size and format
// setters rebuild the row. One mutex is held over each setter's whole sequence, so setters from several
// threads never interleave (the pipeline lock stays inside each row start and stop).
#pragma once

#include <cstdint>

// 0 H.264, 1 H.265, 2 anything else (also when the attributes cannot be read).
int CODEC_GetStreamFormat(int chn);
// result[0] = picture height, result[1] = picture width; 0 x 0 when the attributes cannot be read.
void CODEC_GetResolution(uint32_t result[2], int chn);
// 1 constant bit rate, 0 variable (and when the attributes cannot be read).
int CODEC_GetRateType(int chn);
// Bit rate / 1024 (kbit/s in units of 1024 bit/s); 0 when the attributes cannot be read.
int CODEC_GetRate(int chn);
// Frames a second; 0 when the attributes cannot be read or the denominator is 0.
uint32_t CODEC_GetFrameRate(int chn);

// Attribute setters: 0, or the encoder's error word.
int CODEC_SetRateType(int chn, int constant);
// Bit rate := rate x 1024.
int CODEC_SetRate(int chn, int rate);
// A changed frame rate of VENC channel 1 restarts the stream server.
int CODEC_SetFrameRate(int chn, int fps);

// Logs the channel and its encoder type; changes nothing. 0.
int CODEC_SetVencAttr(int chn);

// Stop the row, store the size, start it again with its kind's functions. 0, the start's error, or -1 for
// a row outside 0 to 2.
int CODEC_SetResolution(int row, uint32_t height, uint32_t width);
// Rebuilds the row as H.264 (format 0) or H.265 (any other) and restarts the stream server registered
// with CODEC_SetStreamRestart. 0, the start's error, or -1 for a row outside 0 to 2 or a JPEG row.
int CODEC_SetStreamFormat(int row, int format);
// What CODEC_SetStreamFormat calls after a rebuild, so that the stream server follows the new codec (the
// RTSP module registers its teardown and start). Null: nothing.
void CODEC_SetStreamRestart(void (*restart)(void));
// Runs the registered restart: after a rebuild of the live row or a change of its frame rate, and when the
// start-up has built the rows (a server started before them has no stream to serve yet).
void CODEC_RestartStream(void);
// Stops the timer of the row's frame-fetch worker "venc_getdata_chn<row>". No such worker is ever opened
// here, so this only prints the worker module's not-found line.
void CODEC_StopGetDataTimer(int row);

// The sensor's plane (HDR) mode on pad 0, 0 or 1.
int CODEC_GetHDRMode(void);
// Does nothing and answers the value.
int CODEC_SwitchHDR(int value);
// Switches the sensor and the front end into (on non-zero) or out of HDR: VPE channel 0, the VIF-VPE bind,
// the VIF port and device go down; the sensor is restarted with the plane mode, the same resolution and 25
// (HDR) or 30 frames a second; VIF device and port, the VPE channel's HDR type and the bind (at the frame
// rate read before the switch) come back. 0, or the error word of the first failing step (nothing undone).
int videoSetHDR(int on);
