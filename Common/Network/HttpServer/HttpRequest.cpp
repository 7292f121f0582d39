/*
 * Sends a handler's answer through the session that read the request.
 */
#include "Common/Network/HttpServer/HttpRequest.h"

#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerSession.h"

void HttpRequest::respond(const std::shared_ptr<HttpResponse>& response) {
    // A record numbered 7 still passes 7 when the session is already at 8.
    session->writeResponse(response->buildMessage(session->currentRequest()),
                           requestNumber != 0 ? requestNumber : session->currentRequestNumber());
}
