// The XML writers of the Imaging service's answers: the settings and the options of every slot
// of the mapping (imaging_mapping.h), each inside the groups ImagingSettings20 and
// ImagingOptions20 put it in, written into an answer's body.
#pragma once

#include "parameter_table.h"
#include "soap_answer.h"

// The ImagingSettings20 elements of the stored settings (rows with web words, as
// read_stored_report gives them); an element whose stored text it cannot show is left out.
void write_imaging_settings(answer_text &out, const parameter_row *stored);
// The ImagingOptions20 elements: the rows' ranges and words.
void write_imaging_options(answer_text &out);
