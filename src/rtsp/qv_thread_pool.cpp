#include "rtsp/qv_thread_pool.h"

struct QvThreadPool {
    GstRTSPThreadPool parent;
    GMutex lock;
    GCond left;
    int running; // threads configured that have not left their loop yet
};
struct QvThreadPoolClass {
    GstRTSPThreadPoolClass parent_class;
};

#define QV_TYPE_THREAD_POOL (qv_thread_pool_get_type())
G_DEFINE_TYPE(QvThreadPool, qv_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

static QvThreadPool *pool_of(GstRTSPThreadPool *pool)
{
    return reinterpret_cast<QvThreadPool *>(pool);
}

// Called once for each thread the pool makes, before the thread starts: counted from here, a thread that
// has not reached its loop yet when the stop comes is waited for too.
static void configure_thread(GstRTSPThreadPool *pool, GstRTSPThread *thread, GstRTSPContext *ctx)
{
    QvThreadPool *self = pool_of(pool);
    g_mutex_lock(&self->lock);
    self->running++;
    g_mutex_unlock(&self->lock);
    auto parent = GST_RTSP_THREAD_POOL_CLASS(qv_thread_pool_parent_class)->configure_thread;
    if (parent) parent(pool, thread, ctx);
}

static void thread_leave(GstRTSPThreadPool *pool, GstRTSPThread *thread)
{
    auto parent = GST_RTSP_THREAD_POOL_CLASS(qv_thread_pool_parent_class)->thread_leave;
    if (parent) parent(pool, thread);
    QvThreadPool *self = pool_of(pool);
    g_mutex_lock(&self->lock);
    self->running--;
    g_cond_broadcast(&self->left);
    g_mutex_unlock(&self->lock);
}

static void finalize(GObject *object)
{
    QvThreadPool *self = reinterpret_cast<QvThreadPool *>(object);
    g_mutex_clear(&self->lock);
    g_cond_clear(&self->left);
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
    g_mutex_init(&self->lock);
    g_cond_init(&self->left);
    self->running = 0;
}

GstRTSPThreadPool *QV_ThreadPoolNew(void)
{
    return GST_RTSP_THREAD_POOL(g_object_new(QV_TYPE_THREAD_POOL, nullptr));
}

int QV_ThreadPoolWait(GstRTSPThreadPool *pool, int max_ms)
{
    QvThreadPool *self = pool_of(pool);
    const gint64 end = g_get_monotonic_time() + gint64(max_ms) * 1000;
    g_mutex_lock(&self->lock);
    while (self->running > 0 && g_cond_wait_until(&self->left, &self->lock, end)) {
    }
    const int running = self->running;
    g_mutex_unlock(&self->lock);
    return running;
}
