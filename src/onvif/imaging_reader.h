// The reader of SetImagingSettings' ImagingSettings element: each element of the mapping
// (imaging_mapping.h) turned into the web name and value that sensor.cgi's update mode receives,
// checked against its row's range or words as it is read. The first element refused ends the
// read with a sender fault whose reason names the element and what it takes.
#pragma once

#include <cstddef>
#include <cstdio>

#include "parameter_table.h"
#include "settings_table.h"
#include "settings_text.h"
#include "soap_answer.h"
#include "soap_envelope.h"
#include "update.h"

// The stored settings could not be read, or memory ran out for them.
inline constexpr soap_fault kUnreadableSettings = {fault_code::receiver, "ter:Action", "",
                                                   "The stored settings could not be read", 0};

// A sender fault ter:InvalidArgVal / ter:SettingsInvalid with the reason formatted
// (soap_answer.h's formatted_reason).
[[gnu::format(printf, 1, 2)]] soap_fault settings_invalid(const char *format, ...);

// What the request asks for, in web names and values as sensor.cgi receives them.
class settings_request {
  public:
    bool add(std::size_t row, const char *web_value) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (rows_[i] == row)
                return false;
        }
        rows_[count_] = row;
        std::snprintf(values_[count_], sizeof values_[count_], "%s", web_value);
        ++count_;
        return true;
    }
    std::size_t size() const { return count_; }
    // The request's pairs merged into a fresh parameter table, as sensor.cgi's driver merges its
    // decoded request.
    void merge_into(parameter_row *table) {
        init_cgi_bean(table, kRegisteredSettings, key);
        cgi_var vars[settings_detail::kRows + 1] = {};
        for (std::size_t i = 0; i < count_; ++i)
            vars[i] = {const_cast<char *>(key[rows_[i]].web_name), values_[i]};
        get_input_bean(vars, table);
    }

  private:
    std::size_t rows_[settings_detail::kRows] = {};
    char values_[settings_detail::kRows][kValueStringSize] = {};
    std::size_t count_ = 0;
};

// Reads the ImagingSettings element at `settings` of the request into wanted, against the stored
// settings (their rows, with web words, filled only for a Mode ON without its Level, which keeps
// the stored level): true, or false with the refusal in *refusal.
bool read_imaging_settings(const soap_document &request, std::size_t settings,
                           stored_settings &stored, settings_request &wanted, soap_fault *refusal);
