// An RTSP server that makes its sessions on demand: a client's DESCRIBE of a name hands the name to a
// lookup callback, which makes a session (typically over a file of that name) that is then mounted. Each
// DESCRIBE gets a fresh session: it takes the name's mount at once from the one that the lookup made
// earlier, which stays whole for the clients that use it until they leave and is reclaimed then. Sessions
// added by other means are served as they are.
//
// The name comes from the network and the callback typically opens a file by it, so only names of 1 to 63
// characters from [A-Za-z0-9._-] without ".." reach the callback; others find nothing (404).
//
// Runs on the media server's loop thread, as the facade's server it is built on.
#pragma once

#include "rtsp/media_server.h"

#include <cstdint>
#include <set>

class Live555DynamicRTSPServer
{
  public:
    // Listens on port for the media server that owns env, with no lookup callback; null when the media
    // server has a server already or the port cannot be bound.
    static Live555DynamicRTSPServer *createNew(MediaServerEnv *env, uint16_t port, MediaServerUserDb *user_db,
                                               unsigned reclamation_seconds);
    // -1 without callback (or server), else stores it; 0.
    static int setLookupCallback(Live555DynamicRTSPServer *server, MediaServerLookupFunc lookup);
    // The session serving name: with first_lookup_in_session, a session the lookup made earlier is
    // replaced by a fresh one (retired when the lookup makes none); a name not found goes to the callback,
    // whose session is mounted. Null when there is none.
    MediaServerSession *lookupServerMediaSession(const char *stream_name, bool first_lookup_in_session);
    // True for names that may reach the callback.
    static bool acceptableStreamName(const char *stream_name);

  private:
    explicit Live555DynamicRTSPServer(MediaServer *ms) : ms_(ms) {}

    MediaServer *ms_;
    MediaServerLookupFunc lookup_ = nullptr;
    std::set<MediaServerSession *> made_; // mounted sessions the lookup made
};
