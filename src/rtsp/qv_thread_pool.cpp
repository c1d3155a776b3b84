#include "rtsp/qv_thread_pool.h"

#include "rtsp/qv_handover.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The threads made that have not left their loop yet. The standard lock, not GLib's, which the race checker
// does not see.
struct thread_count {
    std::mutex lock;
    std::condition_variable left;
    int running = 0;
};

// Shared with a stop that waits: the pool may be finalized on its last thread as the wait ends, and the
// count goes with whichever lets go of it last.
struct QvThreadPool {
    GstRTSPThreadPool parent;
    std::shared_ptr<thread_count> *count;
};
struct QvThreadPoolClass {
    GstRTSPThreadPoolClass parent_class;
};

#define QV_TYPE_THREAD_POOL (qv_thread_pool_get_type())
G_DEFINE_TYPE(QvThreadPool, qv_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

// The pool as made, on any of the threads it reaches through GLib.
static QvThreadPool *pool_of(GstRTSPThreadPool *pool)
{
    QV_HANDOVER_ACQUIRE(pool);
    return reinterpret_cast<QvThreadPool *>(pool);
}

// Called once for each thread the pool makes, before the thread starts: counted from here, a thread that
// has not reached its loop yet when the stop comes is waited for too.
static void configure_thread(GstRTSPThreadPool *pool, GstRTSPThread *thread, GstRTSPContext *ctx)
{
    thread_count *c = pool_of(pool)->count->get();
    if (thread->type == GST_RTSP_THREAD_TYPE_CLIENT) {
        std::lock_guard<std::mutex> lock(c->lock);
        c->running++;
    }
    auto parent = GST_RTSP_THREAD_POOL_CLASS(qv_thread_pool_parent_class)->configure_thread;
    if (parent) parent(pool, thread, ctx);
}

static void thread_leave(GstRTSPThreadPool *pool, GstRTSPThread *thread)
{
    auto parent = GST_RTSP_THREAD_POOL_CLASS(qv_thread_pool_parent_class)->thread_leave;
    if (parent) parent(pool, thread);
    if (thread->type != GST_RTSP_THREAD_TYPE_CLIENT) return;
    thread_count *c = pool_of(pool)->count->get();
    std::lock_guard<std::mutex> lock(c->lock);
    c->running--;
    c->left.notify_all();
}

static void finalize(GObject *object)
{
    delete pool_of(GST_RTSP_THREAD_POOL(object))->count;
    G_OBJECT_CLASS(qv_thread_pool_parent_class)->finalize(object);
}

static void qv_thread_pool_class_init(QvThreadPoolClass *klass)
{
    GST_RTSP_THREAD_POOL_CLASS(klass)->configure_thread = configure_thread;
    GST_RTSP_THREAD_POOL_CLASS(klass)->thread_leave = thread_leave;
    G_OBJECT_CLASS(klass)->finalize = finalize;
}

static void qv_thread_pool_init(QvThreadPool *self)
{
    self->count = new std::shared_ptr<thread_count>(std::make_shared<thread_count>());
}

GstRTSPThreadPool *QV_ThreadPoolNew(void)
{
    GstRTSPThreadPool *pool = GST_RTSP_THREAD_POOL(g_object_new(QV_TYPE_THREAD_POOL, nullptr));
    QV_HANDOVER_RELEASE(pool); // to the threads that make, run and end its threads
    return pool;
}

int QV_ThreadPoolWait(GstRTSPThreadPool *pool, int max_ms)
{
    const std::shared_ptr<thread_count> c = *pool_of(pool)->count;
    std::unique_lock<std::mutex> lock(c->lock);
    c->left.wait_for(lock, std::chrono::milliseconds(max_ms), [c] { return c->running == 0; });
    return c->running;
}
