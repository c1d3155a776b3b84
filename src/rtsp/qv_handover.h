// Marks where an object passes from one thread to another through GLib or GStreamer (a signal emitted on
// another thread, a closure or weak reference released there, a pad's streaming thread). Those libraries
// are not built with the race checker and synchronise through futexes it does not see, so without the
// marks every such hand-over would look like a race. QV_HANDOVER_RELEASE(p) goes where the object is
// ready and handed on, QV_HANDOVER_ACQUIRE(p) where the receiving callback starts using it. Both are empty
// unless the build runs ThreadSanitizer; they never hide a race between two other accesses.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QV_HANDOVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_HANDOVER_TSAN 1
#endif
#endif

#ifdef QV_HANDOVER_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define QV_HANDOVER_RELEASE(p) __tsan_release(static_cast<void *>(p))
#define QV_HANDOVER_ACQUIRE(p) __tsan_acquire(static_cast<void *>(p))
#else
#define QV_HANDOVER_RELEASE(p) ((void)0)
#define QV_HANDOVER_ACQUIRE(p) ((void)0)
#endif
