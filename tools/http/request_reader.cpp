/*
 * Reads HTTP/1.x requests with Boost.Beast and writes answers as raw text. answer_all parses each
 * request in two passes: the header alone, bounded by prepare and checked by screen_header, then
 * the body. refusal_for turns parser errors into status codes, to_request builds the Request the
 * router answers, and wire_form serializes a Response with either Content-Length or chunked
 * framing.
 */
#include "tools/http/request_reader.h"

#include <boost/beast/core/string.hpp>

namespace vesk::tool::http {
namespace {

namespace bhttp = boost::beast::http;

// Header values go out as they are: a line break in one would start a header of its own.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

std::string size_words(std::size_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

void prepare(Parser& parser, const ReadLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    // If the request exceeds either limit, the parse stops with header_limit or body_limit, which
    // refusal_for maps to 431 and 413.
    parser.body_limit(limits.bodyBytes);
}

std::optional<Refusal> screen_header(const Parser& parser, const ReadLimits& limits) {
    const auto& message = parser.get();
    const auto headers = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
    if (headers > limits.headers) {
        return Refusal{431, "the request's headers are too large (at most " +
                                std::to_string(limits.headers) + " headers, " +
                                size_words(limits.headerBytes) + ")"};
    }
    // Framing that two readers could take two ways (a proxy in front, say) is refused: a body
    // length given as a list or twice, or a transfer coding that HTTP/1.0 does not have.
    int lengths = 0;
    for (const auto& field : message) {
        if (field.name() != bhttp::field::content_length) continue;
        const std::string_view value(field.value().data(), field.value().size());
        // Each Content-Length must be plain digits: "12,12", "-1", an empty value and a second
        // field are all refused.
        if (++lengths > 1 || value.empty() ||
            value.find_first_not_of("0123456789") != std::string_view::npos) {
            return Refusal{400, "Content-Length must be one number, given once"};
        }
    }
    const auto coding = message.find(bhttp::field::transfer_encoding);
    // Beast stores the version as major times ten plus minor, so a value below 11 means HTTP/1.0.
    if (coding != message.end() && message.version() < 11) {
        return Refusal{400, "Transfer-Encoding is not part of HTTP/1.0"};
    }
    if (coding != message.end() && !boost::beast::iequals(coding->value(), "chunked")) {
        return Refusal{501, "only the chunked transfer coding is understood"};
    }
    const auto encoding = message.find(bhttp::field::content_encoding);
    if (encoding != message.end() && !boost::beast::iequals(encoding->value(), "identity")) {
        return Refusal{415, "compressed bodies are not accepted: send the body as it is"};
    }
    // A declared length over the limit is refused before any body byte is read; a chunked body is
    // bounded by body_limit while it is read.
    if (const auto length = parser.content_length(); length && *length > limits.bodyBytes) {
        return Refusal{413, "the body is larger than " + size_words(limits.bodyBytes)};
    }
    return std::nullopt;
}

Refusal refusal_for(const boost::system::error_code& error, const ReadLimits& limits) {
    if (error == bhttp::error::header_limit) {
        return Refusal{431, "the request's headers are too large (at most " +
                                std::to_string(limits.headers) + " headers, " +
                                size_words(limits.headerBytes) + ")"};
    }
    if (error == bhttp::error::body_limit) {
        return Refusal{413, "the body is larger than " + size_words(limits.bodyBytes)};
    }
    if (error == bhttp::error::bad_version) {
        return Refusal{505, "only HTTP/1.0 and HTTP/1.1 are served"};
    }
    return Refusal{400, "the request is malformed (" + error.message() + ")"};
}

// Returns the raw target up to '?', without percent-decoding, so that a refusal can still carry a
// path after a partial parse.
std::string path_read(const Parser& parser) {
    const auto raw = parser.get().target();
    const std::string_view target(raw.data(), raw.size());
    return std::string(target.substr(0, target.find('?')));
}

Request to_request(Parser& parser, std::string remote) {
    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::size_t question = request.target.find('?');
    // The path is percent-decoded, but the query is kept as sent; with no '?', the query stays
    // empty.
    request.path = percent_decode(std::string_view(request.target).substr(0, question));
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote = std::move(remote);
    return request;
}

std::string wire_form(const Response& response, const Fields& common, bool keepAlive,
                      bool headOnly) {
    const auto status = static_cast<unsigned>(response.status);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) + "\r\n";
    auto add = [&out](std::string_view name, std::string_view value) {
        out += one_line(name) + ": " + one_line(value) + "\r\n";
    };
    for (const auto& [name, value] : common) add(name, value);
    for (const auto& [name, value] : response.headers) add(name, value);
    if (!response.contentType.empty()) add("Content-Type", response.contentType);
    if (response.stream) {
        add("Transfer-Encoding", "chunked");
    } else {
        // Content-Length is the body's size even when headOnly leaves the body out; a streamed
        // answer gets chunked framing and no body here.
        add("Content-Length", std::to_string(response.body.size()));
    }
    add("Connection", keepAlive ? "keep-alive" : "close");
    out += "\r\n";
    if (!headOnly && !response.stream) out += response.body;
    return out;
}

std::vector<Response> answer_all(std::string_view bytes, const Router& router,
                                 const ReadLimits& limits, const std::string& remote) {
    std::vector<Response> answers;
    boost::system::error_code error;
    // Feeds bytes until done() holds; need_more when they ran out first.
    auto putUntil = [&](Parser& parser, auto done) {
        // need_more with some bytes used means the parser wants more, so the loop goes on;
        // need_more with no bytes used, or any other error, returns as it is.
        while (!done()) {
            if (bytes.empty()) {
                error = bhttp::error::need_more;
                return;
            }
            error = {};
            const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
            bytes.remove_prefix(used);
            if (error && (error != bhttp::error::need_more || used == 0)) return;
        }
        error = {};
    };
    std::string path;
    auto refuse = [&](const Refusal& refusal) {
        answers.push_back(router.refuse(refusal.status, refusal.message, path));
        return answers;
    };
    while (!bytes.empty()) {
        Parser parser;
        path.clear();
        prepare(parser, limits);
        // With eager off, put stops at the end of the header, so the header is screened before any
        // body byte is parsed.
        parser.eager(false);
        putUntil(parser, [&] { return parser.is_header_done(); });
        path = path_read(parser);
        // An incomplete request at the end yields only the answers to the complete requests before
        // it.
        if (error == bhttp::error::need_more) return answers;  // the rest never came
        // A refusal ends the batch: no bytes after it are parsed.
        if (error) return refuse(refusal_for(error, limits));
        if (const auto refusal = screen_header(parser, limits)) return refuse(*refusal);
        parser.eager(true);
        putUntil(parser, [&] { return parser.is_done(); });
        if (error == bhttp::error::need_more) return answers;
        if (error) return refuse(refusal_for(error, limits));
        const bool keepAlive = parser.keep_alive();
        Request request = to_request(parser, remote);
        answers.push_back(router.handle(request));
        // Nothing after an answer that closes the connection or starts a stream is parsed.
        if (!keepAlive || answers.back().close || answers.back().stream) return answers;
    }
    return answers;
}

}  // namespace vesk::tool::http
