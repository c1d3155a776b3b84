/*
 * Passes each call straight to pthreads, POSIX semaphores, sched_yield or select and returns their
 * results unchanged. The size functions let callers allocate the opaque blocks that the other
 * functions cast to their POSIX types.
 */
#include "rtsp/qv_os.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/select.h>

int QV_ThreadHandleSize(void)
{
    return int(sizeof(pthread_t));
}

int QV_ThreadAttrSize(void)
{
    return int(sizeof(pthread_attr_t));
}

int QV_MutexSize(void)
{
    return int(sizeof(pthread_mutex_t));
}

int QV_SemSize(void)
{
    return int(sizeof(sem_t));
}

int QV_ThreadCreate(void *handle, const void *attr, void *(*start)(void *), void *arg)
{
    // handle must point to at least QV_ThreadHandleSize bytes; a null attr gives default thread
    // attributes.
    return pthread_create(static_cast<pthread_t *>(handle), static_cast<const pthread_attr_t *>(attr), start,
                          arg);
}

int QV_ThreadJoin(void *handle, void **result)
{
    return pthread_join(*static_cast<pthread_t *>(handle), result);
}

void QV_ThreadExit(void *result)
{
    pthread_exit(result);
}

int QV_MutexInit(void *mutex)
{
    return pthread_mutex_init(static_cast<pthread_mutex_t *>(mutex), nullptr);
}

int QV_MutexDestroy(void *mutex)
{
    return pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
}

int QV_MutexLock(void *mutex)
{
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex));
}

int QV_MutexUnlock(void *mutex)
{
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

int QV_SemInit(void *sem, int shared, unsigned int value)
{
    return sem_init(static_cast<sem_t *>(sem), shared, value);
}

int QV_SemPost(void *sem)
{
    return sem_post(static_cast<sem_t *>(sem));
}

int QV_SemWait(void *sem)
{
    return sem_wait(static_cast<sem_t *>(sem));
}

int QV_SemDestroy(void *sem)
{
    return sem_destroy(static_cast<sem_t *>(sem));
}

int QV_Yield(void)
{
    return sched_yield();
}

int QV_SleepTimeval(struct timeval *tv)
{
    // A select with no descriptors only waits out tv, so it serves as a sleep; a signal can cut it
    // short, and it then returns -1 with EINTR.
    return select(0, nullptr, nullptr, nullptr, tv);
}

int QV_SleepMs(unsigned int ms)
{
    // Splits milliseconds into whole seconds and microseconds: 2500 ms gives 2 s and 500000 us.
    struct timeval tv = QV_MakeTimeval(long(ms / 1000), long(ms % 1000) * 1000);
    return QV_SleepTimeval(&tv);
}

int QV_SleepUs(unsigned int us)
{
    // 1500000 us gives 1 s and 500000 us, so usec stays below one million.
    struct timeval tv = QV_MakeTimeval(long(us / 1000000), long(us % 1000000));
    return QV_SleepTimeval(&tv);
}

struct timeval QV_MakeTimeval(long sec, long usec)
{
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}
