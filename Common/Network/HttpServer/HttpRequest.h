#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

class HttpResponse;
class SessionBase;

// What a route handler sees of a request. Built by the route manager for every request a route
// takes. Method, version, headers and body stay in the session's current request message.
class HttpRequest {
public:
    // Builds the wire message against the session's current request (so version and keep-alive
    // follow the request being answered) and hands it to the session. Must run on the session's
    // strand; the outcome of the write shows only in the log. Answers this request only, and at
    // most once: once it has been answered, or the session has moved on to another request, the
    // session refuses the answer.
    void respond(const std::shared_ptr<HttpResponse>& response);

    // The request-target exactly as received, query included, nothing decoded.
    std::string target;
    // Holding the record keeps the session, its connection and its current request alive.
    std::shared_ptr<SessionBase> session;
    // Which of the session's requests this record answers (SessionBase::currentRequestNumber);
    // 0 answers whichever request the session is handling.
    std::uint64_t requestNumber = 0;
    // Named path parameters, decoded; never null.
    std::shared_ptr<boost::property_tree::ptree> pathParams =
        std::make_shared<boost::property_tree::ptree>();
    // Value of the first "Location" header field of the request, empty when there is none.
    std::string location;
    // Query parameters, decoded; never null, empty when the target has no query.
    std::shared_ptr<boost::property_tree::ptree> queryParams =
        std::make_shared<boost::property_tree::ptree>();
};
