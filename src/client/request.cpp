/*
 * Fills a request from its parts, copying the headers in the order they were inserted, and
 * restamps it in place, so a repeated sending replaces the earlier time.
 */
#include "client/request.hpp"

#include "signing/clock.hpp"

namespace tev {

S3Request::S3Request(std::string method, Resource res, const SortedDict<std::string>& hdrs,
                     std::string request_body, QueryParams query)
    : method_string(std::move(method)),
      resource(std::move(res)),
      params(std::move(query)),
      body(std::move(request_body)) {
    for (const auto& name : hdrs.insertion_order()) headers[name] = hdrs.at(name);
}

void S3Request::update_timestamp() {
    headers.erase("date");
    headers["x-amz-date"] = clock::http_date_now();
}

}  // namespace tev
