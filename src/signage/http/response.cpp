#include "signage/http/response.h"

namespace signage::http {

Response textResponse(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(body);
  return r;
}

}  // namespace signage::http
