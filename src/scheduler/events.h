// What event-driven triggers send to the runner: job events on one bounded
// channel, and the interface every trigger source implements.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::scheduler {

// Names the job to fire; the payload goes to the run unchanged.
struct JobEvent {
  std::string job_id;
  types::Json payload;
  types::Timestamp fired_at;  // when the source built the event; the runner does not read it
};

using JobEventSender = async::Sender<JobEvent>;
using JobEventReceiver = async::Receiver<JobEvent>;

// Room of the job-event channel: a full channel makes senders wait.
inline constexpr std::size_t kJobEventCapacity = 256;

inline async::Channel<JobEvent> make_job_event_channel() { return async::make_channel<JobEvent>(kJobEventCapacity); }

class SourceError : public types::Error {
 public:
  enum class Kind {
    AlreadyStarted,  // "source already started"
    Backend,         // "source backend: <text>"
  };
  static SourceError already_started();
  static SourceError backend(std::string text);

  Kind kind() const noexcept { return kind_; }
  // Backend's text, without the prefix.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  SourceError(Kind kind, std::string display, std::string message);
  Kind kind_;
  std::string message_;
};

// A producer of job events. Started at most once: a second start throws
// AlreadyStarted and drops the sender it was given. start never waits.
class TriggerSource {
 public:
  virtual ~TriggerSource() = default;
  virtual boost::asio::awaitable<void> start(JobEventSender sender) = 0;
};

}  // namespace kestrune::scheduler
