// The connections open on one event loop, as their tasks enter them: those still waiting for
// their request, oldest first, and those whose reply is being made or written. The orderly
// stop resets the second kind when its grace is spent, so that a client whose reply was cut
// sees an error instead of a clean end; near the limit on descriptors the oldest of the first
// kind are closed (server/descriptors.hpp). Each table has its own lock, which its loop's
// tasks take only to enter and leave; another thread takes it only to act on the table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace server {

class DescriptorGuard;

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in a table, for the life of its task; it enters as waiting for its
  // request and leaves the table, at the latest, when destroyed, before its socket closes.
  class Member {
   public:
    // `table` may be null: the member then belongs to no table and every call does nothing.
    Member(ConnectionTable* table, int fd);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    void serving();   // its request has come: the reply is being made and written
    void finished();  // its reply is written whole (or its task ends): it leaves the table
    // The client took `bytes` more: its request read, or its reply sent or drained.
    void took(std::size_t bytes) noexcept;
    // Whether its table's guard bounds the reply bytes queued for clients; if so, the writer
    // tells queued() how many its socket holds after each send.
    bool countsQueued() const noexcept;
    // Its socket holds `bytes` of its reply not yet taken by the client: the guard's total
    // changes by the difference from the last figure, and past its bound the slowest readers
    // are reset (this one too, when it is the slowest).
    void queued(std::size_t bytes);
    // Whether it was closed while it waited, to free its descriptor.
    bool closedIdle() const noexcept { return closedIdle_.load(std::memory_order_acquire); }
    // Why it was reset while it was served, if it was: to free its descriptor, or to bring
    // the reply bytes queued for clients under their bound.
    enum class Shed : std::uint8_t { no, forDescriptors, forReplyBytes };
    Shed shedFor() const noexcept { return shed_.load(std::memory_order_acquire); }
    bool shed() const noexcept { return shedFor() != Shed::no; }

   private:
    friend class ConnectionTable;
    enum class State { waiting, serving, closing, gone };
    ConnectionTable* table_;
    int fd_;
    Clock::time_point since_ = Clock::now();  // when it began to wait
    std::atomic<bool> closedIdle_{false};
    std::atomic<Shed> shed_{Shed::no};
    // The bytes read and written, and when the last of them moved (the clock's count).
    std::atomic<std::uint64_t> moved_{0};
    std::atomic<Clock::rep> movedAt_{since_.time_since_epoch().count()};
    std::atomic<std::uint64_t> queued_{0};  // exchanged by its task and by a reset
    bool left_ = false;             // it has left the table; read and written by its own task only
    State state_ = State::waiting;  // guarded by table_->mutex_
    Member* prev_ = nullptr;        // guarded by table_->mutex_
    Member* next_ = nullptr;        // guarded by table_->mutex_
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Makes the close of every connection being served reset it; returns how many. Their
  // tasks go on; the close comes when they end or the process exits.
  std::size_t resetServing();

  // When the member that has waited longest began to wait; nothing when none waits.
  std::optional<Clock::time_point> oldestWaiting() const;
  // Closes the member that has waited longest, so that its task ends and frees its
  // descriptor; false when none waits.
  bool closeOldestWaiting();
  // Of the members being served, the slowest: the one whose bytes (read and written) last
  // moved longest ago, and of those the one that moved the fewest; when it last moved and
  // how many, or nothing when none is served.
  struct Progress {
    Clock::time_point at;
    std::uint64_t bytes;
    auto operator<=>(const Progress&) const = default;
  };
  std::optional<Progress> slowestServing() const;
  // Resets the slowest member being served, so that its task ends and frees its descriptor;
  // false when none is served.
  bool shedSlowestServing();
  // The same among the members whose sockets hold bytes of their reply (queued); the bytes
  // the one reset held, which no longer count, or nothing when none holds any.
  std::optional<Progress> slowestQueued() const;
  std::optional<std::uint64_t> resetSlowestQueued();

  // The guard that bounds the reply bytes queued for clients, when one does.
  void boundReplies(DescriptorGuard* guard) noexcept { replies_ = guard; }
  // Members closed by closeOldestWaiting or shedSlowestServing whose tasks have not ended yet.
  std::size_t closing() const;

  std::size_t waiting() const;
  std::size_t serving() const;

 private:
  struct List {
    Member* head = nullptr;
    Member* tail = nullptr;
    std::size_t size = 0;
    void push(Member* m);
    void remove(Member* m);
  };
  List& listOf(Member::State state) {
    return state == Member::State::waiting ? waiting_ : serving_;
  }
  void move(Member& m, Member::State to);
  Member* slowest(bool queuedOnly) const;  // with mutex_ held
  void shed(Member* m, Member::Shed why);  // with mutex_ held

  mutable std::mutex mutex_;
  List waiting_;             // guarded by mutex_
  List serving_;             // guarded by mutex_
  std::size_t closing_ = 0;  // guarded by mutex_
  DescriptorGuard* replies_ = nullptr;
};

}  // namespace server
