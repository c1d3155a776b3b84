/*
 * Resolves RTSP stream names to sessions on demand for one media server. createNew binds the
 * listener on env->owner, setLookupCallback stores the function that makes sessions, and
 * lookupServerMediaSession first filters each name through acceptableStreamName, then either
 * returns a mounted session or calls the lookup. made_ records which mounted sessions the lookup
 * produced, so only those are replaced on a client's first lookup, while sessions mounted by other
 * means are returned unchanged.
 */
#include "rtsp/Live555DynamicRTSPServer.h"

#include <cstring>

enum { STREAM_NAME_MAX = 63 };

Live555DynamicRTSPServer *Live555DynamicRTSPServer::createNew(MediaServerEnv *env, uint16_t port,
                                                              MediaServerUserDb *user_db,
                                                              unsigned reclamation_seconds)
{
    if (!env || !env->owner) return nullptr;
    if (MediaServer_Listen(env->owner, port, user_db, reclamation_seconds) < 0) return nullptr;
    return new Live555DynamicRTSPServer(env->owner);
}

int Live555DynamicRTSPServer::setLookupCallback(Live555DynamicRTSPServer *server,
                                                MediaServerLookupFunc lookup)
{
    if (!server || !lookup) return -1;
    server->lookup_ = lookup;
    return 0;
}

bool Live555DynamicRTSPServer::acceptableStreamName(const char *name)
{
    size_t len = name ? strlen(name) : 0;
    // strlen runs only on a non-null name, so null counts as length 0 and is refused; for example
    // "cam.mp4" passes, while "a..b", "a/b" and any 64-character name fail.
    if (len < 1 || len > STREAM_NAME_MAX || strstr(name, "..")) return false;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

MediaServerSession *Live555DynamicRTSPServer::lookupServerMediaSession(const char *stream_name,
                                                                       bool first_lookup_in_session)
{
    if (!acceptableStreamName(stream_name)) return nullptr;
    MediaServerSession *found = MediaServer_FindSession(ms_, stream_name);
    // Example: a new client's first lookup of a name whose session the lookup made earlier sets
    // replace, so a fresh session is made even though one was found.
    const bool replace = found && first_lookup_in_session && made_.count(found);
    if ((found && !replace) || !lookup_) return found;
    // The successor is mounted before its predecessor is retired: the name is never without a session,
    // and the clients that use the predecessor go on with it until they leave.
    MediaServerSession *made = lookup_(MediaServer_GetEnv(ms_), stream_name);
    // A session that could not be added is removed again and dropped; a replaced predecessor is
    // still retired below, so the result is null in that case.
    if (made && MediaServer_AddSession(ms_, made) < 0) {
        MediaServer_RemoveSession(ms_, made);
        made = nullptr;
    }
    if (made) made_.insert(made);
    if (replace) {
        made_.erase(found);
        MediaServer_RetireSession(ms_, found);
    }
    return made;
}
