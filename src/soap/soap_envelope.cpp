// The envelope decoder over expat (see soap_envelope.h).
#include "soap_envelope.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <expat.h>

#include "expat_parser.h"
#include "text.h"

namespace {

// Between a namespace and a local name in expat's names: a blank can stand in neither.
constexpr char kNamespaceSeparator = ' ';

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool all_blank(std::string_view text) {
    for (char c : text) {
        if (!blank(c))
            return false;
    }
    return true;
}

// Every handler reaches the document through the parser's user data.
struct parse_state {
    XML_Parser parser;
    soap_document *document;
};

void stop(parse_state &state, decode_error error) {
    state.document->fail(error);
    XML_StopParser(state.parser, XML_FALSE);
}

void on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto &state = *static_cast<parse_state *>(data);
    if (!state.document->open(name, attributes))
        XML_StopParser(state.parser, XML_FALSE);
}

void on_end(void *data, const XML_Char *) {
    static_cast<parse_state *>(data)->document->close();
}

void on_text(void *data, const XML_Char *text, int length) {
    auto &state = *static_cast<parse_state *>(data);
    if (!state.document->text({text, static_cast<std::size_t>(length)}))
        XML_StopParser(state.parser, XML_FALSE);
}

void on_namespace(void *data, const XML_Char *prefix, const XML_Char *uri) {
    auto &state = *static_cast<parse_state *>(data);
    if (!state.document->declare(prefix != nullptr ? prefix : "", uri != nullptr ? uri : ""))
        XML_StopParser(state.parser, XML_FALSE);
}

// A processing instruction's target is a name that the quick parse does not check: expat's parse
// takes the document.
void on_instruction(void *data, const XML_Char *, const XML_Char *) {
    stop(*static_cast<parse_state *>(data), decode_error::malformed);
}

// A document type declaration is where entities would be declared: none is taken.
void on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    stop(*static_cast<parse_state *>(data), decode_error::doctype);
}

void on_entity(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
               const XML_Char *, const XML_Char *, const XML_Char *) {
    stop(*static_cast<parse_state *>(data), decode_error::doctype);
}

// The names the quick parse takes as expat's namespace processing would: ASCII, with at most one
// colon, which neither starts nor ends the name and is followed by a letter or an underscore.
// The colon's place goes to colon (npos for none); one pass over the C string, whose length
// comes with it.
bool plain_name(const char *name, std::string_view &whole, std::size_t &colon) {
    colon = std::string_view::npos;
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80)
            return false;
        if (name[i] == ':') {
            char next = name[i + 1];
            bool starts_name =
                next == '_' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
            if (colon != std::string_view::npos || i == 0 || !starts_name)
                return false;
            colon = i;
        }
    }
    whole = {name, i};
    return true;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A declaration that expat's namespace processing takes as it is: none of the reserved prefixes
// or namespaces, no prefix undeclared, no separator in the namespace.
bool plain_declaration(std::string_view prefix, std::string_view uri) {
    return prefix != "xml" && prefix != "xmlns" && (prefix.empty() || !uri.empty()) &&
           uri != kXmlNamespace && uri != kXmlnsNamespace &&
           uri.find(kNamespaceSeparator) == std::string_view::npos;
}

// Whether the attribute is an xmlns one, read without its length.
bool is_declaration(const char *name) {
    return name[0] == 'x' && name[1] == 'm' && name[2] == 'l' && name[3] == 'n' && name[4] == 's' &&
           (name[5] == '\0' || name[5] == ':');
}

} // namespace

bool soap_document::unsure() {
    fail(decode_error::malformed);
    return false;
}

bool soap_document::declare_own(const char **attributes) {
    for (const char **pair = attributes; pair[0] != nullptr; pair += 2) {
        if (!is_declaration(pair[0]))
            continue;
        std::string_view name;
        std::size_t colon = 0;
        if (!plain_name(pair[0], name, colon))
            return unsure();
        std::string_view prefix =
            colon == std::string_view::npos ? std::string_view{} : slice(name, colon + 1);
        std::string_view uri = pair[1];
        if (!plain_declaration(prefix, uri))
            return unsure();
        if (!declare(prefix, uri))
            return false;
    }
    return true;
}

bool soap_document::name_of(std::size_t element, const char *qualified, bool attribute,
                            std::string_view &ns, std::string_view &name) {
    if (!resolving_) {
        split(qualified, ns, name);
        return true;
    }
    std::size_t colon = 0;
    if (!plain_name(qualified, name, colon))
        return unsure();
    std::string_view prefix;
    if (colon != std::string_view::npos) {
        prefix = slice(name, 0, colon);
        name = slice(name, colon + 1);
    } else if (attribute) {
        ns = {};
        return true;
    }
    bool found = false;
    ns = declared_namespace(element, prefix, found);
    // An unbound prefix; an element may also stand in the default namespace when none is declared.
    if (!found && (!prefix.empty() || attribute))
        return unsure();
    return prefix != "xmlns" || unsure();
}

std::string_view soap_document::declared_namespace(std::size_t element, std::string_view prefix,
                                                   bool &found) const {
    // An element's declarations come first among its attributes, each made by declare().
    for (std::size_t at = element; at != kNoElement; at = elements_[at].parent) {
        const xml_element &owner = elements_[at];
        for (std::size_t i = owner.first_attribute;
             i < owner.first_attribute + owner.attribute_count; ++i) {
            const xml_attribute &declaration = attributes_[i];
            if (declaration.ns.data() != kXmlnsNamespace.data())
                break;
            if (declaration.name == prefix) {
                found = true;
                return declaration.value;
            }
        }
    }
    return namespace_of(kNoElement, prefix, found);
}

bool soap_document::repeated_attribute(const xml_element &element) const {
    const xml_attribute *first = attributes_ + element.first_attribute;
    for (std::size_t i = 0; i < element.attribute_count; ++i) {
        for (std::size_t j = i + 1; j < element.attribute_count; ++j) {
            if (!first[i].ns.empty() && first[i].ns == first[j].ns &&
                first[i].name == first[j].name)
                return true;
        }
    }
    return false;
}

void soap_document::split(std::string_view qualified, std::string_view &ns,
                          std::string_view &name) {
    std::size_t cut = qualified.find(kNamespaceSeparator);
    if (cut == std::string_view::npos) {
        ns = {};
        name = qualified;
        return;
    }
    ns = {qualified.data(), cut};
    name = {qualified.data() + cut + 1, qualified.size() - cut - 1};
}

bool soap_document::keep(std::string_view text, std::string_view &kept) {
    if (text.empty()) {
        kept = {}; // an empty view may have no storage to copy from
        return true;
    }
    if (text.size() > kArenaBytes - arena_used_) {
        fail(decode_error::too_large);
        return false;
    }
    std::memcpy(arena_ + arena_used_, text.data(), text.size());
    kept = {arena_ + arena_used_, text.size()};
    arena_used_ += text.size();
    return true;
}

bool soap_document::open(const char *qualified_name, const char **attributes) {
    if (resolving_ && !declare_own(attributes))
        return false;
    if (depth_ >= kMaxDepth) {
        fail(decode_error::too_deep);
        return false;
    }
    if (element_count_ >= kMaxElements) {
        fail(decode_error::too_large);
        return false;
    }
    std::size_t index = element_count_++;
    xml_element &element = elements_[index];
    element = {};
    element.parent = open_;
    element.first_child = kNoElement;
    element.last_child = kNoElement;
    element.next = kNoElement;
    element.first_attribute = attribute_count_ - declarations_;
    element.attribute_count = declarations_;
    declarations_ = 0;
    std::string_view ns;
    std::string_view name;
    if (!name_of(index, qualified_name, false, ns, name) || !keep(ns, element.ns) ||
        !keep(name, element.name))
        return false;
    for (const char **pair = attributes; pair[0] != nullptr; pair += 2) {
        if (resolving_ && is_declaration(pair[0]))
            continue;
        if (attribute_count_ >= kMaxAttributes) {
            fail(decode_error::too_large);
            return false;
        }
        std::string_view value = pair[1];
        if (value.size() > kMaxTextBytes) {
            fail(decode_error::text_too_long);
            return false;
        }
        xml_attribute &attribute = attributes_[attribute_count_++];
        if (!name_of(index, pair[0], true, ns, name) || !keep(ns, attribute.ns) ||
            !keep(name, attribute.name) || !keep(value, attribute.value))
            return false;
        ++element.attribute_count;
    }
    if (resolving_ && repeated_attribute(element))
        return unsure();
    if (open_ != kNoElement) {
        xml_element &parent = elements_[open_];
        if (parent.last_child == kNoElement)
            parent.first_child = index;
        else
            elements_[parent.last_child].next = index;
        parent.last_child = index;
    }
    open_ = index;
    ++depth_;
    return true;
}

bool soap_document::declare(std::string_view prefix, std::string_view uri) {
    if (attribute_count_ >= kMaxAttributes) {
        fail(decode_error::too_large);
        return false;
    }
    if (uri.size() > kMaxTextBytes) {
        fail(decode_error::text_too_long);
        return false;
    }
    xml_attribute &declaration = attributes_[attribute_count_++];
    declaration.ns = kXmlnsNamespace;
    ++declarations_;
    return keep(prefix, declaration.name) && keep(uri, declaration.value);
}

void soap_document::close() {
    if (open_ == kNoElement)
        return;
    open_ = elements_[open_].parent;
    --depth_;
}

bool soap_document::text(std::string_view piece) {
    if (open_ == kNoElement)
        return true;
    std::string_view &text = elements_[open_].text;
    if (text.size() + piece.size() > kMaxTextBytes) {
        fail(decode_error::text_too_long);
        return false;
    }
    if (!text.empty() && text.data() + text.size() != arena_ + arena_used_) {
        // A child came between two pieces: blanks around children are layout, anything else
        // joins the text before it, moved to the arena's end.
        if (all_blank(piece))
            return true;
        std::string_view moved;
        if (!keep(text, moved))
            return false;
        text = moved;
    }
    std::string_view added;
    if (!keep(piece, added))
        return false;
    text = text.empty() ? added : std::string_view{text.data(), text.size() + piece.size()};
    return true;
}

void soap_document::clear() {
    element_count_ = 0;
    attribute_count_ = 0;
    arena_used_ = 0;
    declarations_ = 0;
    open_ = kNoElement;
    depth_ = 0;
    header_ = kNoElement;
    operation_ = kNoElement;
}

decode_error soap_document::parse(std::string_view body, bool resolving) {
    clear();
    error_ = decode_error::none;
    resolving_ = resolving;
    static constexpr XML_Char kSeparator[] = {kNamespaceSeparator, '\0'};
    expat_parser handle(resolving ? nullptr : kSeparator);
    XML_Parser parser = handle.get();
    if (parser == nullptr)
        return decode_error::too_large;
    parse_state state{parser, this};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    if (resolving)
        XML_SetProcessingInstructionHandler(parser, on_instruction);
    else
        XML_SetStartNamespaceDeclHandler(parser, on_namespace);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool parsed = true;
    // One call per bounded piece: XML_Parse takes an int length.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; parsed;) {
        std::size_t length = body.size() - at < kPiece ? body.size() - at : kPiece;
        bool last = at + length == body.size();
        parsed = XML_Parse(parser, body.data() + at, static_cast<int>(length), last ? 1 : 0) ==
                 XML_STATUS_OK;
        at += length;
        if (last)
            break;
    }
    if (error_ == decode_error::none && !parsed)
        return decode_error::malformed;
    return error_;
}

decode_error soap_document::decode(std::string_view body) {
    // expat's namespace processing costs about a quarter of a parse. The quick parse goes without
    // it and resolves the prefixes itself; whatever it is not sure of, any error included, is
    // parsed again with it, so that every document comes out or is refused as expat's would.
    decode_error result = parse(body, true);
    if (result != decode_error::none)
        result = parse(body, false);
    if (result == decode_error::none)
        result = check_envelope();
    if (result != decode_error::none)
        clear();
    return result;
}

decode_error soap_document::check_envelope() {
    if (element_count_ == 0)
        return decode_error::malformed;
    const xml_element &root = elements_[0];
    if (root.name == "Envelope" && root.ns == kSoap11EnvelopeNamespace)
        return decode_error::soap11;
    if (root.name != "Envelope" || root.ns != kSoapEnvelopeNamespace)
        return decode_error::not_an_envelope;
    header_ = child(0, kSoapEnvelopeNamespace, "Header");
    std::size_t body = child(0, kSoapEnvelopeNamespace, "Body");
    if (body == kNoElement || elements_[body].first_child == kNoElement)
        return decode_error::no_body;
    operation_ = elements_[body].first_child;
    return decode_error::none;
}

std::size_t soap_document::child(std::size_t parent, std::string_view ns,
                                 std::string_view name) const {
    if (parent == kNoElement)
        return kNoElement;
    for (std::size_t at = elements_[parent].first_child; at != kNoElement;
         at = elements_[at].next) {
        if (elements_[at].name == name && elements_[at].ns == ns)
            return at;
    }
    return kNoElement;
}

const xml_attribute *soap_document::attribute(std::size_t element, std::string_view ns,
                                              std::string_view name) const {
    const xml_element &owner = elements_[element];
    for (std::size_t i = 0; i < owner.attribute_count; ++i) {
        const xml_attribute &candidate = attributes_[owner.first_attribute + i];
        if (candidate.name == name && candidate.ns == ns)
            return &candidate;
    }
    return nullptr;
}

std::string_view soap_document::namespace_of(std::size_t element, std::string_view prefix,
                                             bool &found) const {
    for (std::size_t at = element; at != kNoElement; at = elements_[at].parent) {
        const xml_attribute *declaration = attribute(at, kXmlnsNamespace, prefix);
        if (declaration != nullptr) {
            found = true;
            return declaration->value;
        }
    }
    found = prefix == "xml";
    return found ? std::string_view{"http://www.w3.org/XML/1998/namespace"} : std::string_view{};
}

bool whole_number(std::string_view text, int low, int high, int &value) {
    text = trimmed(text);
    // The lexical form of xs:float without INF and NaN, which no setting can be.
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at, ++digits;
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        std::size_t exponent_digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at, ++exponent_digits;
        if (exponent_digits == 0)
            return false;
    }
    constexpr std::size_t kLongestNumber = 64;
    if (at != text.size() || text.size() >= kLongestNumber)
        return false;
    char copy[kLongestNumber];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    double number = std::strtod(copy, nullptr);
    // NaN and the infinities fail the range, so the cast below is always defined.
    if (!(number >= low && number <= high))
        return false;
    value = static_cast<int>(number);
    return value == number;
}
