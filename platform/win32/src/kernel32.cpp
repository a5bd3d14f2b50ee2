// kernel32 of the stand-in: handles, files and overlapped I/O, events,
// waits, alertable completions and threads, with Windows' return values and
// last errors. Files go to the simulated I/O manager through bridge.h; every
// wait is a platform wait in simulated time.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge.h"
#include "tvq7sim/win32.h"

using tvq7sim::win32::Win32ErrorFromStatus;

namespace {

// Not negative, so IsSuccess(0x103) is true. Code that must tell a pending request from a finished
// one has to compare with this value first.
constexpr int32_t kStatusPending = 0x103;
// The top two bits hold the severity, and 3 means error. 0xC0000005 is an error; 0x80000005 is a
// warning, for which both IsError and IsSuccess return false.
bool IsError(int32_t status) { return (uint32_t(status) >> 30) == 3; }
bool IsSuccess(int32_t status) { return status >= 0; }

struct ApcQueue;

// What Windows keeps per thread: kept with the simulated thread, which may
// share its host thread with others.
struct ThreadData {
  DWORD lastError = ERROR_SUCCESS;
  std::shared_ptr<ApcQueue> apc;
  DWORD id = 0;
};

// The address of the static key names this module's slot in the simulated thread's storage. The
// data is made on first use, so threads that CreateThread did not start get theirs here too.
ThreadData &Me() {
  static const char key = 0;
  std::shared_ptr<void> &slot = tvq7w32::ThreadStorage(&key);
  if (!slot) slot = std::make_shared<ThreadData>();
  return *static_cast<ThreadData *>(slot.get());
}

// Also called with ERROR_SUCCESS: the create and open routines clear the last error, so that
// ERROR_ALREADY_EXISTS after a successful call can be told from a value left by an earlier one.
void Fail(DWORD error) { Me().lastError = error; }
BOOL FailWith(DWORD error) {
  Fail(error);
  return FALSE;
}
void FailStatus(int32_t status) { Fail(Win32ErrorFromStatus(status)); }

// --- completions queued to a thread (APCs) ----------------------------------

struct ApcQueue {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  // Auto-reset, so one wake consumes it. An alertable wait adds it to the objects it waits for.
  std::shared_ptr<tvq7w32::Event> signal = tvq7w32::Event::Create(false, false);

  void Push(std::function<void()> call) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
    }
    // Set after the call is in the queue, so a thread woken by the signal finds it there.
    signal->Set();
  }
  // Runs what is queued; the count of calls run.
  size_t Drain() {
    size_t ran = 0;
    for (;;) {
      // Calls are taken out one at a time and run with the lock released, because a completion
      // routine may submit another request whose end pushes to this same queue. Calls added
      // meanwhile run in this pass too.
      std::function<void()> call;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (calls.empty()) return ran;
        call = std::move(calls.front());
        calls.pop_front();
      }
      call();
      ++ran;
    }
  }
};

// Ids go up in steps of 4 from 0x1000: 0x1000, 0x1004 and so on. Zero stands for "no owner" in
// mutexes and critical sections, so no thread may be given it.
std::atomic<DWORD> g_nextThreadId{0x1000};

// A thread made by CreateThread already has the queue of its ThreadState here, the one
// QueueUserAPC reaches through the thread handle. Other threads get a private queue on first use.
std::shared_ptr<ApcQueue> CurrentApcQueue() {
  ThreadData &me = Me();
  if (!me.apc) me.apc = std::make_shared<ApcQueue>();
  return me.apc;
}

DWORD CurrentThreadIdValue() {
  ThreadData &me = Me();
  if (!me.id) me.id = g_nextThreadId.fetch_add(4);
  return me.id;
}

// --- handle table -----------------------------------------------------------

enum class Kind { Event, Thread, File, Mutex };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  // LookupAs compares this tag with T::kKind before its static cast, so a derived type must pass
  // its own kKind to the constructor.
  const Kind kind;
  // Stamped at construction. Lookup refuses the object once another machine is current, because
  // its dispatcher objects belonged to the earlier one.
  uintptr_t machine = tvq7w32::CurrentMachineId();
  // What a wait on the handle waits for; null if it cannot be waited on.
  virtual tvq7w32::Waitable *Waitable() { return nullptr; }
};

struct EventObject : Object {
  static constexpr Kind kKind = Kind::Event;
  EventObject() : Object(kKind) {}
  std::shared_ptr<tvq7w32::Event> event;
  std::u16string name;
  tvq7w32::Waitable *Waitable() override { return event.get(); }
};

// A mutex: free while its auto-reset event is set; the thread that consumes
// the event owns it. A mutex whose owner thread ended is handed to the next
// waiter as abandoned.
struct MutexState {
  // Guards owner, recursion and abandoned. A waiter consumes the event first and writes owner
  // afterwards, so for a moment the event is clear while owner is still 0.
  std::mutex mu;
  DWORD owner = 0;
  LONG recursion = 0;
  bool abandoned = false;
  std::shared_ptr<tvq7w32::Event> free;
};

struct MutexObject : Object {
  static constexpr Kind kKind = Kind::Mutex;
  MutexObject() : Object(kKind) {}
  std::shared_ptr<MutexState> state;
  std::u16string name;
  tvq7w32::Waitable *Waitable() override { return state->free.get(); }
};

// Every mutex still alive, for the end of a thread to find what it owned.
std::mutex g_mutexesLock;
// Weak references, so that this list does not keep a mutex alive after its last handle has closed.
std::vector<std::weak_ptr<MutexState>> g_mutexes;

// Dropping the expired entries on each addition keeps the list from growing as mutexes come and
// go. CreateMutexW may call this with the handle table locked, so code that holds g_mutexesLock
// must not take the table's lock.
void RememberMutex(const std::shared_ptr<MutexState> &m) {
  std::lock_guard<std::mutex> lock(g_mutexesLock);
  g_mutexes.erase(std::remove_if(g_mutexes.begin(), g_mutexes.end(),
                                 [](const std::weak_ptr<MutexState> &w) { return w.expired(); }),
                  g_mutexes.end());
  g_mutexes.push_back(m);
}

// The calling thread has just consumed the mutex's event: it owns it.
// Returns whether the previous owner had abandoned it.
bool TakeMutex(const std::shared_ptr<MutexState> &m, DWORD me) {
  std::lock_guard<std::mutex> lock(m->mu);
  m->owner = me;
  m->recursion = 1;
  const bool abandoned = m->abandoned;
  m->abandoned = false;
  return abandoned;
}

// Once more by its owner.
bool OwnedBy(const std::shared_ptr<MutexState> &m, DWORD me) {
  // For the calling thread's own id the answer cannot go stale: a thread becomes owner, releases
  // and abandons only through its own calls.
  std::lock_guard<std::mutex> lock(m->mu);
  return m->owner == me;
}

// Works on a copy of the list, so g_mutexesLock is not held while the single mutexes are locked
// and signalled.
void AbandonOwnedMutexes(DWORD me) {
  std::vector<std::weak_ptr<MutexState>> all;
  {
    std::lock_guard<std::mutex> lock(g_mutexesLock);
    all = g_mutexes;
  }
  for (const auto &w : all) {
    std::shared_ptr<MutexState> m = w.lock();
    if (!m) continue;
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(m->mu);
      if (m->owner == me) {
        m->owner = 0;
        m->recursion = 0;
        // Recorded before the event is set, so that the waiter it wakes sees the mark in TakeMutex
        // and its wait returns WAIT_ABANDONED_0 plus the index.
        m->abandoned = true;
        release = true;
      }
    }
    if (release) m->free->Set();
  }
}

// A thread's start routine, and what its end leaves behind: the mutexes it
// still owns are abandoned before the thread counts as ended.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  DWORD id;
};

// CreateThread hands over a heap block, which is copied and freed here before the user's routine
// runs.
DWORD WINAPI RunThread(LPVOID p) {
  ThreadStart start = *static_cast<ThreadStart *>(p);
  delete static_cast<ThreadStart *>(p);
  DWORD code = start.routine(start.parameter);
  // Done before the exit code is stored and the thread object is signalled, so a thread that
  // waited for this one finds its mutexes already released.
  AbandonOwnedMutexes(start.id);
  return code;
}

struct ThreadState {
  // Holds STILL_ACTIVE until the routine has returned; QueueUserAPC refuses the thread once it
  // holds another value.
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  // Made together with the state and not by the new thread, so calls can be queued before that
  // thread has run at all.
  std::shared_ptr<ApcQueue> apc = std::make_shared<ApcQueue>();
  DWORD id = 0;
};

struct ThreadObject : Object {
  static constexpr Kind kKind = Kind::Thread;
  ThreadObject() : Object(kKind) {}
  std::shared_ptr<tvq7w32::Thread> thread;
  std::shared_ptr<ThreadState> state;
  tvq7w32::Waitable *Waitable() override { return thread.get(); }
};

struct FileObject;

// One request in flight on a file handle.
struct Request {
  // Guards returned and finished, which settle who reports the end: the submitting call and the
  // completion each set their own flag under this lock, and the one that comes second calls
  // Report.
  std::mutex mu;
  bool returned = false;   // the submitting call has seen the dispatch result
  bool finished = false;   // the request has ended
  bool failedAtOnce = false;  // an error without pending: nothing is reported through OVERLAPPED
  int32_t status = kStatusPending;
  uint64_t information = 0;
  LPOVERLAPPED overlapped = nullptr;
  // Shared ownership keeps the event alive if the caller closes its handle while the request is in
  // flight.
  std::shared_ptr<tvq7w32::Event> userEvent;
  std::shared_ptr<tvq7w32::Event> fileEvent;
  // Private to the request, so a synchronous call can wait for its own end whatever the caller
  // does with the user event or the file's event. It is set as the last step of Report.
  std::shared_ptr<tvq7w32::Event> ended = tvq7w32::Event::Create(true, false);
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ApcQueue> apc;
  DWORD thread = 0;
  std::shared_ptr<void> token;
  // Weak, because the file's inflight list already holds the request; a strong reference back
  // would keep both alive.
  std::weak_ptr<FileObject> owner;
};

struct FileObject : Object {
  static constexpr Kind kKind = Kind::File;
  FileObject() : Object(kKind) {}
  std::unique_ptr<tvq7w32::File> file;
  bool overlapped = false;
  bool canRead = false, canWrite = false;
  // Signalled by the end of requests that name no event of their own.
  std::shared_ptr<tvq7w32::Event> event = tvq7w32::Event::Create(true, false);
  // Synchronous handles carry one request at a time, in file order.
  std::shared_ptr<tvq7w32::Event> turn = tvq7w32::Event::Create(false, true);
  // Gives the offset of reads and writes on a synchronous handle that pass no OVERLAPPED.
  std::atomic<int64_t> position{0};
  std::mutex mu;
  // Searched by the cancel routines and by EndProcess. A request leaves the list through Forget,
  // at its end or when it was never sent.
  std::list<std::shared_ptr<Request>> inflight;
  tvq7w32::Waitable *Waitable() override { return event.get(); }

  // Removing a request that is no longer listed does nothing, so calling this twice does no harm.
  void Forget(const std::shared_ptr<Request> &r) {
    std::lock_guard<std::mutex> lock(mu);
    inflight.remove(r);
  }
};

struct HandleTable {
  std::mutex mu;
  // Values go up by 4 from 0x100 and are not used again after a close. The low bits stay clear,
  // which leaves room for the flag that callers may set in the low bit of hEvent.
  uintptr_t next = 0x100;
  // Several values can lead to the same object, since opening a named event or mutex again adds
  // another handle to it.
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  // Named events and mutexes by machine and name (one namespace).
  std::map<std::pair<uintptr_t, std::u16string>, std::weak_ptr<EventObject>> names;
  std::map<std::pair<uintptr_t, std::u16string>, std::weak_ptr<MutexObject>> mutexNames;
};

// Allocated once and not destroyed, so the table can still be used while static objects are torn
// down at exit.
HandleTable &Table() {
  static HandleTable *t = new HandleTable;
  return *t;
}

// Handles of machines that are gone; dropped (without calling into them)
// when the first handle of a new machine is made.
void DropStaleLocked(HandleTable &t, uintptr_t machine, std::vector<std::shared_ptr<Object>> *dropped) {
  // Guarded by the table's lock. The sweep runs once for each change of machine, not on each
  // insertion.
  static uintptr_t last = 0;
  if (machine == last) return;
  last = machine;
  for (auto it = t.objects.begin(); it != t.objects.end();) {
    if (it->second->machine != machine) {
      // Moved out instead of destroyed here, since the destructors should not run under the
      // table's lock.
      dropped->push_back(std::move(it->second));
      it = t.objects.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = t.names.begin(); it != t.names.end();)
    it = it->first.first != machine ? t.names.erase(it) : std::next(it);
  for (auto it = t.mutexNames.begin(); it != t.mutexNames.end();)
    it = it->first.first != machine ? t.mutexNames.erase(it) : std::next(it);
}

HANDLE Insert(std::shared_ptr<Object> object) {
  HandleTable &t = Table();
  // Declared before the lock guard and therefore destroyed after it, which is what puts the
  // release outside the lock.
  std::vector<std::shared_ptr<Object>> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(t.mu);
  DropStaleLocked(t, object->machine, &dropped);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

// The returned reference keeps the object alive for the caller even if another thread closes the
// handle in the meantime.
std::shared_ptr<Object> Lookup(HANDLE handle) {
  HandleTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  if (it->second->machine != tvq7w32::CurrentMachineId()) return nullptr;  // a machine ago
  return it->second;
}

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
  std::shared_ptr<Object> o = Lookup(handle);
  if (!o || o->kind != T::kKind) return nullptr;
  return std::static_pointer_cast<T>(o);
}

// Has no entry in the table, so Lookup does not find it; QueueUserAPC compares against it before
// it looks the handle up.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(LONG_PTR(-2));

// --- waits ------------------------------------------------------------------

DWORD WaitImpl(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds, BOOL alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Holds the objects for the length of the wait: the list passed to the bridge has raw pointers,
  // which must stay valid if another thread closes one of the handles.
  std::vector<std::shared_ptr<Object>> keep;
  std::vector<tvq7w32::Waitable *> objects;
  std::vector<std::shared_ptr<MutexState>> mutexes(count);  // null for other objects
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<Object> o = Lookup(handles[i]);
    if (!o || !o->Waitable()) {
      Fail(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (o->kind == Kind::Mutex) mutexes[i] = std::static_pointer_cast<MutexObject>(o)->state;
    objects.push_back(o->Waitable());
    keep.push_back(std::move(o));
  }
  const DWORD me = CurrentThreadIdValue();
  if (waitAll) {
    // The same object twice cannot be waited for all at once.
    for (size_t i = 0; i < objects.size(); ++i)
      for (size_t j = i + 1; j < objects.size(); ++j)
        if (objects[i] == objects[j]) {
          Fail(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  std::shared_ptr<ApcQueue> apc;
  if (alertable) {
    apc = CurrentApcQueue();
    // The order matters. A call pushed after the reset sets the signal again and is not missed,
    // while a signal left from calls that have already run does not wake the wait for nothing.
    apc->signal->Reset();
    // Completions that are already queued end the wait before the state of the objects is looked
    // at.
    if (apc->Drain()) return WAIT_IO_COMPLETION;
  }
  // A mutex the caller owns is signalled for it.
  DWORD firstOwned = count;
  // The event of an owned mutex is clear, so waiting on it would block the owner on itself. Such a
  // mutex counts as signalled, and its recursion count goes up instead.
  for (DWORD i = 0; i < count && firstOwned == count; ++i)
    if (mutexes[i] && OwnedBy(mutexes[i], me)) firstOwned = i;
  if (waitAll) {
    // Owned mutexes are satisfied already; the wait is for the others.
    std::vector<tvq7w32::Waitable *> rest;
    // Original positions of the objects in rest. For handles A, M, B with M already owned, rest is
    // A, B and index is 0, 2.
    std::vector<DWORD> index;
    for (DWORD i = 0; i < count; ++i)
      if (!(mutexes[i] && OwnedBy(mutexes[i], me))) {
        rest.push_back(objects[i]);
        index.push_back(i);
      }
    // If the caller owns all the objects, there is nothing to wait for. On a time-out no recursion
    // count has been touched yet.
    if (!rest.empty() && tvq7w32::Wait(rest.data(), unsigned(rest.size()), true, milliseconds) < 0)
      return WAIT_TIMEOUT;
    bool abandoned = false;
    for (DWORD i = 0; i < count; ++i) {
      if (!mutexes[i]) continue;
      if (std::find(index.begin(), index.end(), i) != index.end()) {
        // One abandoned mutex is enough to change the result of the whole wait, but each newly
        // acquired one must still be taken, so the loop runs to its end.
        abandoned |= TakeMutex(mutexes[i], me);
      } else {
        std::lock_guard<std::mutex> lock(mutexes[i]->mu);
        mutexes[i]->recursion++;
      }
    }
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  }
  if (firstOwned < count) {
    // Objects before it win if they are signalled now.
    int which = firstOwned ? tvq7w32::Wait(objects.data(), unsigned(firstOwned), false, 0) : -1;
    // With the first owned mutex at index 2, objects 0 and 1 were polled with a zero time-out. If
    // neither was signalled, the owned mutex satisfies the wait and the result is WAIT_OBJECT_0 +
    // 2.
    if (which < 0) {
      std::lock_guard<std::mutex> lock(mutexes[firstOwned]->mu);
      mutexes[firstOwned]->recursion++;
      return WAIT_OBJECT_0 + firstOwned;
    }
    if (mutexes[which] && TakeMutex(mutexes[which], me)) return WAIT_ABANDONED_0 + DWORD(which);
    return WAIT_OBJECT_0 + DWORD(which);
  }
  // An alertable wait for any object also wakes for a completion.
  if (apc && count < MAXIMUM_WAIT_OBJECTS) objects.push_back(apc->signal.get());
  int which = tvq7w32::Wait(objects.data(), unsigned(objects.size()), false, milliseconds);
  if (which < 0) return WAIT_TIMEOUT;
  // The signal was added last, so its index is count: in a wait on two handles it is 2, which no
  // handle of the caller can have.
  if (apc && DWORD(which) == count) {
    apc->Drain();
    return WAIT_IO_COMPLETION;
  }
  // The wait has consumed the mutex's event, so TakeMutex must run to record the new owner;
  // otherwise the mutex would be neither free nor owned.
  if (mutexes[which] && TakeMutex(mutexes[which], me)) return WAIT_ABANDONED_0 + DWORD(which);
  return WAIT_OBJECT_0 + DWORD(which);
}

// --- file requests ----------------------------------------------------------

// The request has ended and its submitter knows how the driver took it:
// report the end as Windows does.
void Report(const std::shared_ptr<Request> &r) {
  // A request that failed at once is reported through the return value alone: its events stay
  // unset and its completion routine is not queued. It still leaves the inflight list below.
  if (!r->failedAtOnce) {
    if (LPOVERLAPPED ov = r->overlapped) {
      // Written before Internal, whose release store pairs with the acquire load of readers:
      // whoever sees a status other than pending also sees this byte count.
      ov->InternalHigh = ULONG_PTR(r->information);
      // The cast through uint32_t prevents sign extension, so 0xC0000120 is stored with a zero
      // upper half. The caller may reuse the structure once this store is visible, so nothing
      // after it writes through ov.
      __atomic_store_n(&ov->Internal, ULONG_PTR(uint32_t(r->status)), __ATOMIC_RELEASE);
    }
    // Signalled after the status is stored, so a thread woken by the event does not read the
    // request as pending.
    if (r->userEvent)
      r->userEvent->Set();
    else
      r->fileEvent->Set();
    if (r->routine) {
      LPOVERLAPPED_COMPLETION_ROUTINE routine = r->routine;
      DWORD error = Win32ErrorFromStatus(r->status);
      DWORD bytes = DWORD(r->information);
      LPOVERLAPPED ov = r->overlapped;
      // Queued instead of called, because the end may arrive on another thread than the
      // submitter's. The values are captured, so the call does not depend on the request object.
      r->apc->Push([routine, error, bytes, ov] { routine(error, bytes, ov); });
    }
  }
  if (auto owner = r->owner.lock()) owner->Forget(r);
  r->ended->Set();
}

// Called by the bridge when the request has ended, possibly before Submit has returned. In that
// case returned is still false, and DoIo does the reporting once it knows the dispatch result.
void OnEnded(const std::shared_ptr<Request> &r, int32_t status, uint64_t information) {
  bool report;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->status = status;
    r->information = information;
    r->finished = true;
    report = r->returned;
  }
  // Called with r->mu released, because Report takes the file's lock, and the cancel path takes
  // the file's lock before that of a request.
  if (report) Report(r);
}

std::shared_ptr<tvq7w32::Event> EventOf(HANDLE handle) {
  // The low bit only keeps the completion off a completion port.
  HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(handle) & ~uintptr_t(1));
  // A caller that passes 0x105 means handle 0x104. A handle of another kind, or one that is not
  // open, gives null, which DoIo reports as ERROR_INVALID_HANDLE.
  auto e = LookupAs<EventObject>(h);
  return e ? e->event : nullptr;
}

// Common path of reads, writes and control requests: check the handle and its access, prepare the
// OVERLAPPED and events, submit, then either return at once or wait for the end. The ex flag
// selects the rules of ReadFileEx and WriteFileEx, which return TRUE for a pending request instead
// of failing with ERROR_IO_PENDING.
BOOL DoIo(HANDLE handle, const tvq7w32::IoRequest &io, LPDWORD bytes, LPOVERLAPPED ov,
          LPOVERLAPPED_COMPLETION_ROUTINE routine, bool ex) {
  // Cleared first, so that each failure below leaves a count of 0.
  if (bytes) *bytes = 0;
  auto f = LookupAs<FileObject>(handle);
  if (!f) return FailWith(ERROR_INVALID_HANDLE);
  bool needRead = io.kind == tvq7w32::IoKind::Read, needWrite = io.kind == tvq7w32::IoKind::Write;
  if (io.kind == tvq7w32::IoKind::Control) {
    // Bits 14 and 15 of a control code give the access it needs. 0x22E004 shifted right by 14 is
    // 0x8B, and its low two bits are 3, so the handle needs both read and write access; 0 needs
    // neither.
    DWORD access = (io.code >> 14) & 3;
    needRead = (access & FILE_READ_ACCESS) != 0;
    needWrite = (access & FILE_WRITE_ACCESS) != 0;
  }
  if ((needRead && !f->canRead) || (needWrite && !f->canWrite)) return FailWith(ERROR_ACCESS_DENIED);
  if (ex && (!f->overlapped || !ov)) return FailWith(ERROR_INVALID_PARAMETER);
  std::shared_ptr<tvq7w32::Event> userEvent;
  if (ov && ov->hEvent && !ex) {
    userEvent = EventOf(ov->hEvent);
    if (!userEvent) return FailWith(ERROR_INVALID_HANDLE);
  }

  if (!f->overlapped) {
    // The turn event serves as a lock that is waited for in simulated time. Each way out from here
    // on must set it again, or the next request on this handle waits forever.
    tvq7w32::Waitable *turn = f->turn.get();
    tvq7w32::Wait(&turn, 1, false, UINT32_MAX);
  }
  auto r = std::make_shared<Request>();
  r->overlapped = ov;
  r->userEvent = userEvent;
  r->fileEvent = f->event;
  r->routine = routine;
  // Taken at submission, so that the completion routine runs on this thread whichever thread ends
  // the request.
  r->apc = CurrentApcQueue();
  r->thread = CurrentThreadIdValue();
  r->owner = f;
  tvq7w32::IoRequest request = io;
  if (ov)
    request.offset = int64_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset);
  else if (!f->overlapped && io.kind != tvq7w32::IoKind::Control)
    request.offset = f->position.load();
  if (ov) {
    // The OVERLAPPED and the events are prepared before Submit, since the request can end before
    // Submit returns; resetting them afterwards would wipe out its result.
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, ULONG_PTR(kStatusPending), __ATOMIC_RELEASE);
  }
  if (userEvent) userEvent->Reset();
  f->event->Reset();
  {
    std::lock_guard<std::mutex> lock(f->mu);
    // Listed before it is sent. Until its token is stored below, a cancel pass skips it.
    f->inflight.push_back(r);
  }
  std::shared_ptr<void> token;
  // The callback holds its own reference to the request, which keeps it alive until the driver has
  // ended it, even if this call has long returned.
  int32_t dispatched = f->file->Submit(request, [r](int32_t s, uint64_t n) { OnEnded(r, s, n); }, &token);
  bool report;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->token = token;
    r->returned = true;
    // No token means the request was never sent. A warning such as 0x80000005 is not an error
    // here, so it is still reported through the OVERLAPPED and the event.
    r->failedAtOnce = !token || (dispatched != kStatusPending && IsError(dispatched));
    report = r->finished;
  }
  if (!token) f->Forget(r);  // never reached the driver
  // Reached when the request ended before returned was set; OnEnded saw that and left the report
  // to this call.
  if (report) Report(r);
  if (r->failedAtOnce) {
    if (!f->overlapped) f->turn->Set();
    FailStatus(dispatched);
    return FALSE;
  }

  if (f->overlapped && ov) {
    // A pending dispatch is reported as pending even if the request has ended by now. The caller
    // then gets the result from the OVERLAPPED, the event or the completion routine.
    if (dispatched == kStatusPending) {
      if (ex) return TRUE;
      return FailWith(ERROR_IO_PENDING);
    }
    bool finished;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      finished = r->finished;
    }
    if (bytes && finished) *bytes = DWORD(r->information);
    if (ex || IsSuccess(dispatched)) {
      if (!ex && !finished) return FailWith(ERROR_IO_PENDING);  // returned without completing it
      return TRUE;
    }
    // Left for warnings: the call fails with the mapped error, although the OVERLAPPED and the
    // event carry the end of the request as well.
    FailStatus(dispatched);
    return FALSE;
  }

  // Synchronous handle, or no OVERLAPPED: wait here for the end.
  tvq7w32::Waitable *ended = r->ended.get();
  // Also reached on an overlapped handle when the caller gave no OVERLAPPED. Since ended is set
  // last, the status and count can be read without the lock afterwards.
  tvq7w32::Wait(&ended, 1, false, UINT32_MAX);
  if (!f->overlapped) {
    // Advanced before the turn is handed on, so the next request starts where this one stopped:
    // from position 100, a read of 20 bytes leaves 120. Control requests do not move it.
    if (io.kind != tvq7w32::IoKind::Control) f->position += int64_t(r->information);
    f->turn->Set();
  }
  if (bytes) *bytes = DWORD(r->information);
  if (IsSuccess(r->status)) return TRUE;
  FailStatus(r->status);
  return FALSE;
}

// Serves both cancel routines: thisThreadOnly and which narrow the selection, and reportNone turns
// an empty selection into ERROR_NOT_FOUND.
BOOL CancelImpl(HANDLE handle, bool thisThreadOnly, LPOVERLAPPED which, bool reportNone) {
  auto f = LookupAs<FileObject>(handle);
  if (!f) return FailWith(ERROR_INVALID_HANDLE);
  std::vector<std::shared_ptr<void>> tokens;
  DWORD me = CurrentThreadIdValue();
  {
    std::lock_guard<std::mutex> lock(f->mu);
    for (const auto &r : f->inflight) {
      if (thisThreadOnly && r->thread != me) continue;
      if (which && r->overlapped != which) continue;
      std::lock_guard<std::mutex> rlock(r->mu);
      if (r->token && !r->finished) tokens.push_back(r->token);
    }
  }
  if (tokens.empty() && reportNone) return FailWith(ERROR_NOT_FOUND);
  // Called with no lock held, because cancelling can end the request on this very thread, and
  // OnEnded and Forget then take the same locks.
  for (const auto &t : tokens) f->file->Cancel(t);
  return TRUE;
}

std::u16string NtPathOf(const std::u16string &path) {
  // "\\?\X" and "\\.\X" name the object "\??\X".
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
      path[3] == u'\\')
    return u"\\??\\" + path.substr(4);
  // An empty result means the path is not in the device namespace; CreateFileW turns it into
  // ERROR_PATH_NOT_FOUND.
  return std::u16string();
}

// What a CRITICAL_SECTION's LockSemaphore points at.
struct CriticalSection {
  // Guards the fields below and is held only for short updates. A thread that has to wait does so
  // on wake, in simulated time, with this mutex released.
  std::mutex mu;
  DWORD owner = 0;
  LONG recursion = 0;
  int waiters = 0;
  std::shared_ptr<tvq7w32::Event> wake = tvq7w32::Event::Create(false, false);
};

CriticalSection *StateOf(LPCRITICAL_SECTION cs) { return static_cast<CriticalSection *>(cs->LockSemaphore); }

// Called with s.mu held after each change of owner, to refresh the visible fields. They are not
// read back to decide who holds the lock.
void Publish(LPCRITICAL_SECTION cs, const CriticalSection &s) {
  cs->OwningThread = reinterpret_cast<HANDLE>(ULONG_PTR(s.owner));
  cs->RecursionCount = s.recursion;
  cs->LockCount = s.owner ? s.waiters : -1;
}

}  // namespace

namespace tvq7sim {
namespace win32 {
// Counts handles, not objects: a named event opened twice counts as 2. Entries left from an
// earlier machine are not included.
size_t OpenHandleCount() {
  HandleTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  size_t n = 0;
  uintptr_t machine = tvq7w32::CurrentMachineId();
  for (const auto &e : t.objects)
    if (e.second->machine == machine) ++n;
  return n;
}

void EndProcess() {
  std::vector<std::shared_ptr<Object>> objects;
  {
    HandleTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    uintptr_t machine = tvq7w32::CurrentMachineId();
    for (auto it = t.objects.begin(); it != t.objects.end();) {
      if (it->second->machine == machine) {
        // The objects leave the table first, so new lookups fail, and they are destroyed when this
        // vector goes out of scope, after the files have been closed.
        objects.push_back(std::move(it->second));
        it = t.objects.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Thread rundown first: every request still in flight is cancelled.
  for (const auto &o : objects) {
    if (o->kind != Kind::File) continue;
    auto f = std::static_pointer_cast<FileObject>(o);
    std::vector<std::shared_ptr<void>> tokens;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      for (const auto &r : f->inflight) {
        std::lock_guard<std::mutex> rlock(r->mu);
        if (r->token && !r->finished) tokens.push_back(r->token);
      }
    }
    // Cancelled outside the file's lock, since the end of a request calls Forget, which takes it.
    for (const auto &token : tokens) f->file->Cancel(token);
  }
  // Then the handles close. A file with several handles closes once.
  std::vector<FileObject *> closed;
  for (const auto &o : objects) {
    if (o->kind != Kind::File) continue;
    auto *f = static_cast<FileObject *>(o.get());
    if (std::find(closed.begin(), closed.end(), f) != closed.end()) continue;
    closed.push_back(f);
    f->file->Close();
  }
}
}  // namespace win32
}  // namespace tvq7sim

extern "C" {

DWORD WINAPI GetLastError(VOID) { return Me().lastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { Me().lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  std::shared_ptr<Object> object;
  {
    HandleTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == t.objects.end()) return FailWith(ERROR_INVALID_HANDLE);
    object = std::move(it->second);
    // The entry is removed even if the handle turns out to belong to an earlier machine and the
    // call fails.
    t.objects.erase(it);
    if (object->machine != tvq7w32::CurrentMachineId()) return FailWith(ERROR_INVALID_HANDLE);
  }
  // Closed explicitly because a running wait or request can still hold a reference to the object,
  // which would delay a close left to the destructor.
  if (object->kind == Kind::File) std::static_pointer_cast<FileObject>(object)->file->Close();
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string nt = NtPathOf(lpFileName);
  if (nt.empty()) {
    // Only devices live on this machine; there is no file system.
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FileObject>();
  f->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  // Recorded here because DoIo checks the access of each request itself, before anything is sent
  // to the driver.
  f->canRead = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  f->canWrite = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  int32_t status = tvq7w32::OpenFile(nt, dwDesiredAccess, &f->file);
  if (!IsSuccess(status)) {
    FailStatus(status);
    return INVALID_HANDLE_VALUE;
  }
  Fail(ERROR_SUCCESS);
  return Insert(f);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  tvq7w32::IoRequest io;
  io.kind = tvq7w32::IoKind::Read;
  io.output = lpBuffer;
  io.outputLength = nNumberOfBytesToRead;
  return DoIo(hFile, io, lpNumberOfBytesRead, lpOverlapped, nullptr, false);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  tvq7w32::IoRequest io;
  io.kind = tvq7w32::IoKind::Write;
  io.input = lpBuffer;
  io.inputLength = nNumberOfBytesToWrite;
  return DoIo(hFile, io, lpNumberOfBytesWritten, lpOverlapped, nullptr, false);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  tvq7w32::IoRequest io;
  io.kind = tvq7w32::IoKind::Read;
  io.output = lpBuffer;
  io.outputLength = nNumberOfBytesToRead;
  // There is no byte count to return directly: the routine receives it, together with the error,
  // when it runs in an alertable wait.
  return DoIo(hFile, io, nullptr, lpOverlapped, lpCompletionRoutine, true);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  tvq7w32::IoRequest io;
  io.kind = tvq7w32::IoKind::Write;
  io.input = lpBuffer;
  io.inputLength = nNumberOfBytesToWrite;
  return DoIo(hFile, io, nullptr, lpOverlapped, lpCompletionRoutine, true);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  tvq7w32::IoRequest io;
  io.kind = tvq7w32::IoKind::Control;
  io.code = dwIoControlCode;
  io.input = lpInBuffer;
  io.inputLength = nInBufferSize;
  io.output = lpOutBuffer;
  io.outputLength = nOutBufferSize;
  return DoIo(hDevice, io, lpBytesReturned, lpOverlapped, nullptr, false);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  if (!lpOverlapped) return FailWith(ERROR_INVALID_PARAMETER);
  // The result comes from the OVERLAPPED alone; the file handle matters only when there is no
  // event to wait for.
  if (uint32_t(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) == uint32_t(kStatusPending)) {
    if (!bWait) return FailWith(ERROR_IO_INCOMPLETE);
    // Without an event of its own the request signals the file handle, as
    // every other such request on it does.
    HANDLE target = lpOverlapped->hEvent
                        ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t(1))
                        : hFile;
    if (WaitForSingleObject(target, INFINITE) == WAIT_FAILED) return FALSE;
  }
  int32_t status = int32_t(uint32_t(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)));
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = DWORD(lpOverlapped->InternalHigh);
  // The file's event is shared by the requests that have no event of their own, so another
  // request's end may have ended the wait while this one is still in flight.
  if (status == kStatusPending) return FailWith(ERROR_IO_INCOMPLETE);
  if (IsSuccess(status)) return TRUE;
  FailStatus(status);
  return FALSE;
}

BOOL WINAPI CancelIo(HANDLE hFile) { return CancelImpl(hFile, true, nullptr, false); }

BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL *pfOn) {
  auto f = LookupAs<FileObject>(hDevice);
  if (!f) return FailWith(ERROR_INVALID_HANDLE);
  if (!pfOn) return FailWith(ERROR_NOACCESS);
  bool on = false;
  int32_t status = f->file->DevicePowerOn(&on);
  if (!IsSuccess(status)) {
    FailStatus(status);
    return FALSE;
  }
  *pfOn = on ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  return CancelImpl(hFile, false, lpOverlapped, true);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  if (!tvq7w32::CurrentMachineId()) {
    Fail(ERROR_NOT_READY);
    return nullptr;
  }
  auto e = std::make_shared<EventObject>();
  if (lpName && *lpName) {
    HandleTable &t = Table();
    // Held from the lookup to the insertion, so two threads creating the same name cannot both
    // make a new event.
    std::lock_guard<std::mutex> lock(t.mu);
    auto key = std::make_pair(e->machine, std::u16string(lpName));
    auto mutex = t.mutexNames.find(key);
    if (mutex != t.mutexNames.end() && !mutex->second.expired()) {
      // The name belongs to an object of another type.
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The lookup adds an empty entry if the name is new; it is filled in below. An entry whose
    // event is gone is reused in the same way.
    if (auto existing = t.names[key].lock()) {
      // Another handle on the same event.
      uintptr_t value = t.next;
      t.next += 4;
      t.objects[value] = existing;
      // The call succeeds with a valid handle. The existing event keeps its type and state;
      // bManualReset and bInitialState are ignored.
      Fail(ERROR_ALREADY_EXISTS);
      return reinterpret_cast<HANDLE>(value);
    }
    e->event = tvq7w32::Event::Create(bManualReset != FALSE, bInitialState != FALSE);
    e->name = lpName;
    t.names[key] = e;
    // The handle is added by hand because Insert would lock the table again, and std::mutex is not
    // recursive.
    uintptr_t value = t.next;
    t.next += 4;
    t.objects[value] = e;
    Fail(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(value);
  }
  e->event = tvq7w32::Event::Create(bManualReset != FALSE, bInitialState != FALSE);
  Fail(ERROR_SUCCESS);
  return Insert(e);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uintptr_t machine = tvq7w32::CurrentMachineId();
  std::shared_ptr<EventObject> existing;
  {
    HandleTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.names.find(std::make_pair(machine, std::u16string(lpName)));
    if (it != t.names.end()) existing = it->second.lock();
  }
  if (!existing) {
    Fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  Fail(ERROR_SUCCESS);
  // Called after the lock above is released, since Insert takes it itself. The strong reference
  // keeps the event alive in between.
  return Insert(existing);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto e = LookupAs<EventObject>(hEvent);
  if (!e) return FailWith(ERROR_INVALID_HANDLE);
  e->event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto e = LookupAs<EventObject>(hEvent);
  if (!e) return FailWith(ERROR_INVALID_HANDLE);
  e->event->Reset();
  return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
  auto e = LookupAs<EventObject>(hEvent);
  if (!e) return FailWith(ERROR_INVALID_HANDLE);
  e->event->Pulse();
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  if (!tvq7w32::CurrentMachineId()) {
    Fail(ERROR_NOT_READY);
    return nullptr;
  }
  const DWORD me = CurrentThreadIdValue();
  auto m = std::make_shared<MutexObject>();
  auto make = [&] {
    m->state = std::make_shared<MutexState>();
    // The event starts clear if the caller is the initial owner and set if the mutex starts out
    // free, which matches the owner field.
    m->state->free = tvq7w32::Event::Create(false, !bInitialOwner);
    if (bInitialOwner) {
      m->state->owner = me;
      m->state->recursion = 1;
    }
    RememberMutex(m->state);
  };
  if (lpName && *lpName) {
    HandleTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto key = std::make_pair(m->machine, std::u16string(lpName));
    auto event = t.names.find(key);
    if (event != t.names.end() && !event->second.expired()) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    uintptr_t value = t.next;
    t.next += 4;
    if (auto existing = t.mutexNames[key].lock()) {
      // The mutex as it is: the initial owner applies only to a new one.
      t.objects[value] = existing;
      Fail(ERROR_ALREADY_EXISTS);
      return reinterpret_cast<HANDLE>(value);
    }
    make();
    m->name = lpName;
    t.mutexNames[key] = m;
    t.objects[value] = m;
    Fail(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(value);
  }
  make();
  Fail(ERROR_SUCCESS);
  return Insert(m);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<MutexObject> existing;
  bool otherType = false;
  {
    HandleTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto key = std::make_pair(tvq7w32::CurrentMachineId(), std::u16string(lpName));
    auto it = t.mutexNames.find(key);
    if (it != t.mutexNames.end()) existing = it->second.lock();
    auto event = t.names.find(key);
    otherType = event != t.names.end() && !event->second.expired();
  }
  if (!existing) {
    // Tells a name that belongs to an event from a name that does not exist.
    Fail(otherType ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  Fail(ERROR_SUCCESS);
  return Insert(existing);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto m = LookupAs<MutexObject>(hMutex);
  if (!m) return FailWith(ERROR_INVALID_HANDLE);
  const DWORD me = CurrentThreadIdValue();
  MutexState &s = *m->state;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.owner != me) return FailWith(ERROR_NOT_OWNER);
    // A thread that acquired the mutex twice must release it twice: the count goes from 2 to 1,
    // and the mutex stays owned until it reaches 0.
    if (--s.recursion == 0) {
      s.owner = 0;
      freed = true;
    }
  }
  // Set after owner has been cleared. In the other order, a woken waiter could record itself as
  // owner and have that entry wiped out here.
  if (freed) s.free->Set();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitImpl(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return WaitImpl(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, CONST HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitImpl(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, CONST HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
  return WaitImpl(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

VOID WINAPI Sleep(DWORD dwMilliseconds) { tvq7w32::Sleep(dwMilliseconds == INFINITE ? UINT32_MAX : dwMilliseconds); }

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  std::shared_ptr<ApcQueue> apc = CurrentApcQueue();
  // Reset before draining, as in WaitImpl, so that a call queued in between still ends the sleep.
  apc->signal->Reset();
  if (apc->Drain()) return WAIT_IO_COMPLETION;
  tvq7w32::Waitable *signal = apc->signal.get();
  if (tvq7w32::Wait(&signal, 1, false, dwMilliseconds) < 0) return 0;
  apc->Drain();
  return WAIT_IO_COMPLETION;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  std::shared_ptr<ApcQueue> queue;
  if (hThread == kCurrentThreadPseudoHandle) {
    queue = CurrentApcQueue();
  } else if (auto t = LookupAs<ThreadObject>(hThread)) {
    // The exit code is stored when the routine has returned; after that nothing would run the
    // queued call.
    if (t->state->exitCode.load() != STILL_ACTIVE) return FailWith(ERROR_GEN_FAILURE);
    queue = t->state->apc;
  } else {
    return FailWith(ERROR_INVALID_HANDLE);
  }
  if (!pfnAPC) return FailWith(ERROR_INVALID_PARAMETER);
  queue->Push([pfnAPC, dwData] { pfnAPC(dwData); });
  return TRUE;
}

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(lpCriticalSection, 0, sizeof(*lpCriticalSection));
  lpCriticalSection->LockCount = -1;
  // The section owns this object until DeleteCriticalSection. Initializing a section that is
  // already in use would lose the old state along with its waiters.
  lpCriticalSection->LockSemaphore = new CriticalSection;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  InitializeCriticalSection(lpCriticalSection);
  // Recorded for readers of the structure; entering the section does not spin.
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete StateOf(lpCriticalSection);
  lpCriticalSection->LockSemaphore = nullptr;
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSection *s = StateOf(lpCriticalSection);
  const DWORD me = CurrentThreadIdValue();
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    // The owner may enter again, and each entry raises the count, so it must leave as many times
    // as it entered.
    if (s->owner == 0 || s->owner == me) {
      s->owner = me;
      s->recursion++;
      Publish(lpCriticalSection, *s);
      return;
    }
    // Counted before the mutex is released, so the owner's LeaveCriticalSection sees a waiter and
    // sets wake. The event stays set until it is consumed, so a leave that comes before the Wait
    // below is not lost.
    s->waiters++;
    lock.unlock();
    tvq7w32::Waitable *wake = s->wake.get();
    tvq7w32::Wait(&wake, 1, false, UINT32_MAX);
    // A wake does not hand over the section. Another thread may have entered first, so the loop
    // checks the owner again and waits once more if needed.
    lock.lock();
    s->waiters--;
  }
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSection *s = StateOf(lpCriticalSection);
  const DWORD me = CurrentThreadIdValue();
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->owner != 0 && s->owner != me) return FALSE;
  s->owner = me;
  s->recursion++;
  Publish(lpCriticalSection, *s);
  return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  CriticalSection *s = StateOf(lpCriticalSection);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->owner != CurrentThreadIdValue()) return;  // not the owner's to leave
    if (--s->recursion == 0) {
      s->owner = 0;
      wake = s->waiters > 0;
    }
    Publish(lpCriticalSection, *s);
  }
  // Signalled outside the mutex, which the woken thread needs at once. The event is auto-reset, so
  // one waiter wakes.
  if (wake) s->wake->Set();
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwCreationFlags & CREATE_SUSPENDED) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  // Chosen here and not by the new thread, so that it can be returned in lpThreadId and written to
  // the start block before the thread runs.
  state->id = g_nextThreadId.fetch_add(4);
  ThreadStart *start = new ThreadStart{lpStartAddress, lpParameter, state->id};
  // The parameters now name RunThread and its block; the lambda below captures these new values,
  // and the user's routine and argument travel inside the block.
  lpStartAddress = RunThread;
  lpParameter = start;

  auto thread = tvq7w32::Thread::Start("user thread " + std::to_string(state->id), [state, lpStartAddress, lpParameter] {
    // Installed before the user's routine runs, so the thread uses the id and the queue that its
    // creator and its handle know.
    Me().apc = state->apc;
    Me().id = state->id;
    // The lambda holds a reference to the state, so the exit code can be stored even if the thread
    // handle was closed long before.
    state->exitCode = lpStartAddress(lpParameter);
  });
  if (!thread) {
    // No thread was started, so RunThread will not free the block.
    delete start;
    Fail(ERROR_NOT_READY);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->thread = std::move(thread);
  object->state = state;
  if (lpThreadId) *lpThreadId = state->id;
  Fail(ERROR_SUCCESS);
  return Insert(object);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = LookupAs<ThreadObject>(hThread);
  if (!t) return FailWith(ERROR_INVALID_HANDLE);
  if (!lpExitCode) return FailWith(ERROR_NOACCESS);
  *lpExitCode = t->thread->Ended() ? t->state->exitCode.load() : STILL_ACTIVE;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(VOID) { return CurrentThreadIdValue(); }

HANDLE WINAPI GetCurrentThread(VOID) { return kCurrentThreadPseudoHandle; }

// Keeps the low 32 bits and so wraps to 0 after 2^32 ms, about 49.7 days of simulated time.
DWORD WINAPI GetTickCount(VOID) { return DWORD(GetTickCount64()); }

// Now counts 100 ns units, 10000 to the millisecond: 25000000 units are 2500 ms. Fractions are
// dropped.
ULONGLONG WINAPI GetTickCount64(VOID) { return ULONGLONG(tvq7w32::Now() / 10000); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  if (!lpPerformanceCount) return FailWith(ERROR_NOACCESS);
  lpPerformanceCount->QuadPart = tvq7w32::Now();
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  if (!lpFrequency) return FailWith(ERROR_NOACCESS);
  // One tick is 100 ns, the unit of Now, so the counter needs no scaling: a difference of 50000
  // divided by 10000000 is 0.005 s.
  lpFrequency->QuadPart = 10 * 1000 * 1000;
  return TRUE;
}

}  // extern "C"
