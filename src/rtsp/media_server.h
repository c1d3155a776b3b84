// The media server: one object owns the event-loop context, the user database, one RTSP server and the
// thread that runs the loop. Plain functions, results 0 or negative codes as listed per function.
//
// Built on GStreamer's RTSP server: the loop is a private GMainContext on which the server accepts
// connections and cleans up sessions (MediaServer_Step is one iteration of it); each client connection is
// served on a thread of its own (up to 16; more share them), so a client waiting for its stream's first
// frame holds up neither other clients nor the loop. That wait ends with an error answer when the stream
// gives no frame within 5 s or is stopped. A session is a media factory mounted at "/<name>" whose streams
// come from the session's subsessions; the user database is a GstRTSPAuth with digest accounts. Client
// sessions are reclaimed after 65 s without activity.
//
// Threads: the running and paused flags may be set from any thread, through Start, Pause and Stop, which
// wake the loop thread: it sleeps until one of its sources is ready rather than looking every 10 ms.
// Everything else is done before
// MediaServer_Start, on the loop thread or on a client's thread (the dynamic lookup; the session lists
// are locked against it), except the stop and destroy functions, which the controlling thread calls after
// or while stopping the loop.
#pragma once

#include <atomic>
#include <cstdint>

typedef struct _GMainContext GMainContext;
typedef struct _GstRTSPServer GstRTSPServer;
class QV_OnDemandServerMediaSubsession;
class Live555DynamicRTSPServer;
struct MediaServer;
struct MediaServerSession;
struct MediaServerUserDb;
struct MediaServerPriv;

// The usage environment handed to sessions and subsessions: the loop context and the last result text.
struct MediaServerEnv {
    GMainContext *context;
    char result_msg[512];
    MediaServer *owner; // the media server whose loop this is
};

// Makes a session for a stream name that no mounted session serves, or returns null.
typedef MediaServerSession *(*MediaServerLookupFunc)(MediaServerEnv *env, const char *stream_name);

enum { MEDIA_SERVER_RECLAIM_SECONDS = 65, MEDIA_SERVER_STEP_MS = 10 };

struct MediaServer {
    GMainContext *scheduler;
    MediaServerEnv *env;
    MediaServerUserDb *user_db;
    GstRTSPServer *rtsp_server;
    void *loop_thread; // a thread handle of QV_ThreadHandleSize bytes while the loop runs
    std::atomic<int32_t> running;
    std::atomic<int32_t> paused;
    char server_url[1024];
    char session_url[1024];
    MediaServerPriv *priv; // the server's listening source, sessions, tunnelling port
};

MediaServer *MediaServer_Create(MediaServer *ms);
// Stops the loop, closes the server (every stream source is stopped and closed) and releases the rest;
// returns ms for the caller to free.
MediaServer *MediaServer_Destroy(MediaServer *ms);
MediaServerEnv *MediaServer_GetEnv(MediaServer *ms);
const char *MediaServer_GetResultMsg(MediaServer *ms);

// -1 without user, -2 without password; replaces the database with one holding this user.
int MediaServer_SetAuth(MediaServer *ms, const char *user, const char *password);
int MediaServer_RemoveUser(MediaServer *ms, const char *user);
const char *MediaServer_LookupPassword(MediaServer *ms, const char *user);

// -1 when a server exists, -2 when the port cannot be bound (the result message tells why).
int MediaServer_CreateRTSPServer(MediaServer *ms, uint16_t port);
// -1 when a server exists, -2 without callback, -3 when the server cannot be made. The server is a
// Live555DynamicRTSPServer: a client's DESCRIBE of a name makes a fresh session through lookup.
int MediaServer_CreateDynamicRTSPServer(MediaServer *ms, MediaServerLookupFunc lookup, uint16_t port);
int MediaServer_DestroyRTSPServer(MediaServer *ms);
// "rtsp://ADDRESS:PORT/NAME" (the address of client_socket's side, or of this host for -1), or null.
char *MediaServer_GetSessionURL(MediaServer *ms, MediaServerSession *session, int client_socket);
char *MediaServer_GetServerURL(MediaServer *ms, int client_socket);

// Sets the process-wide output packet buffer maximum (the largest frame a source reads) whether or not
// the session was made; -1 without environment, -2 when no session was made.
int MediaServer_CreateSession(MediaServer *ms, MediaServerSession **session, const char *name,
                              const char *info, const char *description, int ssm, const char *misc_sdp_lines,
                              unsigned out_packet_buffer_max);
// The session takes the subsession (deleted with it).
int MediaServer_AddSubsession(MediaServer *ms, MediaServerSession *session,
                              QV_OnDemandServerMediaSubsession *subsession);
// The server takes the session and serves it at "/<name>".
int MediaServer_AddSession(MediaServer *ms, MediaServerSession *session);
// Closes the session's clients and streams and deletes it.
int MediaServer_RemoveSession(MediaServer *ms, MediaServerSession *session);

// For the server classes built on the facade.
// MediaServer_CreateRTSPServer with the user database and client-session reclamation time given.
int MediaServer_Listen(MediaServer *ms, uint16_t port, MediaServerUserDb *user_db, unsigned reclaim_seconds);
// The mounted session of that name, or null.
MediaServerSession *MediaServer_FindSession(MediaServer *ms, const char *name);
// Unmounts the session (unless a session added since under its name took the mount) without ending the
// clients that use it; it is deleted once no client plays it or builds a media from it (or with the
// server). -1 without session, -2 without server.
int MediaServer_RetireSession(MediaServer *ms, MediaServerSession *session);

// RTSP-over-HTTP tunnelling is served on the RTSP port itself: any other port is refused with -2.
int MediaServer_SetUpHTTPTunneling(MediaServer *ms, uint16_t port);
int MediaServer_GetHTTPPort(MediaServer *ms);

// One iteration of the loop (waiting at most 10 ms): -1 without loop, -2 while the loop thread runs.
int MediaServer_Step(MediaServer *ms);
int MediaServer_Start(MediaServer *ms);
int MediaServer_IsRunning(MediaServer *ms);
int MediaServer_Pause(MediaServer *ms);
// -1 without thread, else the join result.
int MediaServer_Stop(MediaServer *ms);
void *MediaServer_LoopThread(void *ms);
