// The request driver of onvif.cgi (see onvif_request.h).
#include "onvif_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "audit.h"
#include "cgi_input.h"
#include "device_service.h"
#include "event_service.h"
#include "http_digest.h"
#include "imaging_service.h"
#include "login_throttle.h"
#include "media_service.h"
#include "onvif_site.h"
#include "request_guard.h"
#include "snapshot_service.h"
#include "soap_answer.h"
#include "soap_envelope.h"
#include "text.h"
#include "wall_clock.h"
#include "ws_security.h"

namespace {

constexpr std::string_view kSoapMediaType = "application/soap+xml";
constexpr std::size_t kRetryHeaderBytes = 40;

constexpr soap_fault kNoLength = {fault_code::sender, "ter:WellFormed", "",
                                  "The request has no body", 0};
constexpr soap_fault kTooLarge = {fault_code::sender, "ter:InvalidArgs", "",
                                  "The request body is larger than the program takes", 413};
constexpr soap_fault kCutShort = {fault_code::sender, "ter:WellFormed", "",
                                  "The request body ended before its length", 0};
constexpr soap_fault kMalformed = {fault_code::sender, "ter:WellFormed", "",
                                   "The request is not well-formed XML", 0};
constexpr soap_fault kDoctype = {fault_code::sender, "ter:WellFormed", "",
                                 "A document type declaration is not taken", 0};
constexpr soap_fault kOverBounds = {fault_code::sender, "ter:InvalidArgs", "",
                                    "The request has more elements, attributes or text than the "
                                    "program takes",
                                    0};
constexpr soap_fault kTooDeep = {fault_code::sender, "ter:InvalidArgs", "",
                                 "The request nests its elements deeper than the program takes", 0};
constexpr soap_fault kTextTooLong = {fault_code::sender, "ter:InvalidArgs", "",
                                     "A text of the request is longer than the program takes", 0};
constexpr soap_fault kNotSoap12 = {fault_code::version_mismatch, "", "",
                                   "Only SOAP 1.2 envelopes are taken", 0};
constexpr soap_fault kNoBody = {fault_code::sender, "ter:Tag", "",
                                "The envelope has no Body with an operation", 0};
constexpr soap_fault kMustUnderstand = {fault_code::must_understand, "", "",
                                        "A mandatory header block was not understood", 0};
constexpr soap_fault kCrossSite = {fault_code::sender, "ter:OperationProhibited", "",
                                   "Cross-site request refused", 0};
constexpr soap_fault kPlainReadOnly = {fault_code::sender, "ter:OperationProhibited", "",
                                       "This camera takes changes only over HTTPS, or with an HTTP "
                                       "Digest login of qop auth-int",
                                       403};
constexpr soap_fault kNotSoapType = {fault_code::sender, "ter:OperationProhibited", "",
                                     "A change is taken only as application/soap+xml", 415};
constexpr soap_fault kNoLogin = {fault_code::sender, "ter:NotAuthorized", "",
                                 "The operation needs a login", 0};
constexpr soap_fault kWrongLogin = {fault_code::sender, "ter:NotAuthorized", "",
                                    "The login was refused", 0};
constexpr soap_fault kStaleLogin = {fault_code::sender, "ter:NotAuthorized", "",
                                    "The login's Created time is too far from the camera's clock",
                                    0};
constexpr soap_fault kReplayedLogin = {fault_code::sender, "ter:NotAuthorized", "",
                                       "The login's nonce was used before", 0};
// Not the client's fault, and no wrong password: a client should try again, not ask its owner.
constexpr soap_fault kTooManyLogins = {fault_code::receiver, "", "",
                                       "The camera takes more logins than it can keep track of "
                                       "against replays; try again in a few seconds",
                                       503};
constexpr soap_fault kNoLoginStore = {fault_code::receiver, "", "",
                                      "The camera cannot check logins against replays: its "
                                      "folder /tmp/onvif, or a file there, is not the program's "
                                      "own",
                                      503};
// Logins cannot be checked without the store and keep their replay protection: refused, saying so.
constexpr soap_fault kNoRoomForLogins = {fault_code::receiver, "", "",
                                         "The camera cannot check logins against replays: /tmp is "
                                         "full, with no room for its store of login nonces",
                                         503};
constexpr soap_fault kTooManyRefusals = {fault_code::receiver, "", "",
                                         "Too many refused logins from this address; try again "
                                         "after the time Retry-After gives",
                                         503};
constexpr soap_fault kUnknownAction = {fault_code::sender, "ter:UnknownAction", "",
                                       "The operation is unknown", 0};
constexpr soap_fault kServiceNotHere = {fault_code::receiver, "ter:ActionNotSupported", "",
                                        "The service is not offered here", 0};

// Room for the largest body taken; a process reads one request.
char request_body[kMaxRequestBytes];

const soap_fault &fault_of(decode_error error) {
    switch (error) {
    case decode_error::doctype:
        return kDoctype;
    case decode_error::too_large:
        return kOverBounds;
    case decode_error::too_deep:
        return kTooDeep;
    case decode_error::text_too_long:
        return kTextTooLong;
    case decode_error::not_an_envelope:
    case decode_error::soap11:
        return kNotSoap12;
    case decode_error::no_body:
        return kNoBody;
    case decode_error::malformed:
    case decode_error::none:
        break;
    }
    return kMalformed;
}

// The media type of CONTENT_TYPE, its parameters (charset, action) left aside, is SOAP's.
bool soap_content_type() {
    std::string_view type = cgi_variable("CONTENT_TYPE", "");
    std::size_t cut = type.find(';');
    if (cut != std::string_view::npos)
        type = slice(type, 0, cut);
    return compare_ignoring_case(trimmed(type), kSoapMediaType) == 0;
}

// A header block the sender marked mandatory, which this program does not process.
bool mandatory_header_block(const soap_document &request) {
    if (request.header() == kNoElement)
        return false;
    for (std::size_t at = request.at(request.header()).first_child; at != kNoElement;
         at = request.at(at).next) {
        if (is_security_header(request.at(at)))
            continue;
        const xml_attribute *must = request.attribute(at, kSoapEnvelopeNamespace, "mustUnderstand");
        if (must != nullptr) {
            std::string_view flag = trimmed(must->value);
            if (flag == "true" || flag == "1")
                return true;
        }
    }
    return false;
}

soap_document document;

// The fault of a refused login.
const soap_fault &refusal_of(login result) {
    switch (result) {
    case login::absent:
        return kNoLogin;
    case login::stale:
        return kStaleLogin;
    case login::replayed:
        return kReplayedLogin;
    case login::store_full:
        return kTooManyLogins;
    case login::unavailable:
        return kNoLoginStore;
    case login::no_room:
        return kNoRoomForLogins;
    case login::accepted:
    case login::refused:
        break;
    }
    return kWrongLogin;
}

// A 401 with the Digest challenges and the fault in its body; without a key for the challenges
// the refusal goes out as a WS-Security one.
void send_challenge(soap_response &response, const soap_fault &fault, std::time_t now, bool stale) {
    char buffer[kChallengeBytes];
    std::string_view challenge = digest_challenge(buffer, now, stale);
    if (challenge.empty())
        return response.send_fault(fault);
    soap_fault unauthorized = fault;
    unauthorized.http_status = 401;
    response.send_fault(unauthorized, challenge);
}

// Waits for the address's turn where it is over its budget; false when that turn is too far off,
// the refusal sent.
bool waited_turn(soap_response &response, login_turn &turn) {
    long retry_seconds = 0;
    if (turn.wait(retry_seconds))
        return true;
    char retry[kRetryHeaderBytes];
    int length = std::snprintf(retry, sizeof retry, "Retry-After: %ld\r\n", retry_seconds);
    response.send_fault(kTooManyRefusals, {retry, static_cast<std::size_t>(length)});
    return false;
}

// A Digest login not accepted: a wrong password after its delay, a camera that cannot check
// logins as a receiver fault, anything else with a new challenge.
void refuse_digest(soap_response &response, login_turn &turn, const login_check &http,
                   std::time_t now) {
    if (http.result == login::refused)
        turn.refused();
    if (http.result == login::store_full || http.result == login::no_room ||
        http.result == login::unavailable)
        response.send_fault(refusal_of(http.result));
    else
        send_challenge(response, refusal_of(http.result), now, http.result == login::stale);
}

// Whether the request may go on to an operation that needs a login; the refusal is sent. HTTP
// Digest comes first where the request has it, then the WS-Security token where it has one; with
// neither, a server that passes the Authorization header has the client asked for Digest. A
// request with credentials waits its address's turn first, and a wrong password is answered
// after the refusal delay (login_throttle.h).
bool logged_in(soap_response &response, std::string_view body, login_check &passed_login) {
    login_turn turn;
    if ((has_digest_header() || has_username_token(document)) && !waited_turn(response, turn))
        return false;
    std::time_t now = seconds_now();
    login_check http = check_http_digest(now, body);
    if (http.result != login::absent && http.result != login::accepted) {
        refuse_digest(response, turn, http, now);
        return false;
    }
    login_check token = check_username_token(document, now);
    if (token.result == login::absent && http.result == login::absent && digest_offered()) {
        send_challenge(response, kNoLogin, now, false);
        return false;
    }
    if (token.result != login::accepted && token.result != login::absent) {
        if (token.result == login::refused)
            turn.refused();
        response.send_fault(refusal_of(token.result));
        return false;
    }
    const login_check &passed = token.result == login::accepted ? token : http;
    if (passed.result != login::accepted) {
        response.send_fault(kNoLogin);
        return false;
    }
    // Answered no sooner than a refusal where the address has a debt: giving up early tells
    // nothing.
    turn.accepted();
    // The audit names who changed what: the login's user.
    passed_login = passed;
    return true;
}

// A refusal of the body. Where the server passes the Authorization header, a request without an
// accepted Digest login gets the challenge instead, whatever its body: libcurl sends its first
// POST with an empty one and waits for the challenge before it sends the body. A Digest login
// tried here waits its turn and its delay as any other, so that no answer tells a right guess
// sooner; an auth-int one is checked over what body there is.
void refuse_body(soap_response &response, const soap_fault &fault, std::string_view body) {
    if (!digest_offered())
        return response.send_fault(fault);
    login_turn turn;
    if (has_digest_header() && !waited_turn(response, turn))
        return;
    std::time_t now = seconds_now();
    login_check http = check_http_digest(now, body);
    if (http.result == login::accepted)
        return response.send_fault(fault);
    refuse_digest(response, turn, http, now);
}

} // namespace

int run_onvif_request() {
    soap_response &response = the_response();
    if (is_snapshot_request()) {
        serve_snapshot();
        return 0;
    }
    if (std::string_view(cgi_variable("REQUEST_METHOD", "")) != "POST") {
        response.send_plain(405, "Allow: POST\r\n");
        return 0;
    }
    content_length said = read_content_length();
    if (said.said != length_said::bytes || said.bytes == 0) {
        refuse_body(response, kNoLength, {});
        return 0;
    }
    std::size_t length = said.bytes;
    if (length > kMaxRequestBytes) {
        refuse_body(response, kTooLarge, {});
        return 0;
    }
    if (!read_request_body(request_body, length)) {
        refuse_body(response, kCutShort, {});
        return 0;
    }
    decode_error error = document.decode({request_body, length});
    if (error != decode_error::none) {
        refuse_body(response, fault_of(error), {request_body, length});
        return 0;
    }
    if (mandatory_header_block(document)) {
        response.send_fault(kMustUnderstand);
        return 0;
    }
    const xml_element &operation = document.at(document.operation());
    std::span<const service_operation> service;
    bool served_here = true;
    if (operation.ns == kImagingNamespace) {
        service = imaging_operations();
    } else if (operation.ns == kDeviceNamespace) {
        service = device_operations();
        served_here = !the_device().imaging_only;
    } else if (operation.ns == kMediaNamespace) {
        service = media_operations();
        served_here = !the_device().imaging_only;
    } else if (operation.ns == kEventsNamespace) {
        service = event_operations();
        served_here = !the_device().imaging_only;
    } else if (operation.ns == kNotificationNamespace) {
        service = subscription_manager_operations();
        served_here = !the_device().imaging_only;
    } else {
        response.send_fault(kUnknownAction);
        return 0;
    }
    if (!served_here) {
        response.send_fault(kServiceNotHere);
        return 0;
    }
    const service_operation *found = find_operation(service, operation.name);
    if (found == nullptr) {
        // The Imaging service has every operation of its description; the Device, Media and
        // Events services only the few a client needs, the rest being optional ones not offered.
        response.send_fault(operation.ns == kImagingNamespace ? kUnknownAction : kNotImplemented);
        return 0;
    }
    const operation_facts &facts = found->facts;
    // The user stays unknown for an operation answered before a login.
    login_check passed{login::absent, {}};
    if (!facts.pre_auth && !logged_in(response, {request_body, length}, passed))
        return 0;
    requester by = cgi_requester(kOnvifProgram);
    by.user = passed.result == login::accepted ? passed.user : nullptr;
    if (facts.changes) {
        // A browser sends application/soap+xml to another origin only after a preflight that
        // this program never answers; the fetch-metadata rule is sensor.cgi's.
        request_origin from = read_request_origin();
        if (is_cross_site(from)) {
            audit_refusal(by, from);
            response.send_fault(kCrossSite);
            return 0;
        }
        if (!soap_content_type()) {
            response.send_fault(kNotSoapType);
            return 0;
        }
        // On plain HTTP a login seen on the way could carry another body: only one whose digest
        // covers the body is taken there, where the integrator says so.
        if (the_device().plain_read_only && !request_over_https() && !passed.covers_body) {
            response.send_fault(kPlainReadOnly);
            return 0;
        }
    }
    found->serve(document, response, by);
    return response.exit_status();
}
