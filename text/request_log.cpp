// The request as the connection summary logs it.
#include "text/request_log.hpp"

namespace text {
namespace {

bool isAsciiWhiteSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void appendRequestForLog(std::string& out, std::string_view request) {
  std::size_t body = request.size();
  while (body > 0 && isAsciiWhiteSpace(request[body - 1])) --body;
  std::size_t done = 0;  // bytes of the body already appended
  for (std::size_t i = 0; i < body; ++i) {
    const char c = request[i];
    if (c != '\n' && c != '\r') continue;
    out.append(request.substr(done, i - done));
    out.append(c == '\n' ? "\\n" : "\\r");
    done = i + 1;
  }
  out.append(request.substr(done));
}

}  // namespace text
