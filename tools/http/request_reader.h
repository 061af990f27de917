// How a request is read off the wire, the same for the server and for tests that feed bytes
// in-process: the limits on headers and body (a chunked body counts by its decoded size), and
// the requests refused before their body is read (a compressed body, a transfer coding other
// than chunked; Content-Length with Transfer-Encoding is refused by the parser itself).
#ifndef VESK_TOOLS_HTTP_REQUEST_READER_H
#define VESK_TOOLS_HTTP_REQUEST_READER_H

#include <boost/beast/http.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/message.h"
#include "tools/http/router.h"

namespace vesk::tool::http {

struct ReadLimits {
    std::size_t headerBytes = std::size_t{8} * 1024;  // the request line and every header
    std::size_t headers = 64;
    std::size_t bodyBytes = std::size_t{16} * 1024;  // decoded
};

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct Refusal {
    int status = 400;
    std::string message;
};

void prepare(Parser& parser, const ReadLimits& limits);
// After the headers: why the request must not be read further, if it must not.
std::optional<Refusal> screen_header(const Parser& parser, const ReadLimits& limits);
// A parser's error as an answer.
Refusal refusal_for(const boost::system::error_code& error, const ReadLimits& limits);
// The path of the request line, once the parser has read it (even if the headers then failed).
std::string path_read(const Parser& parser);
Request to_request(Parser& parser, std::string remote);
// The answer as bytes on the wire (the head only, with a chunked body to come, for a stream).
std::string wire_form(const Response& response, const Fields& common, bool keepAlive,
                      bool headOnly);

// Answers every request in bytes, in order, as one connection would (the fuzz target and the
// tests of the reading rules use it): answers until the first that closes the connection.
std::vector<Response> answer_all(std::string_view bytes, const Router& router,
                                 const ReadLimits& limits, const std::string& remote);

}  // namespace vesk::tool::http

#endif
