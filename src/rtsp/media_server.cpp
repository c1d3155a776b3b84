// Locks, in the order they may be taken:
//   server_link::lock (recursive): the link's server pointer and reclaim time, and the server's session
//     lists (sessions, retired), which the client threads reach through the dynamic lookup;
//   g_factory_lock: the session a media factory builds from (QvMediaFactory::session);
//   the aux lock of media_setup_sdp: the subsessions' SDP lines, shared by the medias of client threads;
//   stream_registry::lock: the registry's live medias;
//   media_streams::lock: that media's sources, subsessions, appsrcs, pump states and first-frame state.
#include "rtsp/media_server.h"

#include "core/log.h"
#include "rtsp/Live555DynamicRTSPServer.h"
#include "rtsp/QV_OnDemandServerMediaSubsession.h"
#include "rtsp/qv_handover.h"
#include "rtsp/qv_os.h"
#include "rtsp/qv_conn_gate.h"
#include "rtsp/qv_counted_line.h"
#include "rtsp/qv_peers.h"
#include "rtsp/qv_request_limit.h"
#include "rtsp/qv_request_scan.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <vector>

enum {
    SERVER_PORT_LAST = 7969,   // server ports 6970 up to here, in RTP/RTCP pairs
    SESSION_CLEANUP_MS = 1000, // reclamation pass of expired client sessions
    APPSRC_MAX_BUFFERS = 120,  // access units waiting for a client that does not read
    CLIENT_THREADS = 16,       // beyond this, clients share the client threads
    FIRST_FRAME_MS = 5000,     // a media whose source gives no frame within this fails its preparation
    SESSIONS_MAX = 64,         // client sessions in all: beyond, one gives way to a SETUP or it gets 503
    SOURCE_SESSIONS_MAX = 16,  // client sessions of one address: beyond, one of its own gives way or 503
    CLIENT_SESSIONS_MAX = 4,   // client sessions one connection holds: a SETUP beyond is answered 453
};

// ---- stream sources of one built media -----------------------------------------------------------------

struct stream_registry;

struct media_streams;

// One stream of a media: what its pump pushes into.
struct stream_slot {
    GstElement *appsrc;
    media_streams *owner;
};

// The stream sources of one media (one per subsession), their subsessions and their appsrc elements. The
// pumps start when the appsrc first asks for data (earlier pushes would be dropped); they are stopped
// (joined, handles closed) when the media is unprepared, its session removed, or its element finalised,
// whichever comes first. A client's DESCRIBE waits on its own thread until every stream delivered its
// first frame: that wait is cut short (the media fails, the client gets an error answer) when no frame
// came within FIRST_FRAME_MS of the start or when the streams are stopped before one came.
struct media_streams {
    std::mutex lock;
    bool stopped = false;
    bool failed = false;
    std::vector<QV_FramedSource *> sources;
    std::vector<QV_OnDemandServerMediaSubsession *> subsessions; // valid until stopped
    std::vector<GstElement *> appsrcs;
    std::vector<bool> started;
    std::vector<std::unique_ptr<stream_slot>> slots;
    int64_t started_at = 0;               // monotonic microseconds of the first pump's start
    std::atomic<bool> first_frame{false}; // a frame went into an appsrc
    std::shared_ptr<stream_registry> registry;
};

struct stream_registry {
    std::mutex lock;
    std::set<media_streams *> live;
};

// Makes a preparation that waits for the first frame fail at once; ms->lock held.
static void streams_fail(media_streams *ms, const char *why)
{
    if (ms->failed || ms->first_frame.load() || ms->appsrcs.empty()) return;
    ms->failed = true;
    GError *err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, why);
    gst_element_post_message(ms->appsrcs[0], gst_message_new_error(GST_OBJECT(ms->appsrcs[0]), err, nullptr));
    g_error_free(err);
}

static void streams_stop(media_streams *ms)
{
    std::lock_guard<std::mutex> lock(ms->lock);
    if (ms->stopped) return;
    streams_fail(ms, "stream stopped before its first frame");
    ms->stopped = true;
    for (QV_FramedSource *f : ms->sources)
        delete f;
    for (GstElement *e : ms->appsrcs)
        gst_object_unref(e);
    ms->sources.clear();
    ms->subsessions.clear();
    ms->appsrcs.clear();
}

// Medias finalised since the last cleanup pass, which then gives their memory back to the system.
static std::atomic<unsigned> g_medias_freed{0};

static void streams_finalized(gpointer data, GObject *)
{
    media_streams *ms = static_cast<media_streams *>(data);
    QV_HANDOVER_ACQUIRE(ms);
    g_medias_freed++;
    {
        std::lock_guard<std::mutex> lock(ms->registry->lock);
        ms->registry->live.erase(ms);
    }
    streams_stop(ms);
    delete ms;
}

static void push_frame(void *client, const uint8_t *au, uint32_t size, uint64_t pts, uint64_t duration)
{
    stream_slot *slot = static_cast<stream_slot *>(client);
    GstBuffer *buf = gst_buffer_new_memdup(au, size);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = duration;
    gst_app_src_push_buffer(GST_APP_SRC(slot->appsrc), buf);
    slot->owner->first_frame.store(true);
}

static void end_of_stream(void *client)
{
    gst_app_src_end_of_stream(GST_APP_SRC(static_cast<stream_slot *>(client)->appsrc));
}

static void on_need_data(GstAppSrc *appsrc, guint, gpointer data)
{
    media_streams *ms = static_cast<media_streams *>(data);
    QV_HANDOVER_ACQUIRE(ms);
    std::lock_guard<std::mutex> lock(ms->lock);
    for (size_t i = 0; !ms->stopped && i < ms->appsrcs.size(); i++) {
        if (ms->appsrcs[i] != GST_ELEMENT(appsrc) || ms->started[i]) continue;
        ms->started[i] = true;
        if (ms->started_at == 0) ms->started_at = g_get_monotonic_time();
        ms->sources[i]->start(push_frame, end_of_stream, ms->slots[i].get());
    }
}

// ---- sessions: a media factory per session ----------------------------------------------------------

struct MediaServerSession {
    std::string name;
    std::string info;
    std::string description;
    std::string misc_sdp_lines;
    bool ssm = false;
    std::vector<QV_OnDemandServerMediaSubsession *> subsessions;
    GstRTSPMediaFactory *factory = nullptr;
    std::shared_ptr<stream_registry> registry = std::make_shared<stream_registry>();
    MediaServer *server = nullptr; // set once added
};

struct QvMediaFactory {
    GstRTSPMediaFactory parent;
    MediaServerSession *session; // null once the session is gone
    GWeakRef last_media;         // the media it made last
    std::atomic<unsigned> generation;
    std::mutex *hand_out; // one hand-out of its shared media at a time
};
struct QvMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

#define QV_TYPE_MEDIA_FACTORY (qv_media_factory_get_type())
G_DEFINE_TYPE(QvMediaFactory, qv_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

// Guards QvMediaFactory::session against a session deleted while a client builds its media.
static std::mutex g_factory_lock;

static GstElement *fail_streams(GstElement *bin, media_streams *ms)
{
    streams_stop(ms);
    delete ms;
    gst_object_unref(bin);
    return nullptr;
}

static GstElement *factory_create_element(GstRTSPMediaFactory *factory, const GstRTSPUrl *)
{
    std::lock_guard<std::mutex> lock(g_factory_lock);
    MediaServerSession *s = reinterpret_cast<QvMediaFactory *>(factory)->session;
    if (!s || s->subsessions.empty()) return nullptr;
    GstElement *bin = gst_bin_new(nullptr);
    gst_object_ref_sink(bin);
    media_streams *ms = new media_streams;
    ms->registry = s->registry;
    for (size_t i = 0; i < s->subsessions.size(); i++) {
        QV_OnDemandServerMediaSubsession *sub = s->subsessions[i];
        QV_FramedSource *source = sub->createNewStreamSource();
        if (!source) return fail_streams(bin, ms); // the client gets an error answer
        if (!sub->payloaderName()) source = sub->createOwnRTPSink(source, unsigned(i));
        ms->sources.push_back(source);
        ms->subsessions.push_back(sub);
        // Without payloader the source makes the RTP packets and its appsrc is the stream's payloader.
        bool own_rtp = !sub->payloaderName();
        char name[32];
        snprintf(name, sizeof(name), own_rtp ? "pay%zu" : "src%zu", i);
        GstElement *src = gst_element_factory_make("appsrc", name);
        GstElement *pay = own_rtp ? nullptr : sub->createNewRTPSink(unsigned(i));
        if (!src || (!own_rtp && !pay)) {
            if (src) gst_object_unref(gst_object_ref_sink(src));
            if (pay) gst_object_unref(gst_object_ref_sink(pay));
            return fail_streams(bin, ms);
        }
        GstCaps *caps = gst_caps_from_string(sub->sourceCaps(unsigned(i)).c_str());
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps,
                     "max-bytes", guint64(0), "max-buffers", guint64(APPSRC_MAX_BUFFERS), "leaky-type",
                     GST_APP_LEAKY_TYPE_UPSTREAM, "block", FALSE, nullptr);
        gst_caps_unref(caps);
        gst_bin_add(GST_BIN(bin), src);
        if (pay) {
            gst_bin_add(GST_BIN(bin), pay);
            gst_element_link(src, pay);
        }
        ms->appsrcs.push_back(GST_ELEMENT(gst_object_ref(src)));
        ms->started.push_back(false);
        ms->slots.emplace_back(new stream_slot{ms->appsrcs.back(), ms});
        g_signal_connect(src, "need-data", G_CALLBACK(on_need_data), ms);
    }
    {
        std::lock_guard<std::mutex> reg(ms->registry->lock);
        ms->registry->live.insert(ms);
    }
    // The streams built on this client thread pass to the media's and the streaming threads' callbacks.
    QV_HANDOVER_RELEASE(ms);
    g_object_weak_ref(G_OBJECT(bin), streams_finalized, ms);
    g_object_set_data(G_OBJECT(bin), "qv-streams", ms);
    // The media takes the element as a floating reference.
    GST_OBJECT_FLAG_SET(bin, GST_OBJECT_FLAG_MAY_BE_LEAKED);
    g_object_force_floating(G_OBJECT(bin));
    return bin;
}

// What a client holds of the medias handed out to it: the factory prepares a live media once more for the
// client that it hands it to (see factory_gen_key), and that hold ends with the client's answer, by when
// the client has prepared the media itself (or given up on it).
struct held_medias {
    std::vector<GstRTSPMedia *> medias;
};

static void release_held(held_medias *held)
{
    for (GstRTSPMedia *media : held->medias) {
        gst_rtsp_media_unprepare(media);
        g_object_unref(media);
    }
    held->medias.clear();
}

static held_medias *held_of(GstRTSPClient *client)
{
    auto *held = static_cast<held_medias *>(g_object_get_data(G_OBJECT(client), "qv-held"));
    if (!held) {
        held = new held_medias;
        g_object_set_data_full(G_OBJECT(client), "qv-held", held, [](gpointer data) {
            QV_HANDOVER_ACQUIRE(data);
            release_held(static_cast<held_medias *>(data));
            delete static_cast<held_medias *>(data);
        });
    }
    QV_HANDOVER_ACQUIRE(held);
    return held;
}

// Whether the factory may hand out its last media to the client whose request is being handled: a live
// one is held prepared for that client until its answer, so that the last viewer leaving meanwhile does
// not take it down before the client prepares it (the library would then refuse the client). A media on
// its way down, down or failed is not handed out.
static bool hold_for_current_client(GstRTSPMedia *media)
{
    const GstRTSPMediaStatus status = gst_rtsp_media_get_status(media); // waits while it prepares
    if (status == GST_RTSP_MEDIA_STATUS_UNPREPARED)
        return !g_object_get_data(G_OBJECT(media), "qv-was-prepared"); // made, its first client prepares it
    if (status != GST_RTSP_MEDIA_STATUS_PREPARED && status != GST_RTSP_MEDIA_STATUS_SUSPENDED) return false;
    GstRTSPContext *ctx = gst_rtsp_context_get_current();
    if (!ctx || !ctx->client) return true;
    // A prepared media that is not reusable only counts one more user here; it fails, without preparing
    // anything, when the media went down since its status was read.
    if (!gst_rtsp_media_prepare(media, nullptr)) return false;
    held_medias *held = held_of(ctx->client);
    held->medias.push_back(GST_RTSP_MEDIA(g_object_ref(media)));
    QV_HANDOVER_RELEASE(held);
    return true;
}

// The key under which the factory keeps its shared media. Every client of the session shares one media,
// whatever URL it names the stream by (a query, another spelling of the host or port, a path below the
// mount): the session's sources read one live frame queue, and two medias would split its frames between
// them. Clients run on their own threads, so a request can come while the last viewer's media is being
// taken down: the library would hand out that media, fail to prepare it again and refuse the client. A
// live media is held for the client (hold_for_current_client) and the hand-outs of one factory are made one
// at a time; a media on its way down gets a new key, so the client gets a fresh media instead.
static gchar *factory_gen_key(GstRTSPMediaFactory *factory, const GstRTSPUrl *)
{
    QvMediaFactory *self = reinterpret_cast<QvMediaFactory *>(factory);
    QV_HANDOVER_ACQUIRE(self); // made on the thread that mounted it (a dynamic lookup's client thread)
    std::lock_guard<std::mutex> lock(*self->hand_out);
    GstRTSPMedia *last = static_cast<GstRTSPMedia *>(g_weak_ref_get(&self->last_media));
    if (last) {
        if (!hold_for_current_client(last)) self->generation++;
        g_object_unref(last);
    }
    return g_strdup_printf("#%u", self->generation.load());
}

static void factory_finalize(GObject *object)
{
    g_weak_ref_clear(&reinterpret_cast<QvMediaFactory *>(object)->last_media);
    delete reinterpret_cast<QvMediaFactory *>(object)->hand_out;
    G_OBJECT_CLASS(qv_media_factory_parent_class)->finalize(object);
}

static void qv_media_factory_class_init(QvMediaFactoryClass *klass)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = factory_create_element;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = factory_gen_key;
    G_OBJECT_CLASS(klass)->finalize = factory_finalize;
}

static void qv_media_factory_init(QvMediaFactory *self)
{
    self->session = nullptr;
    g_weak_ref_init(&self->last_media, nullptr);
    self->generation = 0;
    self->hand_out = new std::mutex;
}

// The media of a session: its SDP gets each subsession's estimated bit rate and auxiliary lines.
struct QvMedia {
    GstRTSPMedia parent;
};
struct QvMediaClass {
    GstRTSPMediaClass parent_class;
};

#define QV_TYPE_MEDIA (qv_media_get_type())
G_DEFINE_TYPE(QvMedia, qv_media, GST_TYPE_RTSP_MEDIA)

// Adds "b=TYPE:VALUE" and "a=KEY:VALUE" lines; an attribute replaces one of the same key the payloader gave.
static bool add_sdp_lines(GstSDPMedia *m, const char *lines)
{
    bool has_bandwidth = false;
    std::string text(lines);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 2;
        size_t colon = line.find(':');
        if (line.size() < 3 || line[1] != '=') continue;
        std::string key = line.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (line[0] == 'b') {
            gst_sdp_media_add_bandwidth(m, key.c_str(), guint(strtoul(value.c_str(), nullptr, 10)));
            has_bandwidth = true;
        } else if (line[0] == 'a') {
            for (guint i = gst_sdp_media_attributes_len(m); i-- > 0;)
                if (key == gst_sdp_media_get_attribute(m, i)->key) gst_sdp_media_remove_attribute(m, i);
            gst_sdp_media_add_attribute(m, key.c_str(), colon == std::string::npos ? nullptr : value.c_str());
        }
    }
    return has_bandwidth;
}

static gboolean media_setup_sdp(GstRTSPMedia *media, GstSDPMessage *sdp, GstSDPInfo *info)
{
    if (!GST_RTSP_MEDIA_CLASS(qv_media_parent_class)->setup_sdp(media, sdp, info)) return FALSE;
    GstElement *element = gst_rtsp_media_get_element(media);
    media_streams *ms = static_cast<media_streams *>(g_object_get_data(G_OBJECT(element), "qv-streams"));
    gst_object_unref(element);
    if (!ms) return TRUE;
    QV_HANDOVER_ACQUIRE(ms);
    // Subsessions are shared by the medias that the client threads build.
    static std::mutex aux_lock;
    std::lock_guard<std::mutex> aux(aux_lock);
    std::lock_guard<std::mutex> lock(ms->lock); // the subsessions live until the streams are stopped
    for (guint i = 0; !ms->stopped && i < gst_sdp_message_medias_len(sdp) && i < ms->subsessions.size();
         i++) {
        GstSDPMedia *m = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, i));
        QV_OnDemandServerMediaSubsession *sub = ms->subsessions[i];
        const char *format = gst_sdp_media_get_format(m, 0);
        const char *aux = sub->getAuxSDPLine(format ? unsigned(atoi(format)) : 0, ms->sources[i]);
        if ((!aux || !add_sdp_lines(m, aux)) && sub->estimatedBitrate() > 0)
            gst_sdp_media_add_bandwidth(m, GST_SDP_BWTYPE_AS, sub->estimatedBitrate());
    }
    return TRUE;
}

// A media is only ever prepared for real on a client's media thread; the factory's hold (a prepare without
// thread) only counts a user of one that is prepared.
static gboolean media_prepare(GstRTSPMedia *media, GstRTSPThread *thread)
{
    if (!thread) return FALSE;
    return GST_RTSP_MEDIA_CLASS(qv_media_parent_class)->prepare(media, thread);
}

static void qv_media_class_init(QvMediaClass *klass)
{
    GST_RTSP_MEDIA_CLASS(klass)->setup_sdp = media_setup_sdp;
    GST_RTSP_MEDIA_CLASS(klass)->prepare = media_prepare;
}

static void qv_media_init(QvMedia *) {}

// Frames leave as they are delivered: no sink holds packets back against the clock.
static void on_deep_element_added(GstBin *, GstBin *, GstElement *element, gpointer)
{
    if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "sync"))
        g_object_set(element, "sync", FALSE, nullptr);
}

static void on_media_unprepared(GstRTSPMedia *, gpointer data)
{
    QV_HANDOVER_ACQUIRE(data);
    streams_stop(static_cast<media_streams *>(data));
}

static void on_media_prepared(GstRTSPMedia *media, gpointer)
{
    g_object_set_data(G_OBJECT(media), "qv-was-prepared", GINT_TO_POINTER(1));
}

static void on_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer)
{
    g_weak_ref_set(&reinterpret_cast<QvMediaFactory *>(factory)->last_media, media);
    g_signal_connect(media, "prepared", G_CALLBACK(on_media_prepared), nullptr);
    GstElement *element = gst_rtsp_media_get_element(media);
    media_streams *ms = static_cast<media_streams *>(g_object_get_data(G_OBJECT(element), "qv-streams"));
    GstObject *pipeline = gst_object_get_parent(GST_OBJECT(element));
    if (pipeline) {
        g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
        gst_object_unref(pipeline);
    }
    if (ms) {
        QV_HANDOVER_ACQUIRE(ms);
        g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), ms);
    }
    gst_object_unref(element);
}

// Stops every stream source of the session and deletes it; its factory stays inert.
static void session_delete(MediaServerSession *s)
{
    {
        // First: a client thread building a media of this session finishes (its streams, their sources
        // already open, join the registry below) and no other starts one.
        std::lock_guard<std::mutex> lock(g_factory_lock);
        reinterpret_cast<QvMediaFactory *>(s->factory)->session = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s->registry->lock);
        for (media_streams *ms : s->registry->live)
            streams_stop(ms);
    }
    g_object_unref(s->factory);
    for (QV_OnDemandServerMediaSubsession *sub : s->subsessions)
        delete sub;
    delete s;
}

// ---- the server object --------------------------------------------------------------------------------

struct MediaServerUserDb {
    GstRTSPAuth *auth;
    std::map<std::string, std::string> passwords;
};

// What the client threads reach of the server: the server while it exists, and the lock that guards its
// session lists against them (the dynamic lookup runs on a client's thread). Each client keeps a reference,
// so a client that outlives the server finds it gone instead of freed. First in the lock order (see the top).
struct server_link {
    std::recursive_mutex lock;
    MediaServer *ms = nullptr;
    unsigned reclaim_seconds = MEDIA_SERVER_RECLAIM_SECONDS;
};

struct MediaServerPriv {
    std::shared_ptr<server_link> link = std::make_shared<server_link>();
    GSource *server_source = nullptr;
    GSource *cleanup_source = nullptr;
    GstRTSPAddressPool *pool = nullptr;
    Live555DynamicRTSPServer *dynamic = nullptr;
    std::vector<MediaServerSession *> sessions;
    std::vector<MediaServerSession *> retired; // unmounted, deleted once no client plays them
    uint16_t port = 0;
    int http_port = 0;
};

static void set_result(MediaServer *ms, const char *text)
{
    if (ms->env) snprintf(ms->env->result_msg, sizeof(ms->env->result_msg), "%s", text);
}

static void gst_init_once(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The TCP servers rely on the process ignoring SIGPIPE; start-up of the media library must not
        // change that.
        struct sigaction saved;
        sigaction(SIGPIPE, nullptr, &saved);
        gst_init(nullptr, nullptr);
        sigaction(SIGPIPE, &saved, nullptr);
    });
}

MediaServer *MediaServer_Create(MediaServer *ms)
{
    if (!ms) return nullptr;
    gst_init_once();
    ms->scheduler = g_main_context_new();
    ms->env = new MediaServerEnv{ms->scheduler, {0}, ms};
    ms->user_db = nullptr;
    ms->rtsp_server = nullptr;
    ms->loop_thread = nullptr;
    ms->running = 0;
    ms->paused = 0;
    memset(ms->server_url, 0, sizeof(ms->server_url));
    memset(ms->session_url, 0, sizeof(ms->session_url));
    ms->priv = new MediaServerPriv;
    return ms;
}

MediaServer *MediaServer_Destroy(MediaServer *ms)
{
    if (!ms) return nullptr;
    ms->running = 0;
    MediaServer_Stop(ms);
    MediaServer_DestroyRTSPServer(ms);
    if (ms->user_db) {
        g_object_unref(ms->user_db->auth);
        delete ms->user_db;
        ms->user_db = nullptr;
    }
    delete ms->priv;
    ms->priv = nullptr;
    delete ms->env;
    ms->env = nullptr;
    if (ms->scheduler) g_main_context_unref(ms->scheduler);
    ms->scheduler = nullptr;
    return ms;
}

MediaServerEnv *MediaServer_GetEnv(MediaServer *ms)
{
    return ms ? ms->env : nullptr;
}

const char *MediaServer_GetResultMsg(MediaServer *ms)
{
    return ms && ms->env ? ms->env->result_msg : nullptr;
}

static GstRTSPToken *user_token(void)
{
    return gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
}

int MediaServer_SetAuth(MediaServer *ms, const char *user, const char *password)
{
    if (!user) return -1;
    if (!password) return -2;
    if (ms->user_db) {
        g_object_unref(ms->user_db->auth);
        delete ms->user_db;
    }
    ms->user_db = new MediaServerUserDb{gst_rtsp_auth_new(), {}};
    // Digest accounts: passwords never cross the network in the clear.
    gst_rtsp_auth_set_supported_methods(ms->user_db->auth, GST_RTSP_AUTH_DIGEST);
    GstRTSPToken *token = user_token();
    gst_rtsp_auth_add_digest(ms->user_db->auth, user, password, token);
    gst_rtsp_token_unref(token);
    ms->user_db->passwords[user] = password;
    if (ms->rtsp_server) gst_rtsp_server_set_auth(ms->rtsp_server, ms->user_db->auth);
    return 0;
}

int MediaServer_RemoveUser(MediaServer *ms, const char *user)
{
    if (!ms->user_db || !user) return -1;
    gst_rtsp_auth_remove_digest(ms->user_db->auth, user);
    ms->user_db->passwords.erase(user);
    return 0;
}

const char *MediaServer_LookupPassword(MediaServer *ms, const char *user)
{
    if (!ms->user_db || !user) return nullptr;
    auto it = ms->user_db->passwords.find(user);
    return it == ms->user_db->passwords.end() ? nullptr : it->second.c_str();
}

static server_link *link_of(gpointer data)
{
    QV_HANDOVER_ACQUIRE(data);
    return static_cast<std::shared_ptr<server_link> *>(data)->get();
}

static void link_release(gpointer data, GClosure *)
{
    QV_HANDOVER_ACQUIRE(data);
    delete static_cast<std::shared_ptr<server_link> *>(data);
}

static void on_new_session(GstRTSPClient *, GstRTSPSession *session, gpointer data)
{
    server_link *link = link_of(data);
    std::lock_guard<std::recursive_mutex> lock(link->lock);
    gst_rtsp_session_set_timeout(session, guint(link->reclaim_seconds));
}

// What the server keeps of one connection's client for its log: a refusal or a give-way of its address is
// logged once per connection.
struct client_log {
    bool refused = false;     // a SETUP was refused for the connection's share: logged once per connection
    bool source_full = false; // its address gave up a session for a new one: logged once per connection
    std::set<int> logged;     // the refusals (5xx answers) logged for this connection
};

// A client's record; done_with hands it on to the thread that runs the client next or finalises it (a
// tunnel's client moves between threads).
static client_log *log_of(GstRTSPClient *client)
{
    auto *cs = static_cast<client_log *>(g_object_get_data(G_OBJECT(client), "qv-log"));
    if (!cs) {
        cs = new client_log;
        g_object_set_data_full(G_OBJECT(client), "qv-log", cs, [](gpointer data) {
            QV_HANDOVER_ACQUIRE(data);
            delete static_cast<client_log *>(data);
        });
    }
    QV_HANDOVER_ACQUIRE(cs);
    return cs;
}

static void done_with(client_log *cs)
{
    QV_HANDOVER_RELEASE(cs);
}

// The address a client connects from.
static std::string source_of(GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *ip = conn ? gst_rtsp_connection_get_ip(conn) : nullptr;
    return ip ? ip : "";
}

static GstRTSPFilterResult ref_every_session(GstRTSPSessionPool *, GstRTSPSession *, gpointer)
{
    return GST_RTSP_FILTER_REF;
}

// A SETUP that makes a session holds its place from its admission until its session is made (and counts
// from then) or its answer is sent: SETUPs of one address on several connections at once each count.
struct setup_reservation {
    GstRTSPSessionPool *pool;
    GstRTSPClient *client; // one SETUP at a time on a connection
    uint32_t source;
};

static void session_gave_way_line(uint64_t n, const char *last)
{
    LOG_WARN("RTSP: all %d sessions taken: %" PRIu64
             " ended for players of addresses that hold fewer (the last %s)\n",
             int(SESSIONS_MAX), n, last);
}

static void setup_refused_line(uint64_t n, const char *last)
{
    LOG_WARN("RTSP: %" PRIu64 " SETUPs refused: no session gives way, viewers never do (the last from %s)\n",
             n, last);
}

// One choice at a time, and the lines of its choices (ticked on the server's loop). The reservations have a
// lock of their own, taken last: an answer ends its SETUP's on whatever the client holds meanwhile.
// Never destroyed: a client thread of a server not stopped before the program's end may still use them.
static std::mutex g_census_lock;
static QV_CountedLine &g_session_gave_way = *new QV_CountedLine(QV_CountedLineMake(session_gave_way_line));
static QV_CountedLine &g_setup_refused = *new QV_CountedLine(QV_CountedLineMake(setup_refused_line));
static std::mutex g_reserved_lock;
static std::vector<setup_reservation> &g_reserved = *new std::vector<setup_reservation>;

static void unreserve(GstRTSPClient *client)
{
    std::lock_guard<std::mutex> lock(g_reserved_lock);
    for (size_t i = g_reserved.size(); i-- > 0;)
        if (g_reserved[i].client == client) g_reserved.erase(g_reserved.begin() + long(i));
}

// The session pool's places when a SETUP asks (the caller holds g_census_lock): every session, then every
// reservation (which never gives way: it is a session in a moment).
struct session_census {
    GList *refs; // the sessions, referenced
    std::vector<admit_place> places;
    std::vector<GstRTSPSession *> sessions;      // of the first places
    std::vector<std::shared_ptr<QV_Conn>> conns; // that made them
    std::vector<bool> played;
    size_t of_conn = 0; // sessions the asking connection made
};

static void take_census(GstRTSPSessionPool *pool, const QV_Conn &conn, int64_t now_us, session_census *c)
{
    c->refs = gst_rtsp_session_pool_filter(pool, ref_every_session, nullptr);
    for (GList *l = c->refs; l; l = l->next) {
        GstRTSPSession *session = GST_RTSP_SESSION(l->data);
        // A session not tagged yet is still its SETUP's reservation.
        QV_SessionTag *tag = QV_SessionTagOf(session);
        if (!tag) continue;
        const admit_facts f = QV_SessionFacts(session, tag, now_us);
        c->places.push_back({tag->source, admit_class_of(&f, now_us / 1000, 0), f.heard_ms});
        c->sessions.push_back(session);
        c->conns.push_back(tag->conn);
        c->played.push_back(f.played);
        c->of_conn += tag->conn.get() == &conn;
        QV_SessionTagDone(tag);
    }
    std::lock_guard<std::mutex> lock(g_reserved_lock);
    for (const setup_reservation &r : g_reserved)
        if (r.pool == pool) c->places.push_back({r.source, ADMIT_LIVE, now_us / 1000});
}

static size_t held_by(const std::vector<admit_place> &places, uint32_t source)
{
    size_t n = 0;
    for (const admit_place &p : places)
        n += p.source == source;
    return n;
}

// The session at index gives way to a SETUP from conn: it ends (a PLAY of it that comes after is answered
// 454), and the choice is logged (once per connection when the address gives up its own; else in the pool's
// counted line). The connection that made it, when still open, is returned to be closed once the choice is
// done, so that its player learns at once; not the asking one, nor one a viewer watches over (another session
// it made is live): their player learns at its next request of the session.
static std::shared_ptr<QV_Conn> give_way(GstRTSPSessionPool *pool, const session_census &c, size_t index,
                                         const QV_Conn &conn, client_log *cs, int64_t now_ms)
{
    const uint32_t giver = c.places[index].source;
    if (giver == conn.source) {
        if (!cs->source_full)
            LOG_WARN("RTSP client %s: the address holds %d sessions: its oldest ends for each new one\n",
                     conn.address, int(SOURCE_SESSIONS_MAX));
        cs->source_full = true;
    } else {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &giver, address, sizeof(address));
        QV_CountedLineCount(&g_session_gave_way, now_ms,
                            std::string(c.played[index] ? "a played" : "a never played") + " session of " +
                                address + " (holding " + std::to_string(held_by(c.places, giver)) +
                                ") for a player from " + conn.address);
    }
    QV_SessionTag *tag = QV_SessionTagOf(c.sessions[index]);
    if (tag) tag->gave_way.store(true);
    QV_SessionTagDone(tag);
    gst_rtsp_session_pool_remove(pool, c.sessions[index]);
    const std::shared_ptr<QV_Conn> &maker = c.conns[index];
    if (!maker || maker.get() == &conn || !maker->open.load()) return nullptr;
    for (size_t i = 0; i < c.conns.size(); i++)
        if (c.conns[i] == maker && c.places[i].klass == ADMIT_LIVE) return nullptr;
    return maker;
}

// What a SETUP from conn that makes a session is answered: 453 once the connection holds its share; else
// the pool's rule (core/admission.h) over every session and reservation: a free place, one that gives way
// (its session ends: a set-up one past its first moments that was never played, or a played one whose player
// went, first those of the address itself when it holds its share, else of the address that holds the most),
// or none (503: a live viewer never gives way, nor a session just set up, whose PLAY is on its way). A place
// given is reserved for the SETUP.
static GstRTSPStatusCode admit_session(GstRTSPClient *client, GstRTSPSessionPool *pool, client_log *cs,
                                       const QV_Conn &conn)
{
    const int64_t now_us = g_get_monotonic_time(), now_ms = now_us / 1000;
    std::unique_lock<std::mutex> lock(g_census_lock);
    std::shared_ptr<QV_Conn> to_close;
    session_census c;
    take_census(pool, conn, now_us, &c);
    GstRTSPStatusCode status = GST_RTSP_STS_OK;
    if (c.of_conn >= CLIENT_SESSIONS_MAX) {
        if (!cs->refused)
            LOG_WARN("RTSP client: SETUP beyond %d sessions on one connection refused\n",
                     int(CLIENT_SESSIONS_MAX));
        cs->refused = true;
        status = GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
    } else {
        const admit_verdict v = admit_decide(c.places.data(), c.places.size(),
                                             {SESSIONS_MAX, SOURCE_SESSIONS_MAX}, conn.source, ADMIT_SESSION);
        if (v.kind == ADMIT_REFUSED) {
            QV_CountedLineCount(&g_setup_refused, now_ms,
                                std::string(conn.address) + ", which holds " +
                                    std::to_string(held_by(c.places, conn.source)) + " of " +
                                    std::to_string(int(SOURCE_SESSIONS_MAX)) + " an address; " +
                                    std::to_string(c.places.size()) + " of " +
                                    std::to_string(int(SESSIONS_MAX)) + " taken in all");
            cs->logged.insert(int(GST_RTSP_STS_SERVICE_UNAVAILABLE)); // its line is the one above
            status = GST_RTSP_STS_SERVICE_UNAVAILABLE;
        } else {
            if (v.kind == ADMIT_GIVE_WAY) to_close = give_way(pool, c, v.gives_way, conn, cs, now_ms);
            std::lock_guard<std::mutex> reserved(g_reserved_lock);
            g_reserved.push_back({pool, client, conn.source});
        }
    }
    lock.unlock();
    g_list_free_full(c.refs, g_object_unref);
    if (to_close) QV_ConnClose(to_close.get());
    return status;
}

// A SETUP without a session of its own makes one: see admit_session.
static GstRTSPStatusCode on_pre_setup(GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
    if (ctx->session) return GST_RTSP_STS_OK;
    const std::shared_ptr<QV_Conn> conn = QV_ConnOf(client);
    GstRTSPSessionPool *pool = gst_rtsp_client_get_session_pool(client);
    GstRTSPStatusCode status = GST_RTSP_STS_OK;
    if (conn && pool) {
        client_log *cs = log_of(client);
        status = admit_session(client, pool, cs, *conn);
        done_with(cs);
    }
    if (pool) g_object_unref(pool);
    return status;
}

// A new session is tagged with the connection that made it, and counts from now on in place of its SETUP's
// reservation.
static void on_client_session(GstRTSPClient *client, GstRTSPSession *session, gpointer)
{
    QV_SessionTagSet(session, QV_ConnOf(client), g_get_monotonic_time() / 1000);
    unreserve(client);
}

static void on_setup(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    QV_SessionTag *tag = ctx->session ? QV_SessionTagOf(ctx->session) : nullptr;
    const GstRTSPTransport *t = ctx->trans ? gst_rtsp_stream_transport_get_transport(ctx->trans) : nullptr;
    if (tag && t && t->lower_transport != GST_RTSP_LOWER_TRANS_TCP) tag->over_udp.store(true);
    QV_SessionTagDone(tag);
}

// A PLAY makes its session the player's before it is answered: from then on it never gives way. The mark is
// set under the census lock, so that a SETUP's choice either sees it or ended the session first (this PLAY is
// then answered 454, as one that came after would be).
static GstRTSPStatusCode on_pre_play(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    QV_SessionTag *tag = ctx->session ? QV_SessionTagOf(ctx->session) : nullptr;
    GstRTSPStatusCode status = GST_RTSP_STS_OK;
    if (tag) {
        std::lock_guard<std::mutex> lock(g_census_lock);
        if (tag->gave_way.load())
            status = GST_RTSP_STS_SESSION_NOT_FOUND;
        else if (!tag->played.exchange(true))
            tag->play_due.store(true);
    }
    QV_SessionTagDone(tag);
    return status;
}

// A refused PLAY leaves its session as it was before it: set up, not played.
static void on_play_answer(GstRTSPContext *ctx, GstRTSPStatusCode code)
{
    if (!ctx || ctx->method != GST_RTSP_PLAY || !ctx->session) return;
    QV_SessionTag *tag = QV_SessionTagOf(ctx->session);
    if (tag && tag->play_due.exchange(false) && code >= 300) tag->played.store(false);
    QV_SessionTagDone(tag);
}

// The sessions a connection made end with it when it never played them (a player plays what it sets up;
// the rest would wait out their timeout) or played them over the connection itself (nothing else can reach
// them); those played over UDP live on (their player may still be there).
static GstRTSPFilterResult end_with_connection(GstRTSPSessionPool *, GstRTSPSession *session, gpointer conn)
{
    QV_SessionTag *tag = QV_SessionTagOf(session);
    const bool ends = tag && tag->conn.get() == conn && !(tag->played.load() && tag->over_udp.load());
    QV_SessionTagDone(tag);
    return ends ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

static void on_client_closed(GstRTSPClient *client, gpointer)
{
    unreserve(client);
    const std::shared_ptr<QV_Conn> conn = QV_ConnOf(client);
    GstRTSPSessionPool *pool = gst_rtsp_client_get_session_pool(client);
    if (conn && pool) {
        GList *ended = gst_rtsp_session_pool_filter(pool, end_with_connection, conn.get());
        g_list_free_full(ended, g_object_unref);
    }
    if (pool) g_object_unref(pool);
}

// Every answer ends the holds of the medias handed out for its request (the client prepared them itself
// by then, or gave up on them), a SETUP's reservation (its session was made by then, or none), and a PLAY's
// wait for it. A refusal that the library answers (5xx: no media, no session, a media that failed) is logged
// once per connection and status.
static void on_send_message(GstRTSPClient *client, gpointer, GstRTSPMessage *message, gpointer)
{
    if (auto *held = static_cast<held_medias *>(g_object_get_data(G_OBJECT(client), "qv-held"))) {
        QV_HANDOVER_ACQUIRE(held);
        release_held(held);
        QV_HANDOVER_RELEASE(held);
    }
    GstRTSPStatusCode code = GST_RTSP_STS_OK;
    const gchar *reason = nullptr;
    if (!message || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE) return;
    unreserve(client);
    if (gst_rtsp_message_parse_response(message, &code, &reason, nullptr) != GST_RTSP_OK) return;
    GstRTSPContext *ctx = gst_rtsp_context_get_current();
    on_play_answer(ctx, code);
    if (code < 500) return;
    const GstRTSPMethod method = ctx ? ctx->method : GST_RTSP_INVALID;
    client_log *cs = log_of(client);
    if (cs->logged.insert(int(code)).second)
        LOG_WARN("RTSP client %s: %s answered %d %s\n", source_of(client).c_str(),
                 method == GST_RTSP_INVALID ? "request" : gst_rtsp_method_as_text(method), int(code),
                 reason ? reason : "");
    done_with(cs);
}

// A client's DESCRIBE is the first lookup of the stream in its client session.
static GstRTSPStatusCode on_pre_describe(GstRTSPClient *, GstRTSPContext *ctx, gpointer data)
{
    server_link *link = link_of(data);
    std::lock_guard<std::recursive_mutex> lock(link->lock);
    MediaServer *ms = link->ms;
    if (!ms || !ms->priv->dynamic || !ctx->uri || !ctx->uri->abspath) return GST_RTSP_STS_OK;
    const char *name = ctx->uri->abspath[0] == '/' ? ctx->uri->abspath + 1 : ctx->uri->abspath;
    ms->priv->dynamic->lookupServerMediaSession(name, true);
    return GST_RTSP_STS_OK;
}

// The server: each client is served on a thread of its own (up to CLIENT_THREADS), so a client that waits
// for its stream's first frame holds up no other client and not the loop. A client's handlers are
// connected before it is attached to its thread, so even its first request finds them.
struct QvServer {
    GstRTSPServer parent;
    MediaServer *owner; // the server's source runs on the owner's loop
};
struct QvServerClass {
    GstRTSPServerClass parent_class;
};

#define QV_TYPE_SERVER (qv_server_get_type())
G_DEFINE_TYPE(QvServer, qv_server, GST_TYPE_RTSP_SERVER)

static void connect_client(GstRTSPClient *client, const char *signal, GCallback handler,
                           const std::shared_ptr<server_link> &link)
{
    auto *data = new std::shared_ptr<server_link>(link);
    QV_HANDOVER_RELEASE(data); // to the client's thread, which calls the handler and releases the data
    g_signal_connect_data(client, signal, handler, data, link_release, GConnectFlags(0));
}

static GstRTSPClient *server_create_client(GstRTSPServer *server)
{
    GstRTSPClient *client = GST_RTSP_SERVER_CLASS(qv_server_parent_class)->create_client(server);
    if (!client) return nullptr;
    QV_ConnGateServe(client); // first: a request is its connection's before any handler of ours decides
    const std::shared_ptr<server_link> &link = reinterpret_cast<QvServer *>(server)->owner->priv->link;
    connect_client(client, "new-session", G_CALLBACK(on_new_session), link);
    connect_client(client, "pre-describe-request", G_CALLBACK(on_pre_describe), link);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_setup), nullptr);
    g_signal_connect(client, "new-session", G_CALLBACK(on_client_session), nullptr);
    g_signal_connect(client, "setup-request", G_CALLBACK(on_setup), nullptr);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), nullptr);
    return client;
}

static void qv_server_class_init(QvServerClass *klass)
{
    GST_RTSP_SERVER_CLASS(klass)->create_client = server_create_client;
}

static void qv_server_init(QvServer *self)
{
    self->owner = nullptr;
}

// A retired session is idle once no media of it lives and nothing but the session holds its factory: a
// client that matched the factory before it was unmounted holds a reference until its request is done,
// and builds its media from the session meanwhile. Once unmounted, nothing takes a new reference.
static bool session_idle(MediaServerSession *s)
{
    if (g_atomic_int_get(&G_OBJECT(s->factory)->ref_count) > 1) return false;
    std::lock_guard<std::mutex> lock(s->registry->lock);
    return s->registry->live.empty();
}

// Fails the medias of the session whose sources gave no frame within FIRST_FRAME_MS of their start.
static void session_check_first_frames(MediaServerSession *s, int64_t now_us)
{
    std::lock_guard<std::mutex> lock(s->registry->lock);
    for (media_streams *ms : s->registry->live) {
        std::lock_guard<std::mutex> streams(ms->lock);
        if (ms->stopped || ms->started_at == 0 || ms->first_frame.load() || ms->failed) continue;
        if (now_us - ms->started_at < int64_t(FIRST_FRAME_MS) * 1000) continue;
        LOG_WARN("\"%s\": no frame within %d ms, the client is refused\n", s->name.c_str(),
                 int(FIRST_FRAME_MS));
        streams_fail(ms, "no frame from the source");
    }
}

// Deletes the retired sessions that no client plays any more (all of them with force).
static void reap_retired(MediaServer *ms, bool force)
{
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    auto &list = ms->priv->retired;
    for (auto it = list.begin(); it != list.end();) {
        if (force || session_idle(*it)) {
            session_delete(*it);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// The sessions that timed out, and the open connections that made them.
struct expiry {
    int64_t now_us;
    std::vector<std::shared_ptr<QV_Conn>> to_close;
};

static GstRTSPFilterResult end_expired(GstRTSPSessionPool *, GstRTSPSession *session, gpointer data)
{
    expiry *e = static_cast<expiry *>(data);
    if (!gst_rtsp_session_is_expired_usec(session, e->now_us)) return GST_RTSP_FILTER_KEEP;
    QV_SessionTag *tag = QV_SessionTagOf(session);
    if (tag && tag->conn && tag->conn->open.load()) e->to_close.push_back(tag->conn);
    QV_SessionTagDone(tag);
    return GST_RTSP_FILTER_REMOVE;
}

// Sessions that timed out end; a player whose connection is still open (one over UDP that stopped its
// reports, one over TCP that stopped reading) has it closed, so that it learns at once.
static void end_expired_sessions(MediaServer *ms)
{
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(ms->rtsp_server);
    expiry e = {g_get_monotonic_time(), {}};
    GList *ended = gst_rtsp_session_pool_filter(pool, end_expired, &e);
    g_list_free_full(ended, g_object_unref);
    g_object_unref(pool);
    for (const std::shared_ptr<QV_Conn> &conn : e.to_close)
        QV_ConnClose(conn.get());
}

static gboolean on_cleanup(gpointer data)
{
    MediaServer *ms = static_cast<MediaServer *>(data);
    end_expired_sessions(ms);
    QV_ConnGateTick(ms->priv->server_source);
    {
        std::lock_guard<std::mutex> lock(g_census_lock);
        const int64_t now_ms = g_get_monotonic_time() / 1000;
        QV_CountedLineDue(&g_session_gave_way, now_ms);
        QV_CountedLineDue(&g_setup_refused, now_ms);
    }
    reap_retired(ms, false);
#ifdef __GLIBC__
    // A media's pipeline, its threads and its frame buffers (up to the output packet maximum each) are
    // freed on whatever thread let it go; the allocator keeps those pages in its arenas, so that medias
    // made and dropped one after another (a DESCRIBE each) would hold the high mark of every arena.
    if (g_medias_freed.exchange(0)) malloc_trim(0);
#endif
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    const int64_t now = g_get_monotonic_time();
    for (MediaServerSession *s : ms->priv->sessions)
        session_check_first_frames(s, now);
    for (MediaServerSession *s : ms->priv->retired)
        session_check_first_frames(s, now);
    return G_SOURCE_CONTINUE;
}

int MediaServer_CreateRTSPServer(MediaServer *ms, uint16_t port)
{
    return MediaServer_Listen(ms, port, ms->user_db, MEDIA_SERVER_RECLAIM_SECONDS);
}

int MediaServer_Listen(MediaServer *ms, uint16_t port, MediaServerUserDb *user_db, unsigned reclaim_seconds)
{
    if (ms->rtsp_server) return -1;
    QV_RequestLimitInstall();
    GstRTSPServer *server = GST_RTSP_SERVER(g_object_new(QV_TYPE_SERVER, nullptr));
    reinterpret_cast<QvServer *>(server)->owner = ms;
    char service[8];
    snprintf(service, sizeof(service), "%u", unsigned(port));
    gst_rtsp_server_set_address(server, "0.0.0.0");
    gst_rtsp_server_set_service(server, service);
    // The library's own bound on a body, on every connection it reads requests from (a tunnel's too),
    // however the head spells its length: beyond it the request is answered 413.
    gst_rtsp_server_set_content_length_limit(server, QV_REQUEST_BODY_MAX);
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, CLIENT_THREADS);
    g_object_unref(threads);
    GstRTSPSessionPool *sessions = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_session_pool_set_max_sessions(sessions, SESSIONS_MAX);
    g_object_unref(sessions);
    GError *err = nullptr;
    // The gate takes the library's listening source's place: it bounds the connections held.
    GSource *source = QV_ConnGateCreateSource(server, QV_ConnGateBounds(), &err);
    if (!source) {
        set_result(ms, err ? err->message : "cannot listen");
        g_clear_error(&err);
        g_object_unref(server);
        return -2;
    }
    g_source_attach(source, ms->scheduler);
    if (user_db) gst_rtsp_server_set_auth(server, user_db->auth);
    ms->priv->server_source = source;
    ms->priv->cleanup_source = g_timeout_source_new(SESSION_CLEANUP_MS);
    g_source_set_callback(ms->priv->cleanup_source, on_cleanup, ms, nullptr);
    g_source_attach(ms->priv->cleanup_source, ms->scheduler);
    ms->priv->pool = gst_rtsp_address_pool_new();
    gst_rtsp_address_pool_add_range(ms->priv->pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                    GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                    QV_OnDemandServerMediaSubsession::INITIAL_PORT, SERVER_PORT_LAST, 0);
    ms->priv->port = port;
    {
        std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
        ms->priv->link->ms = ms;
        ms->priv->link->reclaim_seconds = reclaim_seconds;
    }
    ms->priv->http_port = 0;
    ms->rtsp_server = server;
    return 0;
}

int MediaServer_CreateDynamicRTSPServer(MediaServer *ms, MediaServerLookupFunc lookup, uint16_t port)
{
    if (ms->rtsp_server) return -1;
    if (!lookup) return -2;
    Live555DynamicRTSPServer *server =
        Live555DynamicRTSPServer::createNew(ms->env, port, ms->user_db, MEDIA_SERVER_RECLAIM_SECONDS);
    if (!server) return -3;
    Live555DynamicRTSPServer::setLookupCallback(server, lookup);
    ms->priv->dynamic = server;
    return 0;
}

// Tears down the client sessions that play the session at path.
static GstRTSPFilterResult remove_media_of_path(GstRTSPSession *, GstRTSPSessionMedia *media, gpointer path)
{
    gint matched = 0;
    return gst_rtsp_session_media_matches(media, static_cast<const gchar *>(path), &matched)
               ? GST_RTSP_FILTER_REMOVE
               : GST_RTSP_FILTER_KEEP;
}

static GstRTSPFilterResult session_pool_remove_path(GstRTSPSessionPool *, GstRTSPSession *session,
                                                    gpointer path)
{
    gst_rtsp_session_filter(session, remove_media_of_path, path);
    return GST_RTSP_FILTER_KEEP;
}

static void session_unmount(MediaServer *ms, MediaServerSession *s)
{
    std::string path = "/" + s->name;
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(ms->rtsp_server);
    gst_rtsp_mount_points_remove_factory(mounts, path.c_str());
    g_object_unref(mounts);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(ms->rtsp_server);
    gst_rtsp_session_pool_filter(pool, session_pool_remove_path, &path[0]);
    g_object_unref(pool);
}

int MediaServer_DestroyRTSPServer(MediaServer *ms)
{
    if (!ms->rtsp_server) return -1;
    MediaServerPriv *p = ms->priv;
    std::lock_guard<std::recursive_mutex> lock(p->link->lock);
    p->link->ms = nullptr;
    // The streams stop first: a client waiting for a first frame gets its answer and can be closed.
    for (MediaServerSession *s : p->sessions) {
        session_unmount(ms, s);
        session_delete(s);
    }
    p->sessions.clear();
    reap_retired(ms, true);
    GList *clients = gst_rtsp_server_client_filter(ms->rtsp_server, nullptr, nullptr);
    for (GList *c = clients; c; c = c->next)
        gst_rtsp_client_close(GST_RTSP_CLIENT(c->data)); // made to be called from any thread
    g_list_free_full(clients, g_object_unref);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(ms->rtsp_server);
    gst_rtsp_session_pool_filter(pool, nullptr, nullptr); // without a filter every session is removed
    g_object_unref(pool);
    g_source_destroy(p->server_source);
    g_source_unref(p->server_source);
    g_source_destroy(p->cleanup_source);
    g_source_unref(p->cleanup_source);
    g_object_unref(p->pool);
    p->server_source = p->cleanup_source = nullptr;
    p->pool = nullptr;
    delete p->dynamic;
    p->dynamic = nullptr;
    g_object_unref(ms->rtsp_server);
    ms->rtsp_server = nullptr;
    // Let the context drop what the closed connections left behind.
    while (g_main_context_acquire(ms->scheduler) && g_main_context_iteration(ms->scheduler, FALSE))
        g_main_context_release(ms->scheduler);
    g_main_context_release(ms->scheduler);
    return 0;
}

// The address a client reaches us at: the local side of its socket, else the first IPv4 interface that
// is up and not loopback, else loopback.
static void local_address(int client_socket, char *out, size_t size)
{
    snprintf(out, size, "127.0.0.1");
    if (client_socket >= 0) {
        struct sockaddr_in sa = {};
        socklen_t len = sizeof(sa);
        if (getsockname(client_socket, reinterpret_cast<sockaddr *>(&sa), &len) == 0 &&
            sa.sin_family == AF_INET) {
            inet_ntop(AF_INET, &sa.sin_addr, out, socklen_t(size));
            return;
        }
    }
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK)) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, out, socklen_t(size));
            break;
        }
    }
    freeifaddrs(list);
}

static void url_prefix(MediaServer *ms, int client_socket, char *out, size_t size)
{
    char addr[INET_ADDRSTRLEN];
    local_address(client_socket, addr, sizeof(addr));
    if (ms->priv->port == 554)
        snprintf(out, size, "rtsp://%s/", addr);
    else
        snprintf(out, size, "rtsp://%s:%u/", addr, unsigned(ms->priv->port));
}

char *MediaServer_GetSessionURL(MediaServer *ms, MediaServerSession *session, int client_socket)
{
    if (!session || !ms->rtsp_server) return nullptr;
    char prefix[256];
    url_prefix(ms, client_socket, prefix, sizeof(prefix));
    snprintf(ms->session_url, sizeof(ms->session_url), "%s%s", prefix, session->name.c_str());
    return ms->session_url;
}

char *MediaServer_GetServerURL(MediaServer *ms, int client_socket)
{
    if (!ms->rtsp_server) return nullptr;
    url_prefix(ms, client_socket, ms->server_url, sizeof(ms->server_url));
    return ms->server_url;
}

int MediaServer_CreateSession(MediaServer *ms, MediaServerSession **session, const char *name,
                              const char *info, const char *description, int ssm, const char *misc_sdp_lines,
                              unsigned out_packet_buffer_max)
{
    if (!ms->env) return -1;
    QV_SetOutPacketBufferMax(out_packet_buffer_max);
    if (!session || !name) return -2;
    MediaServerSession *s = new MediaServerSession;
    s->name = name;
    s->info = info ? info : "";
    s->description = description ? description : "";
    s->misc_sdp_lines = misc_sdp_lines ? misc_sdp_lines : "";
    s->ssm = ssm != 0;
    s->factory = GST_RTSP_MEDIA_FACTORY(g_object_new(QV_TYPE_MEDIA_FACTORY, nullptr));
    reinterpret_cast<QvMediaFactory *>(s->factory)->session = s;
    gst_rtsp_media_factory_add_role(s->factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                    TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE,
                                    nullptr);
    gst_rtsp_media_factory_set_media_gtype(s->factory, QV_TYPE_MEDIA);
    // Client threads make the media: its class is made here, before them, so that their reads of it follow
    // a thread start (GLib's check that a class exists is a plain atomic the race checker cannot see).
    g_type_class_unref(g_type_class_ref(QV_TYPE_MEDIA));
    g_signal_connect(s->factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
    *session = s;
    return 0;
}

int MediaServer_AddSubsession(MediaServer *, MediaServerSession *session,
                              QV_OnDemandServerMediaSubsession *sub)
{
    if (!session) return -1;
    if (!sub) return -2;
    if (session->subsessions.empty())
        gst_rtsp_media_factory_set_shared(session->factory, sub->reuseFirstSource());
    session->subsessions.push_back(sub);
    return 0;
}

int MediaServer_AddSession(MediaServer *ms, MediaServerSession *session)
{
    if (!session) return -1;
    if (!ms->rtsp_server) return -2;
    gst_rtsp_media_factory_set_address_pool(session->factory, ms->priv->pool);
    QV_HANDOVER_RELEASE(session->factory); // to the client threads that find it mounted
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(ms->rtsp_server);
    std::string path = "/" + session->name;
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(),
                                      GST_RTSP_MEDIA_FACTORY(g_object_ref(session->factory)));
    g_object_unref(mounts);
    session->server = ms;
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    ms->priv->sessions.push_back(session);
    return 0;
}

static void forget_session(MediaServer *ms, MediaServerSession *session)
{
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    auto &list = ms->priv->sessions;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == session) {
            list.erase(it);
            break;
        }
    }
}

int MediaServer_RemoveSession(MediaServer *ms, MediaServerSession *session)
{
    if (!session) return -1;
    if (!ms->rtsp_server) return -2;
    forget_session(ms, session);
    session_unmount(ms, session);
    session_delete(session);
    return 0;
}

MediaServerSession *MediaServer_FindSession(MediaServer *ms, const char *name)
{
    if (!name) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    for (MediaServerSession *s : ms->priv->sessions)
        if (s->name == name) return s;
    return nullptr;
}

int MediaServer_RetireSession(MediaServer *ms, MediaServerSession *session)
{
    if (!session) return -1;
    if (!ms->rtsp_server) return -2;
    forget_session(ms, session);
    // Unmounted unless a successor took its path (AddSession of the same name replaces the mount at once,
    // so that a client never finds the name without a session).
    const std::string path = "/" + session->name;
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(ms->rtsp_server);
    gint matched = 0;
    GstRTSPMediaFactory *mounted = gst_rtsp_mount_points_match(mounts, path.c_str(), &matched);
    if (mounted == session->factory && size_t(matched) == path.size())
        gst_rtsp_mount_points_remove_factory(mounts, path.c_str());
    if (mounted) g_object_unref(mounted);
    g_object_unref(mounts);
    std::lock_guard<std::recursive_mutex> lock(ms->priv->link->lock);
    ms->priv->retired.push_back(session);
    reap_retired(ms, false);
    return 0;
}

int MediaServer_SetUpHTTPTunneling(MediaServer *ms, uint16_t port)
{
    if (!ms->rtsp_server) return -1;
    if (port != ms->priv->port) {
        set_result(ms, "RTSP-over-HTTP is served on the RTSP port");
        return -2;
    }
    ms->priv->http_port = port;
    return 0;
}

int MediaServer_GetHTTPPort(MediaServer *ms)
{
    return ms->rtsp_server ? ms->priv->http_port : -1;
}

// One pass of the context, waiting for its sources at most max_ms (no bound but theirs when negative).
static void context_step(GMainContext *ctx, int max_ms)
{
    if (!g_main_context_acquire(ctx)) return;
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    std::vector<GPollFD> fds(16);
    gint timeout = 0;
    gint n;
    while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), gint(fds.size()))) >
           gint(fds.size()))
        fds.resize(size_t(n));
    if (max_ms >= 0 && (timeout < 0 || timeout > max_ms)) timeout = max_ms;
    g_main_context_get_poll_func(ctx)(fds.data(), guint(n), timeout);
    if (g_main_context_check(ctx, priority, fds.data(), n)) g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
}

int MediaServer_Step(MediaServer *ms)
{
    if (!ms->scheduler) return -1;
    if (ms->loop_thread && ms->running && !ms->paused) return -2;
    context_step(ms->scheduler, MEDIA_SERVER_STEP_MS);
    return 0;
}

void *MediaServer_LoopThread(void *arg)
{
    MediaServer *ms = static_cast<MediaServer *>(arg);
    char name[256] = "MediaServer";
    if (ms->rtsp_server) url_prefix(ms, -1, name, sizeof(name));
    prctl(PR_SET_NAME, name); // the kernel keeps the first 15 characters
    g_main_context_push_thread_default(ms->scheduler);
    while (ms->running.load()) {
        if (ms->paused.load())
            QV_SleepMs(1);
        else // sleeps until a source is ready: a pause or a stop wakes the context
            context_step(ms->scheduler, -1);
    }
    g_main_context_pop_thread_default(ms->scheduler);
    return nullptr;
}

int MediaServer_Start(MediaServer *ms)
{
    ms->paused = 0;
    if (ms->loop_thread) return -1;
    if (ms->running) return -2;
    void *handle = calloc(1, size_t(QV_ThreadHandleSize()));
    if (!handle) return -3;
    ms->running = 1;
    if (QV_ThreadCreate(handle, nullptr, MediaServer_LoopThread, ms) != 0) {
        ms->running = 0;
        free(handle);
        return -3;
    }
    ms->loop_thread = handle;
    return 0;
}

int MediaServer_IsRunning(MediaServer *ms)
{
    return ms->loop_thread && ms->running && !ms->paused ? 1 : 0;
}

int MediaServer_Pause(MediaServer *ms)
{
    if (!ms->loop_thread) return -1;
    ms->paused = 1;
    g_main_context_wakeup(ms->scheduler);
    return 0;
}

int MediaServer_Stop(MediaServer *ms)
{
    ms->paused = 1;
    ms->running = 0;
    if (!ms->loop_thread) return -1;
    g_main_context_wakeup(ms->scheduler);
    int ret = QV_ThreadJoin(ms->loop_thread, nullptr);
    free(ms->loop_thread);
    ms->loop_thread = nullptr;
    return ret;
}
