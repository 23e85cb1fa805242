// The request as the connection summary logs it.
#include "text/request_log.hpp"

#include "text/fields.hpp"

namespace text {

void appendRequestForLog(std::string& out, std::string_view request) {
  std::size_t body = request.size();
  while (body > 0 && isAsciiSpace(static_cast<unsigned char>(request[body - 1]))) --body;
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
