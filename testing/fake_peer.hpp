// A peer server played by the test: a loopback listener whose thread takes connections one
// at a time, reads the request each one brings and hands it to a callback, whose answer
// says what the peer writes and how the connection ends. It records every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace testing_support {

class FakePeer {
 public:
  // What the peer does with a connection once it has read its request.
  struct Answer {
    enum class End {
      close,    // an orderly close
      reset,    // a reset instead (the reply, if any, written first)
      silence,  // holds the connection open, writing nothing more, until release()
    };
    std::string reply{};  // written first, as far as the other end reads it
    End end = End::close;
    // When not 0, the reply goes out in pieces of this size...
    std::size_t piece = 0;
    // ...with this pause between them; and the pause before a reset, so that the other end
    // has read what came before it.
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Answer(const std::string& request)>;

  static Answer reply(std::string bytes) { return {std::move(bytes)}; }
  static Answer close() { return {}; }
  static Answer silence() { return {.end = Answer::End::silence}; }

  explicit FakePeer(Handler handler);
  explicit FakePeer(Answer answer);  // the same answer for every connection
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer();  // ends any connection held and stops the thread

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests received so far, one a connection, in order.
  std::vector<std::string> requests() const;
  // The same once `count` have come or `limit` has passed.
  std::vector<std::string> waitForRequests(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Ends the silence of a connection held, and of every later one at once.
  void release();

 private:
  void run();
  std::string readRequest(int fd);
  void act(int fd, const Answer& answer);
  bool writeAll(int fd, std::string_view bytes);
  // Waits `pause`, or less once the peer stops; false when it stops.
  bool pauseFor(std::chrono::milliseconds pause);
  bool stopping() const;

  Handler handler_;
  base::UniqueFd listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;  // guarded by mutex_
  bool released_ = false;              // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  std::thread thread_;                 // last: it runs on everything above
};

}  // namespace testing_support
