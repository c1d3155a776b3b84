// What the RTSP server knows of its peers, for the rule its two pools share (core/admission.h): each
// connection the gate handed to the server, and each client session with the connection that made it. The
// gate's places (connections) and the session pool's (sessions) are classed from these facts when a
// newcomer asks, never from a mark set once.
//
// A session is live while it was played and the connection that made it is open (over that connection's
// TCP, a tunnel, or UDP: a player that keeps its RTSP connection is watching; one that went away closed
// it) and it has not timed out; it counts as played from the moment its PLAY comes, before the answer that
// tells its player so. A session set up keeps its place in its first moments while its connection is open:
// its PLAY is on its way. A connection is live while a session it made is; both halves of a tunnel are one
// connection.
#pragma once

#include "core/admission.h"

#include <atomic>
#include <cstdint>
#include <gst/rtsp-server/rtsp-server.h>
#include <memory>
#include <netinet/in.h>
#include <unordered_map>

// One connection from its accept on: shared by its places in the gate (a tunnel's POST joins its GET's) and
// by the sessions its client made, which may outlive it.
struct QV_Conn {
    uint64_t id;                   // unique in the process
    uint32_t source;               // the peer's IPv4 address, network byte order
    char address[INET_ADDRSTRLEN]; // the same as text
    std::atomic<bool> open;        // its client has not closed
    std::atomic<bool> asking;      // a request came and is not answered yet
    std::atomic<int64_t> heard_ms; // its last request or answer (its accept before), monotonic
    GWeakRef client;               // the server's client of it, once made
    QV_Conn();
    ~QV_Conn();
};

// A new connection from peer, accepted at now_ms.
std::shared_ptr<QV_Conn> QV_ConnMake(const sockaddr_in &peer, int64_t now_ms);
// The server's client of the connection: made from the gate's hand-over, before its first request.
void QV_ConnAttach(GstRTSPClient *client, const std::shared_ptr<QV_Conn> &conn);
// The connection of a client (null for one the gate did not hand over); on the client's thread.
std::shared_ptr<QV_Conn> QV_ConnOf(GstRTSPClient *client);
// The connection's client closes it (any thread).
void QV_ConnClose(QV_Conn *conn);

// What the pools know of a client session. Written before the session is published (conn, source,
// made_ms); the flags by the threads of the connections that use it.
struct QV_SessionTag {
    std::shared_ptr<QV_Conn> conn; // the connection that made it
    uint32_t source;               // its address, network byte order
    int64_t made_ms;
    std::atomic<bool> played;   // its PLAY came (marked before the answer), and was not refused
    std::atomic<bool> play_due; // a PLAY that played it is waiting for its answer
    std::atomic<bool> gave_way; // it ended for another player: a PLAY that comes after is answered 454
    std::atomic<bool> over_udp; // a stream was set up over UDP: it outlives its connection
    QV_SessionTag();
};

// Tags a session its client just made; the tag lives as long as the session.
void QV_SessionTagSet(GstRTSPSession *session, const std::shared_ptr<QV_Conn> &conn, int64_t now_ms);
// The tag of a session its caller holds (null: none); QV_SessionTagDone hands it on to the thread that
// finalises the session (whoever drops the last reference).
QV_SessionTag *QV_SessionTagOf(GstRTSPSession *session);
void QV_SessionTagDone(QV_SessionTag *tag);

// The facts of a session the caller holds, at now_us (monotonic); its class with admit_class_of and its
// timeout.
struct admit_facts QV_SessionFacts(GstRTSPSession *session, const QV_SessionTag *tag, int64_t now_us);

// What the sessions of a pool hold for each connection that made them (by its id).
struct QV_ConnHolds {
    bool live;   // a session of it is live
    bool set_up; // a session of it waits for its PLAY
};
typedef std::unordered_map<uint64_t, QV_ConnHolds> QV_HoldsByConn;
void QV_HoldsOfPool(GstRTSPSessionPool *pool, int64_t now_us, QV_HoldsByConn *out);

// The facts of a connection that came at came_ms, given what its sessions hold (null: none).
struct admit_facts QV_ConnFacts(const QV_Conn *conn, const QV_ConnHolds *holds, int64_t came_ms);
