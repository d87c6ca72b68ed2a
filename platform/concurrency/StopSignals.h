#pragma once
// SIGINT and SIGTERM as an orderly stop for the helper programs.
//
//   int main() {
//     platform::concurrency::StopSignals::block();   // first, before any thread starts
//     ... start the service ...
//     int signal = platform::concurrency::StopSignals::wait();
//     ... stop, then return 0 ...
//   }
//
// block() keeps both signals from ending the process (every thread started later
// inherits the mask); wait() takes the next one on the calling thread.

namespace platform::concurrency {

namespace StopSignals {

void block();
// Blocks until SIGINT or SIGTERM arrives; returns its number.
int wait();
// "SIGINT", "SIGTERM", or "signal <n>".
const char* name(int signal);

}  // namespace StopSignals

}  // namespace platform::concurrency
