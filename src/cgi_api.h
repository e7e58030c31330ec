// The CGI parameter library, the module `cgi_api`, whole: what the driver does to one request's
// parameter table, in the order a request meets it. Each file has its own header, which the
// library's own files include; this one is for callers that use the module as one.
//
//   cgi_input.h        decoding of the query string or form body into name/value pairs
//   parameter_table.h  the registered rows, the merge of the pairs into them, the lookups
//   checks.h           validation of received values
//   translation.h      translation between web words and file values
//   report.h           the report
//   preview.h          the preview command string
//   settings_text.h    the whole-text reader and rewriter of KEY=value settings texts (the files
//                      themselves are settings_file's)
//
// The results are those the page and the driver have always relied on and are said above each
// function; the helpers behind them return a status.
#pragma once

#include "cgi_input.h"
#include "parameter_table.h"
#include "checks.h"
#include "translation.h"
#include "report.h"
#include "preview.h"
#include "settings_text.h"
