#pragma once
// A CalendarEventStore for tests: the test sets the access state, what a request for
// access does, and the events; it sees every query and sends change notices itself.
//
//   voxl::testing::FakeCalendarStore store;
//   store.allEvents.push_back({.calendarItemIdentifier = "a", ...});
//   store.notifyChange();   // calls the handler at once, on the calling thread
//
// Header-only: it needs nothing but the interface.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/calendar/CalendarEventStore.h"

namespace voxl::testing {

class FakeCalendarStore final : public platform::desktop::CalendarEventStore {
 public:
  using Status = platform::desktop::CalendarAuthorizationStatus;
  using TimePoint = std::chrono::system_clock::time_point;

  Status status = Status::fullAccess;
  // The state once access was asked for; unchanged when absent.
  std::optional<Status> statusAfterRequest;
  bool grantRequest = true;
  // Thrown as std::runtime_error by the request when present.
  std::optional<std::string> requestFailure;
  int requestCount = 0;
  std::vector<platform::desktop::CalendarEvent> allEvents;
  std::vector<std::pair<TimePoint, TimePoint>> queries;

  Status authorizationStatus() const override { return status; }
  bool requestFullAccessToEvents() override {
    ++requestCount;
    if (requestFailure) throw std::runtime_error(*requestFailure);
    if (statusAfterRequest) status = *statusAfterRequest;
    return grantRequest;
  }
  // The events that overlap the range, as the real store gives them; events without a
  // start or end come back always.
  std::vector<platform::desktop::CalendarEvent> events(TimePoint start, TimePoint end) override {
    queries.emplace_back(start, end);
    std::vector<platform::desktop::CalendarEvent> found;
    for (const auto& event : allEvents) {
      if (!event.startDate || !event.endDate || (*event.startDate<end&& * event.endDate> start)) {
        found.push_back(event);
      }
    }
    return found;
  }
  void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  void notifyChange() {
    if (handler_) handler_();
  }
  bool hasChangeHandler() const { return static_cast<bool>(handler_); }

 private:
  std::function<void()> handler_;
};

}  // namespace voxl::testing
