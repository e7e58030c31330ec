// The SOAP 1.2 envelope decoder of onvif.cgi: the request body, already read and bounded, becomes a
// small tree of elements, each named by its namespace and local name whatever prefixes the sender
// chose, with their character data and attributes.
//
// The body is untrusted: a document type declaration of any kind is refused (so no entity is ever
// defined, expanded or fetched), as are more than kMaxElements elements or kMaxAttributes
// attributes in all, nesting deeper than kMaxDepth, an element's text over kMaxTextBytes and names
// and texts that fill kArenaBytes. Each refusal is a decode_error, never a partial tree. The
// parser is expat; the tree lives in fixed arrays, so decoding allocates nothing of its own.
//
// The namespace declarations an element makes are kept among its attributes, in kXmlnsNamespace
// and named by their prefix ("" for the default namespace), so that a value naming a qualified
// name (a discovery Probe's Types) can be resolved with the prefixes in scope where it stands.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxElements = 256;
inline constexpr std::size_t kMaxAttributes = 256;
inline constexpr std::size_t kMaxDepth = 24;
inline constexpr std::size_t kMaxTextBytes = 1024;
// Names with their namespaces spelled out, texts and attribute values of one document.
inline constexpr std::size_t kArenaBytes = 65536;

inline constexpr std::string_view kSoapEnvelopeNamespace =
    "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kSoap11EnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";

// The namespace that XML gives the xmlns attributes.
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

inline constexpr std::size_t kNoElement = static_cast<std::size_t>(-1);

struct xml_attribute {
    std::string_view ns;
    std::string_view name;
    std::string_view value;
};

struct xml_element {
    std::string_view ns;
    std::string_view name;
    std::string_view text; // character data directly inside, surrounding blanks kept
    std::size_t first_attribute;
    std::size_t attribute_count;
    std::size_t parent;      // kNoElement for the root
    std::size_t first_child; // kNoElement when none
    std::size_t last_child;
    std::size_t next; // the next sibling; kNoElement at the last
};

enum class decode_error {
    none,
    malformed,       // not well-formed XML, or cut short
    doctype,         // a document type declaration (and so any entity)
    too_large,       // too many elements or attributes, or names and texts over the arena
    too_deep,        // nested deeper than kMaxDepth
    text_too_long,   // an element's text or an attribute value over kMaxTextBytes
    not_an_envelope, // the root is not a SOAP Envelope
    soap11,          // a SOAP 1.1 envelope
    no_body,         // no Body, or a Body without an operation element
};

class soap_document {
  public:
    // Decodes the whole body; after an error the document holds nothing.
    decode_error decode(std::string_view body);

    const xml_element &at(std::size_t index) const { return elements_[index]; }
    // The number of elements, in document order from the Envelope.
    std::size_t size() const { return element_count_; }
    // The Header, kNoElement when the envelope has none.
    std::size_t header() const { return header_; }
    // The first element inside the Body: the operation.
    std::size_t operation() const { return operation_; }
    // The first child of parent with this namespace and name, kNoElement when none.
    std::size_t child(std::size_t parent, std::string_view ns, std::string_view name) const;
    // The element's attribute of this namespace ("" for none) and name, NULL when absent.
    const xml_attribute *attribute(std::size_t element, std::string_view ns,
                                   std::string_view name) const;
    // The namespace that prefix ("" for none) names at this element, found false when no
    // declaration in scope makes it.
    std::string_view namespace_of(std::size_t element, std::string_view prefix, bool &found) const;

    // The parser's callbacks build the tree through these.
    bool open(const char *qualified_name, const char **attributes);
    void close();
    bool text(std::string_view piece);
    // A declaration of the element that opens next.
    bool declare(std::string_view prefix, std::string_view uri);
    void fail(decode_error error) {
        if (error_ == decode_error::none)
            error_ = error;
    }

  private:
    // One parse of the body: with expat's namespace processing, or resolving the prefixes here.
    decode_error parse(std::string_view body, bool resolving);
    // The quick parse's way out to expat's: malformed, false.
    bool unsure();
    // The element's xmlns attributes as its declarations (the quick parse).
    bool declare_own(const char **attributes);
    // The namespace and local name of an element's or attribute's name as expat gives it, or as
    // the quick parse resolves it at the element.
    bool name_of(std::size_t element, const char *qualified, bool attribute, std::string_view &ns,
                 std::string_view &name);
    // namespace_of for the quick parse, whose declarations are each element's first attributes.
    std::string_view declared_namespace(std::size_t element, std::string_view prefix,
                                        bool &found) const;
    // Two attributes of the element with one namespace and name under different prefixes.
    bool repeated_attribute(const xml_element &element) const;
    // Splits expat's "namespace<separator>name" into its two halves.
    static void split(std::string_view qualified, std::string_view &ns, std::string_view &name);
    // A copy of the text in the arena, or an empty view with too_large set.
    bool keep(std::string_view text, std::string_view &kept);
    decode_error check_envelope();
    void clear();

    // All zeros until the first decode, which clears it: a document of static storage is then
    // constant-initialized into zeroed memory, with no start-up code that fills its arrays.
    xml_element elements_[kMaxElements]{};
    xml_attribute attributes_[kMaxAttributes]{};
    char arena_[kArenaBytes]{};
    std::size_t element_count_ = 0;
    std::size_t attribute_count_ = 0;
    std::size_t arena_used_ = 0;
    std::size_t declarations_ = 0; // made for the element that opens next
    std::size_t open_ = 0;
    std::size_t depth_ = 0;
    decode_error error_ = decode_error::none;
    bool resolving_ = false;
    std::size_t header_ = 0;
    std::size_t operation_ = 0;
};

// An xs:float text, blanks around it allowed, that is a whole number from low to high, into
// value: the lexical form of xs:float without INF and NaN, which no setting can be.
bool whole_number(std::string_view text, int low, int high, int &value);
