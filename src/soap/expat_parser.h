// An expat parser for one document at a time, its memory cut from one pool that each new parser
// takes anew (so a parse allocates almost nothing through malloc), freed on every path.
#pragma once

#include <expat.h>

class expat_parser {
  public:
    // With namespace processing when separator is given (expat's names are then
    // "namespace<separator>name"), without when it is NULL. get() is NULL when expat has no memory.
    explicit expat_parser(const XML_Char *separator);
    ~expat_parser();
    expat_parser(const expat_parser &) = delete;
    expat_parser &operator=(const expat_parser &) = delete;
    XML_Parser get() const { return parser_; }

  private:
    XML_Parser parser_;
};
