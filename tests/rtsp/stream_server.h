// Test helpers for the RTSP server: encoded test clips made with the ffmpeg program, a server built with
// the media-server facade and fed by callbacks that replay a clip at 30 frames a second, a private
// network namespace, and running peer programs.
#pragma once

#include "rtsp/media_server.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> bytes;

// The packs of a 320x180, 30 fps clip without B-frames, parameter sets before every key frame (every
// 30th picture): one pack per picture, the parameter sets in front of the key frames' slices. Made once.
const std::vector<bytes> &test_clip(bool h265);

// Moves this process into a fresh network namespace with loopback up, once (later calls give the first
// call's result); false when that is not allowed. Call it before any thread starts.
bool enter_private_network(void);

// Output (standard output and error) of a shell command line, and its exit status.
struct command_result {
    int status;
    std::string output;
};
command_result run_command(const std::string &command_line);
// Runs gst-launch-1.0 on the pipeline for at most timeout_s. Status 0 when the pipeline played to its end
// (EOS): rtspsrc's PAUSE on the way down can meet a server that already closed a client that stopped
// reading, which gst-launch reports as an error after the stream was played; an error before the end
// keeps gst-launch's status.
command_result gst_launch_play(const std::string &pipeline, int timeout_s);

struct stream_server {
    MediaServer ms{};
    int port = -1;
    bool h265 = true;
    bool fail_open = false;
    unsigned reclaim_seconds = MEDIA_SERVER_RECLAIM_SECONDS; // a client session's time-out
    std::atomic<bool> silent{false};                         // reads deliver nothing while set
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> live_handles{0};

    // Serves "main.264" on the first free port from first_port; the port, or -1.
    int start(bool use_h265, int first_port = 8554);
    void stop();
    std::string url() const;
};
