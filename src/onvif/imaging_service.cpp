// The operations of the Imaging service (see imaging_service.h) and their faults: each outcome of
// the shared update step answered with its own. The mapping is imaging_mapping's, the answers'
// elements imaging_xml's, the reading of a request's settings imaging_reader's.
#include "imaging_service.h"

#include <cstdarg>
#include <cstring>

#include "checks.h"
#include "imaging_reader.h"
#include "imaging_xml.h"
#include "parameter_table.h"
#include "text.h"
#include "update.h"

namespace {

constexpr std::string_view kTimg = kImagingNamespace;

// --- faults ---

constexpr soap_fault kNoSource = {fault_code::sender, "ter:InvalidArgVal", "ter:NoSource",
                                  "The requested video source does not exist", 0};
constexpr soap_fault kNoFocus = {fault_code::receiver, "ter:ActionNotSupported",
                                 "ter:NoImagingForSource",
                                 "The camera has no focus motor to move or stop", 0};
constexpr soap_fault kNoPresets = {fault_code::receiver, "ter:ActionNotSupported", "",
                                   "The camera has no imaging presets", 0};
constexpr soap_fault kBusy = {fault_code::receiver, "ter:Action", "",
                              "The camera is busy focusing; nothing changed", 0};
constexpr soap_fault kBadPersistence = {fault_code::sender, "ter:InvalidArgVal", "",
                                        "ForcePersistence must be true or false", 0};

// The receiver fault of a change that did not go through, with the reason said exactly: not
// stored and why, or made but the image daemon not told and why.
[[gnu::format(printf, 1, 2)]] soap_fault change_failed(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const char *reason = vformatted_reason(format, arguments);
    va_end(arguments);
    return {fault_code::receiver, "ter:Action", "", reason, 0};
}

// The request's VideoSourceToken names the camera's one video source.
bool right_source(const soap_document &request) {
    std::size_t token = request.child(request.operation(), kTimg, "VideoSourceToken");
    return token != kNoElement && trimmed(request.at(token).text) == kVideoSourceToken;
}

// Why a save did not store, in the client's words.
const char *cause_of(status result) {
    switch (result) {
    case status::no_memory:
        return "the camera ran out of memory";
    case status::cannot_open:
    case status::read_failed:
        return "the settings file could not be read whole";
    case status::cannot_write:
        return "the settings file may not be written";
    case status::rename_failed:
        return "the new settings file could not take the old one's place";
    default:
        return "writing the settings file failed";
    }
}

const char *step_of(trigger_step step) {
    switch (step) {
    case trigger_step::creating_socket:
        return "no socket could be made";
    case trigger_step::connecting:
        return "no connection";
    case trigger_step::sending:
    case trigger_step::none:
        break;
    }
    return "the message could not be sent";
}

const char *refusal_of(refusal_reason reason) {
    switch (reason) {
    case refusal_reason::not_a_word:
        return "not one of its words";
    case refusal_reason::not_a_number:
        return "not a number";
    case refusal_reason::out_of_range:
        return "out of its range";
    case refusal_reason::nothing_checked:
    case refusal_reason::not_valid:
        break;
    }
    return "not valid";
}

// The fault of an update that did not go through; each outcome has its own.
soap_fault fault_of(const update_outcome &outcome) {
    switch (outcome.result) {
    case status::busy:
        return kBusy;
    case status::refused:
        if (outcome.refusal.row == nullptr)
            return settings_invalid("No setting of the request could be checked");
        return settings_invalid("%s is refused: %s", outcome.refusal.row->name,
                                refusal_of(outcome.refusal.reason));
    case status::not_told: {
        const trigger_exchange &last = outcome.exchanges[outcome.exchange_count - 1];
        return change_failed("%s: %s (%s)",
                             outcome.previewed
                                 ? "The preview could not be sent to the image daemon"
                                 : "The settings were stored, but the image daemon was not told",
                             step_of(last.failed), std::strerror(last.error));
    }
    default:
        if (outcome.previewed)
            return change_failed("The preview could not be made: %s; nothing changed",
                                 cause_of(outcome.result));
        return change_failed("The settings could not be stored: %s", cause_of(outcome.result));
    }
}

// --- GetImagingSettings and GetOptions ---

void get_imaging_settings(const soap_document &request, soap_response &response,
                          const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    parameter_row table[kParameterTableRows] = {};
    if (read_stored_report(table) != status::ok)
        return response.send_fault(kUnreadableSettings);
    answer_text &out = response.body();
    out.raw("<timg:GetImagingSettingsResponse><timg:ImagingSettings>");
    write_imaging_settings(out, table);
    out.raw("</timg:ImagingSettings></timg:GetImagingSettingsResponse>");
    response.send_ok();
}

void get_options(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    answer_text &out = response.body();
    out.raw("<timg:GetOptionsResponse><timg:ImagingOptions>");
    write_imaging_options(out);
    out.raw("</timg:ImagingOptions></timg:GetOptionsResponse>");
    response.send_ok();
}

// --- SetImagingSettings ---

void set_imaging_settings(const soap_document &request, soap_response &response,
                          const requester &by) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    bool persist = true;
    std::size_t persistence = request.child(request.operation(), kTimg, "ForcePersistence");
    if (persistence != kNoElement) {
        std::string_view flag = trimmed(request.at(persistence).text);
        if (flag == "false" || flag == "0")
            persist = false;
        else if (flag != "true" && flag != "1")
            return response.send_fault(kBadPersistence);
    }
    std::size_t settings = request.child(request.operation(), kTimg, "ImagingSettings");
    if (settings == kNoElement)
        return response.send_fault(settings_invalid("ImagingSettings is missing"));
    // Read whole before the values are judged, so that a file that cannot be read refuses the
    // request first; its rows are filled only where a value needs them.
    stored_settings stored;
    if (stored.result() != status::ok)
        return response.send_fault(kUnreadableSettings);
    settings_request wanted;
    soap_fault refusal{};
    if (!read_imaging_settings(request, settings, stored, wanted, &refusal))
        return response.send_fault(refusal);
    if (wanted.size() == 0) {
        // Nothing to change: no save and no message to the image daemon.
        response.body().raw("<timg:SetImagingSettingsResponse/>");
        return response.send_ok();
    }
    parameter_row table[kParameterTableRows] = {};
    wanted.merge_into(table);
    number_texts numbers{};
    update_outcome outcome;
    apply_update(table, !persist, by, &numbers, &outcome);
    if (outcome.result == status::not_told)
        response.set_exit_status(1);
    if (outcome.result != status::ok)
        return response.send_fault(fault_of(outcome));
    response.body().raw("<timg:SetImagingSettingsResponse/>");
    response.send_ok();
    settle_after_update(outcome.requested_wdr);
}

// --- focus and capabilities ---

void get_move_options(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.body().raw(
        "<timg:GetMoveOptionsResponse><timg:MoveOptions/></timg:GetMoveOptionsResponse>");
    response.send_ok();
}

void get_status(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.body().raw("<timg:GetStatusResponse><timg:Status/></timg:GetStatusResponse>");
    response.send_ok();
}

void move_or_stop(const soap_document &request, soap_response &response, const requester &) {
    if (!right_source(request))
        return response.send_fault(kNoSource);
    response.send_fault(kNoFocus);
}

void get_service_capabilities(const soap_document &, soap_response &response, const requester &) {
    response.body()
        .raw("<timg:GetServiceCapabilitiesResponse>")
        .raw(kImagingCapabilities)
        .raw("</timg:GetServiceCapabilitiesResponse>");
    response.send_ok();
}

void presets(const soap_document &, soap_response &response, const requester &) {
    response.send_fault(kNoPresets);
}

constexpr service_operation kOperations[] = {
    {"GetServiceCapabilities", get_service_capabilities, kBeforeLogin},
    {"GetImagingSettings", get_imaging_settings, kReads},
    {"SetImagingSettings", set_imaging_settings, kChanges},
    {"GetOptions", get_options, kReads},
    {"GetMoveOptions", get_move_options, kReads},
    {"GetStatus", get_status, kReads},
    {"Move", move_or_stop, kChanges},
    {"Stop", move_or_stop, kChanges},
    {"GetPresets", presets, kReads},
    {"GetCurrentPreset", presets, kReads},
    {"SetCurrentPreset", presets, kChanges},
};

} // namespace

std::span<const service_operation> imaging_operations() {
    return kOperations;
}
