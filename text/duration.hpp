// Duration text, as the connection summary shows the time a reply took to write:
// "0s", "850ns", "12.5µs", "1.000001ms", "2m3.5s", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace text {

// Appends the text of `d` to `out`. Below one microsecond it is whole nanoseconds ("ns");
// below one millisecond microseconds ("µs", U+00B5); below one second milliseconds ("ms");
// from one second up seconds ("s"), preceded by minutes ("m") from one minute and by hours
// ("h") from one hour. The fraction keeps nanosecond precision without trailing zeros and
// without a decimal point when nothing is left. A negative duration is preceded by "-".
void appendDuration(std::string& out, std::chrono::nanoseconds d);

// The text of `d`, as appendDuration writes it.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace text
