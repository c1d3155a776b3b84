// Thin wrappers of the operating system's threads, mutexes, semaphores and sleeps, with the POSIX results
// passed through. The handles are opaque blocks of the sizes these functions report.
#pragma once

#include <sys/time.h>

int QV_ThreadHandleSize(void);
int QV_ThreadAttrSize(void);
int QV_MutexSize(void);
int QV_SemSize(void);

int QV_ThreadCreate(void *handle, const void *attr, void *(*start)(void *), void *arg);
int QV_ThreadJoin(void *handle, void **result);
void QV_ThreadExit(void *result);

int QV_MutexInit(void *mutex);
int QV_MutexDestroy(void *mutex);
int QV_MutexLock(void *mutex);
int QV_MutexUnlock(void *mutex);

int QV_SemInit(void *sem, int shared, unsigned int value);
int QV_SemPost(void *sem);
int QV_SemWait(void *sem);
int QV_SemDestroy(void *sem);

int QV_Yield(void);
int QV_SleepTimeval(struct timeval *tv);
int QV_SleepMs(unsigned int ms);
int QV_SleepUs(unsigned int us);
struct timeval QV_MakeTimeval(long sec, long usec);
