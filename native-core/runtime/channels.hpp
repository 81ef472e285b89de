// Channels between tasks, and from other threads into tasks.
//
//   channel<T>(n)     bounded multi-producer queue with one receiver.
//                     `try_send` tells Full from Closed; `send` waits for room;
//                     `force_push` displaces the oldest element when full.
//                     Closed for receiving once every Sender is gone (or the
//                     receiver called `close`), but what was queued before
//                     stays receivable: `recv` gives it first, then nothing.
//                     (Unlike Asio's experimental::channel, which discards
//                     buffered elements on close.)
//   wake_channel()    capacity-1 channel of Unit: `try_send({})` while one is
//                     pending is dropped, so any burst of notices wakes once.
//   watch<T>(v)       one value and a version. A receiver remembers the
//                     version it has seen; a new receiver has seen the current
//                     one; `read()` marks the current version seen;
//                     `changed()` completes at once for an unseen version, and
//                     with false once every sender is gone. Senders learn when
//                     every receiver is gone (`is_closed`, `closed()`).
//   oneshot<T>()      one value; a sender dropped without sending reads as
//                     closed.
//   broadcast<T>(n)   every receiver sees every value sent after it
//                     subscribed; one that falls more than n behind learns how
//                     many values it lost (Lagged) and goes on from the oldest
//                     value still kept.
//   Mutex, Semaphore  asynchronous: waiting for them parks the task, not the
//                     thread; waiting tasks are served in the order they
//                     came. Guards and permits release on destruction.
//
// Every receive, change, send-with-room and acquire is a `rt::Wait`, so it
// can be raced in `rt::select` (wait.hpp) without losing anything: only the
// winning branch takes its message or permit.
//
// A moved-from end, and a oneshot sender once it has sent, is spent: any use
// of it but destruction or assignment is a programming error (a panic).
//
// Threads: every member is thread-safe. Non-coroutine threads (the UI thread)
// use the non-waiting forms: `try_send`, `force_push`, `try_recv`, `send` of
// a watch. Each receiver belongs to one task at a time.
//
// Locks: one mutex per channel, held only to move values in or out; watch
// callbacks of `send_if_modified`/`send_modify` run under it and must not
// touch the same channel. Values displaced or dropped are destroyed after the
// lock is released, so a value may own a sender of its own channel.
#pragma once

#include "native-core/runtime/broadcast.hpp"
#include "native-core/runtime/oneshot.hpp"
#include "native-core/runtime/queue.hpp"
#include "native-core/runtime/semaphore.hpp"
#include "native-core/runtime/watch.hpp"
